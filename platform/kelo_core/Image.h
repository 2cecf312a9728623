#pragma once

#include <cstdint>
#include <memory>

#include "kelo_core/Annotation.h"
#include "kelo_core/BoundBox.h"
#include "kelo_core/Mmz.h"

// An RGB colour; images store it in BT.601 limited range.
struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
};

// The NV12 samples of an RGB colour (BT.601, limited range: Y 16..235).
struct Yuv {
    uint8_t y, u, v;
};
Yuv to_yuv(const Rgb& c);

// An NV12 (YUV 4:2:0 semi-planar) image in one addressed block: the luma
// plane of `height` lines of `stride` bytes, then the interleaved U/V plane of
// height / 2 lines of the same stride. Width and height are even.
// The image's annotations are those of its block.
class ImageBase {
public:
    using Ptr = std::shared_ptr<ImageBase>;

    // An empty placeholder: 0 x 0 and no block until copy_from() fills it.
    ImageBase();
    // A new zeroed block; `stride` 0 means the width.
    ImageBase(int width, int height, int stride = 0);
    // Over an existing block, which must hold the whole image.
    ImageBase(MmzMemory::Ptr memory, int width, int height, int stride);

    int width() const { return width_; }
    int height() const { return height_; }
    int stride() const { return stride_; }
    size_t size_bytes() const { return static_cast<size_t>(stride_) * height_ * 3 / 2; }
    // An empty image has no block: addresses 0, no pixels, no annotations.
    bool empty() const { return !memory_; }
    uint64_t phy_addr() const { return memory_ ? memory_->phy_addr() : 0; }
    uint32_t vir_addr() const { return memory_ ? memory_->vir_addr() : 0; }
    uint8_t* luma() const { return memory_ ? memory_->data() : nullptr; }
    uint8_t* chroma() const {
        return memory_ ? memory_->data() + static_cast<size_t>(stride_) * height_ : nullptr;
    }
    const MmzMemory::Ptr& memory() const { return memory_; }

    AnnotationRecord annotations() const { return memory_ ? memory_->annotations() : AnnotationRecord(); }
    // Ignored by an empty image, which has nowhere to keep them.
    void set_annotations(AnnotationRecord record) {
        if (memory_) memory_->set_annotations(std::move(record));
    }

    // Makes this image a copy of `source` (size, pixels, annotations) in a
    // block that this image alone holds, so that the copy keeps its picture
    // after the source's block is reused for later frames or freed. The
    // stride becomes the width. The block is reused when it has the right
    // size and nothing else shares it, else a new one is made; an empty
    // source makes this image empty.
    void copy_from(const ImageBase& source);

    // Paints the whole image in `colour` and clears its annotations.
    void fill(const Rgb& colour);

    // Scales the region `box` of `source` (normalised to the source; it may
    // reach outside the frame) onto the whole of this image, bilinearly.
    // What falls outside the source is painted in `colour`. The annotations
    // follow. `work` is the scaler's work buffer on the device; this scaler
    // does not need it and accepts none. `interpolation` 0 is bilinear, 1
    // nearest; `reserved` must be 0.
    void crop_resize(const ImageBase& source, const BoundBox<float>& box, const MmzBlob* work,
                     const Rgb& colour, int interpolation, int reserved);

private:
    MmzMemory::Ptr memory_;
    int width_, height_, stride_;
};

// One side of a 2-D NV12 region copy, by physical addresses.
struct Yuv420spRegion {
    uint64_t lumaPhy = 0;
    uint64_t chromaPhy = 0;
    uint16_t lumaStride = 0, chromaStride = 0;
    uint16_t width = 0, height = 0;       // of the whole image
    uint16_t x = 0, y = 0, w = 0, h = 0;  // the region, inside the image
};

// Copies the region of `src` into the region of `dst` (same size, even
// offsets and sizes, inside both images) and carries the annotations of the
// source block over, mapped into the destination. A region that does not fit
// its image, or addresses that do not resolve, are fatal checks naming them.
// Returns 0.
int misys_2d_yuv420sp_roi_copy(const Yuv420spRegion& src, const Yuv420spRegion& dst);
