/*
 * Turns the large NV12 picture of a frame-ring slot into a JPEG with coloured box outlines and
 * saves it. snapshot_slot() parses the slot, gathers the ground-truth boxes and the view box from
 * scene_boxes() plus the caller's extra boxes, and hands them to encode_snapshot().
 * encode_snapshot() copies the picture into planar 4:2:0 buffers (Planes), draws the outlines
 * there and compresses with TurboJPEG. write_file_atomically() writes through a ".part" file and a
 * rename, so the target path holds either its former contents or the complete JPEG. Every step
 * reports failure by returning false with the reason in `why`.
 */
#include "sim/Snapshot.h"

#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace devsim {
namespace {

constexpr int kQuality = 85;
constexpr int kLineWidth = 4;  // pixels of the large picture

// Planar 4:2:0 copy of an NV12 picture that outlines are drawn into.
struct Planes {
    int width = 0, height = 0;
    std::vector<uint8_t> y, u, v;

    // Odd widths round up: 5 luma columns need 3 chroma columns.
    int chromaWidth() const { return (width + 1) / 2; }

    // Out-of-picture pixels are ignored. Each chroma sample is shared by a 2x2 luma block, so a
    // coloured pixel also tints its block's neighbours.
    void set(int x, int yy, const Yuv& c) {
        if (x < 0 || yy < 0 || x >= width || yy >= height) return;
        y[static_cast<size_t>(yy) * size_t(width) + size_t(x)] = c.y;
        const size_t ci = static_cast<size_t>(yy / 2) * size_t(chromaWidth()) + size_t(x / 2);
        u[ci] = c.u;
        v[ci] = c.v;
    }

    // Half-open rectangle [x0, x1) x [y0, y1), clipped to the picture.
    void fill(int x0, int y0, int x1, int y1, const Yuv& c) {
        for (int yy = std::max(y0, 0); yy < std::min(y1, height); ++yy)
            for (int x = std::max(x0, 0); x < std::min(x1, width); ++x) set(x, yy, c);
    }

    // Draws four kLineWidth-thick strips just inside the box after moving each edge `inset` pixels
    // inward; boxes with any non-finite corner are skipped.
    void outline(const BoundBox<float>& b, const Yuv& c, int inset) {
        if (!(std::isfinite(b.x0) && std::isfinite(b.y0) && std::isfinite(b.x1) && std::isfinite(b.y1)))
            return;
        // Clamped a little outside the picture, so that a box reaching past
        // an edge shows no line there.
        auto px = [](float v, int size) {
            // Example: at width 1920 an x1 of 1.2 is clamped to 1.01 and becomes 1939, so the
            // right strip (1935 to 1939) lies wholly off the picture.
            return static_cast<int>(std::lround(std::clamp(v, -0.01f, 1.01f) * static_cast<float>(size)));
        };
        const int x0 = px(b.x0, width) + inset, x1 = px(b.x1, width) - inset;
        const int y0 = px(b.y0, height) + inset, y1 = px(b.y1, height) - inset;
        // A box that collapses or inverts after inset is not drawn.
        if (x1 <= x0 || y1 <= y0) return;
        fill(x0, y0, x1, y0 + kLineWidth, c);
        fill(x0, y1 - kLineWidth, x1, y1, c);
        fill(x0, y0, x0 + kLineWidth, y1, c);
        fill(x1 - kLineWidth, y0, x1, y1, c);
    }
};

// Deleters so the JPEG buffer and the compressor are freed on every return path.
struct TjFree {
    void operator()(unsigned char* p) const { tjFree(p); }
};
struct TjDestroy {
    void operator()(void* h) const { tjDestroy(h); }
};

}  // namespace

std::vector<DrawnBox> scene_boxes(const framering::SlotInfo& info) {
    std::vector<DrawnBox> boxes;
    for (const AnnotatedObject& o : info.annotations.objects) boxes.push_back({o.box, kTruthColour});
    // The view box comes last, so it is drawn over the truth boxes where they overlap.
    boxes.push_back({info.viewBox, kViewBoxColour});
    return boxes;
}

