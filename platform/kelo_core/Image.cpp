#include "kelo_core/Image.h"

#include <glog/logging.h>

#include <cmath>
#include <cstring>
#include <vector>

Yuv to_yuv(const Rgb& c) {
    const int r = c.r, g = c.g, b = c.b;
    const auto clampByte = [](int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); };
    return {clampByte(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16),
            clampByte(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128),
            clampByte(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128)};
}

ImageBase::ImageBase() : width_(0), height_(0), stride_(0) {}

ImageBase::ImageBase(int width, int height, int stride)
    : width_(width), height_(height), stride_(stride ? stride : width) {
    CHECK(width > 0 && height > 0 && width % 2 == 0 && height % 2 == 0)
        << "NV12 image of " << width << " x " << height;
    CHECK(stride_ >= width) << "stride " << stride_ << " below width " << width;
    memory_ = std::make_shared<MmzMemory>(size_bytes());
}

ImageBase::ImageBase(MmzMemory::Ptr memory, int width, int height, int stride)
    : memory_(std::move(memory)), width_(width), height_(height), stride_(stride) {
    CHECK(memory_) << "image over no memory";
    CHECK(width > 0 && height > 0 && width % 2 == 0 && height % 2 == 0)
        << "NV12 image of " << width << " x " << height;
    CHECK(stride_ >= width) << "stride " << stride_ << " below width " << width;
    CHECK(size_bytes() <= memory_->size())
        << "NV12 image of " << width << " x " << height << " (stride " << stride << ") overruns its block of "
        << memory_->size() << " bytes";
}

void ImageBase::copy_from(const ImageBase& source) {
    if (&source == this) return;
    if (source.empty()) {
        memory_.reset();
        width_ = height_ = stride_ = 0;
        return;
    }
    const int w = source.width(), h = source.height();
    const size_t need = static_cast<size_t>(w) * h * 3 / 2;
    // A block shared with another image would change under that image's feet.
    if (!memory_ || memory_.use_count() != 1 || memory_->size() != need) {
        memory_ = std::make_shared<MmzMemory>(need);
    }
    width_ = w;
    height_ = h;
    stride_ = w;
    for (int y = 0; y < h; ++y) {
        std::memcpy(luma() + static_cast<size_t>(y) * w,
                    source.luma() + static_cast<size_t>(y) * source.stride(), static_cast<size_t>(w));
    }
    for (int y = 0; y < h / 2; ++y) {
        std::memcpy(chroma() + static_cast<size_t>(y) * w,
                    source.chroma() + static_cast<size_t>(y) * source.stride(), static_cast<size_t>(w));
    }
    memory_->set_annotations(source.annotations());
}

void ImageBase::fill(const Rgb& colour) {
    const Yuv yuv = to_yuv(colour);
    for (int y = 0; y < height_; ++y) std::memset(luma() + static_cast<size_t>(y) * stride_, yuv.y, width_);
    for (int y = 0; y < height_ / 2; ++y) {
        uint8_t* row = chroma() + static_cast<size_t>(y) * stride_;
        for (int x = 0; x < width_; x += 2) {
            row[x] = yuv.u;
            row[x + 1] = yuv.v;
        }
    }
    set_annotations({});
}

