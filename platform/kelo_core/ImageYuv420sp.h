#pragma once

#include <functional>
#include <memory>
#include <string>

#include "kelo_core/BlobGeneral.h"
#include "kelo_core/Image.h"
#include "kelo_core/Mmz.h"

// An NV12 image made by the runtime library in shared media memory, with the
// engine operations the frame reader uses on it.
class ImageYuv420sp : public ImageBase {
public:
    using Ptr = std::shared_ptr<ImageYuv420sp>;

    // An empty placeholder (see ImageBase::copy_from).
    ImageYuv420sp() = default;
    ImageYuv420sp(int width, int height) : ImageBase(width, height) {}

    // Supplies a plane of the given size when the image needs one.
    using PlaneAllocator = std::function<std::shared_ptr<BlobPlane<unsigned char>>(unsigned, unsigned)>;

    // Over a mapped camera frame: one plane of (3 x height) / 2 rows, the
    // luma rows and then the chroma rows, `stride` bytes apart, of which
    // `width` are the picture. The image holds the blob, so the frame stays
    // mapped as long as the image lives, and it carries the ground truth of
    // the mapping (misys::mapped_annotations). The blob must be mapped and
    // make an NV12 picture of even width and height (see frame_fits()).
    ImageYuv420sp(std::shared_ptr<BlobPlane<unsigned char>> frame, PlaneAllocator allocator);

    // The frame's picture height: rows of luma, from the plane's luma and
    // chroma rows.
    static int frame_height(int rows) { return (2 * rows + 1) / 3; }
    // True when `frame` can be made an image: mapped, and an NV12 picture of
    // even width and height within its rows.
    static bool frame_fits(const BlobPlane<unsigned char>& frame);

    // Scales the whole of `source` onto this image. The two integers are the
    // engine's channel and mode on the device; the stand-in takes 0, 0.
    void fill(const ImageBase& source, int channel, int mode);

private:
    std::shared_ptr<BlobPlane<unsigned char>> frame_;
    PlaneAllocator allocator_;
};

// A new image of `width` x `height` (even, at least 2), or with 0 x 0 an
// empty placeholder that holds no block until it is filled by
// ImageBase::copy_from. `work` is the engine's work buffer on the device and
// may be empty.
ImageYuv420sp::Ptr produce_mmz_ImageYuv420sp(int width, int height, const MmzBlob::Ptr& work);

// Saves `image` as a baseline JPEG (4:2:0, quality 90) at `path`. The file is
// made afresh: an existing file or link at `path` is not touched, and the new
// file is readable by its owner only (frames show people). False with an
// ERROR naming the path when it cannot be written.
bool save_jpeg(const ImageBase& image, const std::string& path);
