/*
 * Builds NV12 images over mapped camera frames and saves images as JPEG. The frame constructor
 * checks the blob with frame_fits, then gives its memory to ImageBase through MmzMemory, together
 * with the annotations found for the mapping's address; the image also keeps the blob and the
 * allocator. save_jpeg splits the interleaved chroma into planes, encodes them with TurboJPEG and
 * writes the result to a new file that only its owner can read.
 */
#include "kelo_core/ImageYuv420sp.h"

#include "kelo_core/MiSys.h"

#include <fcntl.h>
#include <glog/logging.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

constexpr int kJpegQuality = 90;

// write may take fewer bytes than asked, so this loops until all are written; an interrupted call
// is retried, and a zero or failing write gives false.
bool writeAll(int fd, const unsigned char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

namespace {

MmzMemory::Ptr frameMemory(const std::shared_ptr<BlobPlane<unsigned char>>& frame) {
    // A null or unfitting frame fails the CHECK, which ends the process.
    CHECK(frame && ImageYuv420sp::frame_fits(*frame)) << "image over a frame that is no NV12 picture";
    return MmzMemory::over_mapped(frame->data, frame->capacity, frame->phyAddr, frame,
                                  misys::mapped_annotations(frame->data));
}

}  // namespace

ImageYuv420sp::ImageYuv420sp(std::shared_ptr<BlobPlane<unsigned char>> frame, PlaneAllocator allocator)
    : ImageBase(frameMemory(frame), frame->width, frame_height(frame->highDimS), frame->stride),
      frame_(std::move(frame)),
      allocator_(std::move(allocator)) {}

bool ImageYuv420sp::frame_fits(const BlobPlane<unsigned char>& frame) {
    // The plane holds the luma rows and then half as many chroma rows; e.g. 1080 rows give 2161 /
    // 3 = 720 picture rows, which need stride x 720 x 3/2 bytes.
    const int height = frame_height(frame.highDimS);
    // The size product is taken in 64 bits, so a large stride times the height cannot overflow
    // int.
    return frame.data && frame.width > 0 && height > 0 && frame.width % 2 == 0 && height % 2 == 0 &&
           frame.stride >= frame.width &&
           static_cast<uint64_t>(frame.stride) * height * 3 / 2 <= frame.capacity;
}

void ImageYuv420sp::fill(const ImageBase& source, int, int) {
    crop_resize(source, BoundBox<float>(0, 0, 1, 1), nullptr, Rgb{}, 0, 0);
}

ImageYuv420sp::Ptr produce_mmz_ImageYuv420sp(int width, int height, const MmzBlob::Ptr&) {
    // 0 x 0 gives the empty placeholder; the work buffer is not used here.
    if (width == 0 && height == 0) return std::make_shared<ImageYuv420sp>();
    return std::make_shared<ImageYuv420sp>(width, height);
}

bool save_jpeg(const ImageBase& image, const std::string& path) {
    const int w = image.width(), h = image.height();
    // The encoder takes planar chroma; NV12 interleaves it.
    const int cw = w / 2, ch = h / 2;
    // cw and ch halve the picture with integer division, one U and one V sample for each 2x2
    // block.
    std::vector<unsigned char> u(static_cast<size_t>(cw) * ch), v(u.size());
    for (int y = 0; y < ch; ++y) {
        const uint8_t* row = image.chroma() + static_cast<size_t>(y) * image.stride();
        for (int x = 0; x < cw; ++x) {
            u[static_cast<size_t>(y) * cw + x] = row[2 * x];
            v[static_cast<size_t>(y) * cw + x] = row[2 * x + 1];
        }
    }
    const unsigned char* planes[3] = {image.luma(), u.data(), v.data()};
    const int strides[3] = {image.stride(), cw, cw};
    tjhandle tj = tjInitCompress();
    if (!tj) {
        LOG(ERROR) << "cannot save " << path << ": no JPEG encoder";
        return false;
    }
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    // The encoder allocates the output buffer, and tjFree releases it on both the failing and the
    // succeeding path.
    const int rc =
        tjCompressFromYUVPlanes(tj, planes, w, strides, h, TJSAMP_420, &jpeg, &size, kJpegQuality, 0);
    if (rc != 0) {
        LOG(ERROR) << "cannot save " << path << ": " << tjGetErrorStr2(tj);
        tjFree(jpeg);
        tjDestroy(tj);
        return false;
    }
    bool ok = false;
    // O_CREAT with O_EXCL fails when anything already exists at the path, and O_NOFOLLOW refuses a
    // symlink as the last part, so no existing file is written; mode 0600 limits access to the
    // owner.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        LOG(ERROR) << "cannot save " << path << ": " << std::strerror(errno);
    } else {
        ok = writeAll(fd, jpeg, size);
        // A failing close also counts as a failure, since write errors can surface only at close.
        if (::close(fd) != 0) ok = false;
        if (!ok) LOG(ERROR) << "cannot save " << path << ": write failed";
    }
    tjFree(jpeg);
    tjDestroy(tj);
    return ok;
}
