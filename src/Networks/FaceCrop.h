#pragma once

// The crop rule that face alignment and face recognition share: the face
// box grown to at least 24 x 24 pixels, widened about its centre to the
// network input's shape, then shrunk about its centre to at most 0.9 of the
// frame's area. Each runner class keeps its own work buffer.

#include <glog/logging.h>

#include <cmath>
#include <vector>

#include "kelo_core/Image.h"

namespace facecrop {

constexpr float kMinPixels = 24;
constexpr float kMaxArea = 0.9f;
const Rgb kFillColour{128, 128, 128};

// Fills `input` from the outer record's frame over the crop of its `roi`
// (changed in place by the 24-pixel minimum) and returns the crop's corners.
template <typename Outer>
std::vector<float> crop_into(Outer& outer, ImageBase& input, const MmzBlob& work) {
    CHECK(outer.pImage->width() > 0 and outer.pImage->height() > 0);
    const double frameW = outer.pImage->width(), frameH = outer.pImage->height();
    // The width-to-height ratio, in normalised frame units, of a region whose
    // pixels have the input's shape.
    const float ratioW2H = static_cast<float>((double(input.width()) / input.height()) / (frameW / frameH));
    outer.roi.reserve(kMinPixels, kMinPixels, static_cast<float>(frameW), static_cast<float>(frameH));
    std::vector<float> box = outer.roi.vec(true);
    CHECK(box.size() == 4 && ratioW2H > 1e-4) << box.size() << ", " << ratioW2H;
    const float w = box[2] - box[0], h = box[3] - box[1];
    const float newW = w > ratioW2H * h ? w : ratioW2H * h;
    const float newH = h >= w / ratioW2H ? h : w / ratioW2H;
    const float cx = (box[0] + box[2]) / 2, cy = (box[1] + box[3]) / 2;
    box = {cx - newW / 2, cy - newH / 2, cx + newW / 2, cy + newH / 2};
    const float area = newW * newH;
    if (area > kMaxArea) {
        CHECK(box.size() == 4) << box.size();
        const float s = std::sqrt(kMaxArea / area);
        box = {cx - newW * s / 2, cy - newH * s / 2, cx + newW * s / 2, cy + newH * s / 2};
    }
    input.crop_resize(*outer.pImage, BoundBox<float>(box[0], box[1], box[2], box[3]), &work, kFillColour, 0,
                      0);
    return box;
}

}  // namespace facecrop