namespace {

// Where each output sample of one axis reads the source: the offsets of its
// two neighbouring source samples (already multiplied by the channel count)
// and the weight of the second in 1/256. Outside the source lies a prefix
// [0, first) and a suffix [end, count) of the samples, painted in the fill
// colour.
struct AxisMap {
    std::vector<int> i0, i1, w;
    int first = 0, end = 0;
};

// `start` and `span` in source samples; `count` output samples.
AxisMap mapAxis(double start, double span, int count, int sourceCount, bool nearest, int channels) {
    AxisMap m;
    m.i0.assign(count, 0);
    m.i1.assign(count, 0);
    m.w.assign(count, 0);
    m.first = count;
    m.end = count;
    const double step = span / count;
    bool inside = false;
    for (int k = 0; k < count; ++k) {
        const double centre = start + (k + 0.5) * step;  // in source sample units, edges at integers
        if (centre < 0 || centre >= sourceCount) {
            // The centres grow with k: once inside, the first outside one
            // starts the suffix.
            if (inside && m.end == count) m.end = k;
            continue;
        }
        if (!inside) {
            inside = true;
            m.first = k;
        }
        if (nearest) {
            m.i0[k] = m.i1[k] = static_cast<int>(centre) * channels;
            continue;
        }
        const double pos = centre - 0.5;
        const int lo = static_cast<int>(std::floor(pos));
        m.w[k] = static_cast<int>(std::lround((pos - lo) * 256));
        m.i0[k] = std::clamp(lo, 0, sourceCount - 1) * channels;
        m.i1[k] = std::clamp(lo + 1, 0, sourceCount - 1) * channels;
    }
    if (!inside) m.first = m.end = count;
    return m;
}

inline uint8_t blend(int a, int b, int c, int d, int wx, int wy) {
    const int top = a * 256 + (b - a) * wx;
    const int bottom = c * 256 + (d - c) * wx;
    return static_cast<uint8_t>((top * 256 + (bottom - top) * wy + 32768) >> 16);
}

// How many source samples a row may read per output sample for the
// vertical-first way to pay.
constexpr int kVerticalFirstReach = 2;

// Paints `cells` cells of `Channels` samples in `fill`.
template <int Channels>
void paint(uint8_t* out, int cells, const uint8_t* fill) {
    if (Channels == 1) {
        std::memset(out, fill[0], static_cast<size_t>(cells));
        return;
    }
    for (int x = 0; x < cells; ++x)
        for (int c = 0; c < Channels; ++c) out[x * Channels + c] = fill[c];
}

// Scales one plane of `Channels` interleaved samples per cell, row by row:
// the rows and columns outside the source are painted, the rest blended
// without a test per sample. The channel count is a template argument so
// that the inner loops unroll.
template <int Channels>
void scalePlaneOf(const uint8_t* src, int srcStride, int srcCells, int srcRows, uint8_t* dst, int dstStride,
                  int dstCells, int dstRows, const BoundBox<float>& box, const uint8_t* fill, bool nearest) {
    const AxisMap cols = mapAxis(double(box.x0) * srcCells, double(box.width()) * srcCells, dstCells,
                                 srcCells, nearest, Channels);
    const AxisMap rows =
        mapAxis(double(box.y0) * srcRows, double(box.height()) * srcRows, dstRows, srcRows, nearest, 1);
    const int* i0 = cols.i0.data();
    const int* i1 = cols.i1.data();
    const int* wxs = cols.w.data();
    const int x0 = cols.first, x1 = cols.end;
    // The source samples the rows read.
    int lo = srcCells * Channels, hi = -1;
    for (int x = x0; x < x1; ++x) {
        lo = std::min(lo, std::min(i0[x], i1[x]));
        hi = std::max(hi, std::max(i0[x], i1[x]) + Channels - 1);
    }
    // Blending the two source rows vertically first (a loop the compiler
    // vectorises) and then gathering horizontally gives, in integers,
    // exactly what blend() gives. Worth it when a row reads not many more
    // source samples than it writes; a strong downscale reads few of them,
    // sample by sample.
    const bool verticalFirst = hi >= lo && (hi - lo + 1) <= kVerticalFirstReach * (x1 - x0) * Channels;
    // At most 255 * 256: the vertical blends fit 16 bits, twice as many to a vector.
    std::vector<uint16_t> vertical(verticalFirst ? static_cast<size_t>(srcCells) * Channels : 0);
    for (int y = 0; y < dstRows; ++y) {
        uint8_t* out = dst + static_cast<size_t>(y) * dstStride;
        if (y < rows.first || y >= rows.end) {
            paint<Channels>(out, dstCells, fill);
            continue;
        }
        paint<Channels>(out, x0, fill);
        paint<Channels>(out + x1 * Channels, dstCells - x1, fill);
        const uint8_t* r0 = src + static_cast<size_t>(rows.i0[y]) * srcStride;
        const uint8_t* r1 = src + static_cast<size_t>(rows.i1[y]) * srcStride;
        const int wy = rows.w[y];
        if (!verticalFirst) {
            for (int x = x0; x < x1; ++x) {
                const int a = i0[x], b = i1[x], wx = wxs[x];
                for (int c = 0; c < Channels; ++c)
                    out[x * Channels + c] = blend(r0[a + c], r0[b + c], r1[a + c], r1[b + c], wx, wy);
            }
            continue;
        }
        uint16_t* v = vertical.data();
        for (int k = lo; k <= hi; ++k) v[k] = static_cast<uint16_t>(r0[k] * 256 + (r1[k] - r0[k]) * wy);
        for (int x = x0; x < x1; ++x) {
            const int a = i0[x], b = i1[x], wx = wxs[x];
            for (int c = 0; c < Channels; ++c) {
                const int32_t left = v[a + c];
                out[x * Channels + c] =
                    static_cast<uint8_t>((left * 256 + (v[b + c] - left) * wx + 32768) >> 16);
            }
        }
    }
}

void scalePlane(const uint8_t* src, int srcStride, int srcCells, int srcRows, uint8_t* dst, int dstStride,
                int dstCells, int dstRows, const BoundBox<float>& box, int channels, const uint8_t* fill,
                bool nearest) {
    if (channels == 1) {
        scalePlaneOf<1>(src, srcStride, srcCells, srcRows, dst, dstStride, dstCells, dstRows, box, fill,
                        nearest);
    } else {
        scalePlaneOf<2>(src, srcStride, srcCells, srcRows, dst, dstStride, dstCells, dstRows, box, fill,
                        nearest);
    }
}

// True when `box` takes whole source pixels at the destination's size and
// lies inside the source: the scaler then copies lines.
bool isPlainCopy(const ImageBase& s, const BoundBox<float>& box, int dstW, int dstH, int& x, int& y) {
    const double fx = double(box.x0) * s.width(), fy = double(box.y0) * s.height();
    const double fw = double(box.width()) * s.width(), fh = double(box.height()) * s.height();
    x = static_cast<int>(std::lround(fx));
    y = static_cast<int>(std::lround(fy));
    const double eps = 1e-3;
    return std::fabs(fw - dstW) < eps && std::fabs(fh - dstH) < eps && std::fabs(fx - x) < eps &&
           std::fabs(fy - y) < eps && x % 2 == 0 && y % 2 == 0 && x >= 0 && y >= 0 && x + dstW <= s.width() &&
           y + dstH <= s.height();
}

}  // namespace