bool encode_snapshot(const uint8_t* nv12, int width, int height, int stride,
                     const std::vector<DrawnBox>& boxes, std::string& jpeg, std::string& why) {
    // Smaller than 2 x 2, or a stride shorter than a row, is refused before any byte of `nv12` is
    // read.
    if (width < 2 || height < 2 || stride < width) {
        why = "bad picture size " + std::to_string(width) + " x " + std::to_string(height);
        return false;
    }
    Planes p;
    p.width = width;
    p.height = height;
    p.y.resize(size_t(width) * size_t(height));
    const int cw = p.chromaWidth(), ch = (height + 1) / 2;
    p.u.resize(size_t(cw) * size_t(ch));
    p.v.resize(p.u.size());
    // Luma is copied row by row, dropping any stride padding.
    for (int yy = 0; yy < height; ++yy)
        std::memcpy(&p.y[size_t(yy) * size_t(width)], nv12 + size_t(yy) * size_t(stride), size_t(width));
    // NV12 chroma starts after `height` luma rows and stores U,V pairs with the same stride as
    // luma.
    const uint8_t* chroma = nv12 + size_t(stride) * size_t(height);
    for (int yy = 0; yy < height / 2; ++yy) {
        const uint8_t* row = chroma + size_t(yy) * size_t(stride);
        for (int x = 0; x < width / 2; ++x) {
            p.u[size_t(yy) * size_t(cw) + size_t(x)] = row[2 * x];
            p.v[size_t(yy) * size_t(cw) + size_t(x)] = row[2 * x + 1];
        }
    }
    // Boxes are drawn in order, so later ones cover earlier ones.
    for (const DrawnBox& b : boxes) p.outline(b.box, to_yuv(b.colour), b.inset);

    std::unique_ptr<void, TjDestroy> handle(tjInitCompress());
    if (!handle) {
        why = "cannot start the JPEG encoder";
        return false;
    }
    const unsigned char* planes[3] = {p.y.data(), p.u.data(), p.v.data()};
    // The planes were packed without padding, so each stride is its plane's width.
    const int strides[3] = {width, cw, cw};
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int rc = tjCompressFromYUVPlanes(handle.get(), planes, width, strides, height, TJSAMP_420, &out,
                                           &size, kQuality, 0);
    // Taken before checking `rc`, so a buffer allocated by a failed call is freed too.
    std::unique_ptr<unsigned char, TjFree> owned(out);
    if (rc != 0) {
        why = std::string("JPEG encoding failed: ") + tjGetErrorStr2(handle.get());
        return false;
    }
    jpeg.assign(reinterpret_cast<const char*>(out), size);
    return true;
}

bool write_file_atomically(const std::string& path, const std::string& bytes, std::string& why) {
    // The temporary file sits beside the target, so the final rename stays within one directory.
    const std::string temp = path + ".part";
    std::FILE* f = std::fopen(temp.c_str(), "wb");
    if (!f) {
        why = "cannot write " + temp + ": " + std::strerror(errno);
        return false;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose is checked because buffered data may only be written, and fail, when the file is
    // closed.
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed || std::rename(temp.c_str(), path.c_str()) != 0) {
        // errno is that of whichever step failed; the partial temporary file is removed.
        why = "cannot write " + path + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

bool snapshot_slot(const uint8_t* slot, size_t slotSize, const std::vector<DrawnBox>& extra,
                   const std::string& path, std::string& why) {
    framering::SlotInfo info;
    if (!framering::parse_frame_slot(slot, slotSize, info, why)) return false;
    std::vector<DrawnBox> boxes = scene_boxes(info);
    // The caller's boxes go last and are drawn over the truth and view boxes.
    boxes.insert(boxes.end(), extra.begin(), extra.end());
    std::string jpeg;
    // The large picture starts `largeOffset` bytes into the slot.
    if (!encode_snapshot(slot + info.largeOffset, int(info.large.width), int(info.large.height),
                         int(info.large.stride), boxes, jpeg, why)) {
        return false;
    }
    return write_file_atomically(path, jpeg, why);
}

}  // namespace devsim