void ImageBase::crop_resize(const ImageBase& source, const BoundBox<float>& box, const MmzBlob* /*work*/,
                            const Rgb& colour, int interpolation, int reserved) {
    CHECK(interpolation == 0 || interpolation == 1) << "crop_resize interpolation " << interpolation;
    CHECK_EQ(reserved, 0) << "crop_resize reserved argument";
    CHECK(memory_ != source.memory_) << "crop_resize onto its own source";
    int px = 0, py = 0;
    if (isPlainCopy(source, box, width_, height_, px, py)) {
        for (int y = 0; y < height_; ++y) {
            std::memcpy(luma() + static_cast<size_t>(y) * stride_,
                        source.luma() + static_cast<size_t>(y + py) * source.stride_ + px, width_);
        }
        for (int y = 0; y < height_ / 2; ++y) {
            std::memcpy(chroma() + static_cast<size_t>(y) * stride_,
                        source.chroma() + static_cast<size_t>(y + py / 2) * source.stride_ + px, width_);
        }
    } else {
        const Yuv yuv = to_yuv(colour);
        const uint8_t fillY[1] = {yuv.y};
        const uint8_t fillUV[2] = {yuv.u, yuv.v};
        const bool nearest = interpolation == 1;
        scalePlane(source.luma(), source.stride_, source.width_, source.height_, luma(), stride_, width_,
                   height_, box, 1, fillY, nearest);
        scalePlane(source.chroma(), source.stride_, source.width_ / 2, source.height_ / 2, chroma(), stride_,
                   width_ / 2, height_ / 2, box, 2, fillUV, nearest);
    }
    set_annotations(source.annotations().transformed(box, BoundBox<float>(0, 0, 1, 1)));
}

namespace {

void checkRegion(const Yuv420spRegion& r, const char* side) {
    CHECK(r.w > 0 && r.h > 0 && r.x % 2 == 0 && r.y % 2 == 0 && r.w % 2 == 0 && r.h % 2 == 0 &&
          r.width % 2 == 0 && r.height % 2 == 0)
        << side << " region (" << r.x << ", " << r.y << ", " << r.w << ", " << r.h << ") of " << r.width
        << " x " << r.height << " is empty or odd";
    CHECK(r.x + r.w <= r.width && r.y + r.h <= r.height)
        << side << " region (" << r.x << ", " << r.y << ", " << r.w << ", " << r.h << ") does not fit "
        << r.width << " x " << r.height;
    CHECK(r.lumaStride >= r.width && r.chromaStride >= r.width)
        << side << " strides " << r.lumaStride << "/" << r.chromaStride << " below width " << r.width;
}

}  // namespace

namespace {

// `rows` rows of `width` bytes. Rows that lie back to back on both sides
// (whole rows, no padding) are one block: one call instead of one per row.
void copyRows(uint8_t* to, size_t toStride, const uint8_t* from, size_t fromStride, size_t width, int rows) {
    if (rows <= 0) return;
    if (width == toStride && width == fromStride) {
        std::memmove(to, from, width * static_cast<size_t>(rows));
        return;
    }
    for (int y = 0; y < rows; ++y) std::memmove(to + y * toStride, from + y * fromStride, width);
}

}  // namespace

int misys_2d_yuv420sp_roi_copy(const Yuv420spRegion& src, const Yuv420spRegion& dst) {
    checkRegion(src, "source");
    checkRegion(dst, "destination");
    CHECK(src.w == dst.w && src.h == dst.h)
        << "2-D copy of " << src.w << " x " << src.h << " into a region of " << dst.w << " x " << dst.h;
    const auto planeBytes = [](uint16_t stride, int rows) { return static_cast<size_t>(stride) * rows; };
    const uint8_t* sy = mmz::resolve_phy(src.lumaPhy, planeBytes(src.lumaStride, src.height), "source luma");
    const uint8_t* suv =
        mmz::resolve_phy(src.chromaPhy, planeBytes(src.chromaStride, src.height / 2), "source chroma");
    uint8_t* dy = mmz::resolve_phy(dst.lumaPhy, planeBytes(dst.lumaStride, dst.height), "destination luma");
    uint8_t* duv =
        mmz::resolve_phy(dst.chromaPhy, planeBytes(dst.chromaStride, dst.height / 2), "destination chroma");
    copyRows(dy + static_cast<size_t>(dst.y) * dst.lumaStride + dst.x, dst.lumaStride,
             sy + static_cast<size_t>(src.y) * src.lumaStride + src.x, src.lumaStride, src.w, src.h);
    copyRows(duv + static_cast<size_t>(dst.y / 2) * dst.chromaStride + dst.x, dst.chromaStride,
             suv + static_cast<size_t>(src.y / 2) * src.chromaStride + src.x, src.chromaStride, src.w,
             src.h / 2);
    const MmzMemory::Ptr from = mmz::block_at_phy(src.lumaPhy);
    const MmzMemory::Ptr to = mmz::block_at_phy(dst.lumaPhy);
    if (from && to) {
        const auto region = [](const Yuv420spRegion& r) {
            return BoundBox<float>(float(r.x) / r.width, float(r.y) / r.height, float(r.x + r.w) / r.width,
                                   float(r.y + r.h) / r.height);
        };
        to->set_annotations(from->annotations().transformed(region(src), region(dst)));
    }
    return 0;
}
