#pragma once

// The steps the landscape and the portrait tracker runners share: the
// context window, the crop fill and the box decoding. The twins differ only
// in their records, ids, texts and timing (NetworkTrackerV0.h,
// NetworkTrackerV0Vert.h).

#include <glog/logging.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "Networks/NetworkRunner.h"
#include "kelo_core/BlobGeneral.h"
#include "kelo_core/Helper.h"
#include "kelo_core/Mmz.h"

namespace trackerv0 {

constexpr uint64_t kTemplateInput = 1;
constexpr uint64_t kSearchInput = 2;
constexpr uint64_t kOutput = 4;
// Smallest crop side in pixels; a crop below it is widened to it plus this
// margin (normalised). A context side below kMinContext becomes it.
constexpr int kMinCropPixels = 24;
constexpr float kWidenMargin = 0.001f;
constexpr float kMinContext = 0.001f;
const Rgb kFillColour{123, 117, 104};

// The box coder's variances (centre x, centre y, width, height).
const std::vector<float>& variances();

// The crop window of `roi` (clipped to the frame in place) in a W x H
// template frame: the box grown by half its own size plus the other side's
// size (in pixels, so the context is square-ish), at least 24 pixels a side;
// not clipped, it may reach outside the frame.
std::vector<float> crop_window(BoundBox<float>& roi, float W, float H);

// Decodes the first four outputs `d` (overwritten by the adjusted estimate)
// into the result over the crop window, clipped to the frame. A faulty
// output (an inverted or not-a-number box) logs `faultHead` with the
// numbers at ERROR and gives a zero-size box at the crop window's centre.
BoundBox<float> decode(float* d, const std::vector<float>& cropRoi, const char* faultHead);

template <typename Inner>
std::shared_ptr<Inner> produce_inner(const FrameResourceStore& store, uint64_t resources,
                                     const std::string& templateDesc, const std::string& searchDesc) {
    auto inner = std::make_shared<Inner>();
    inner->pResources = std::make_shared<ResourceMap>(store.produce_resources(resources, 1, 2));
    inner->pTemplateInput =
        convert<ResourceImage>((*inner->pResources)[kTemplateInput], templateDesc)->image();
    inner->pSearchInput = convert<ResourceImage>((*inner->pResources)[kSearchInput], searchDesc)->image();
    return inner;
}

// `work` is the runner class's own work buffer.
template <typename Outer, typename Inner>
void pre_work(Outer& outer, Inner& inner, const MmzBlob& work) {
    inner.cropRoi = crop_window(outer.roi, static_cast<float>(outer.pTemplateImage->width()),
                                static_cast<float>(outer.pTemplateImage->height()));
    const BoundBox<float> crop(inner.cropRoi[0], inner.cropRoi[1], inner.cropRoi[2], inner.cropRoi[3]);
    inner.pTemplateInput->crop_resize(*outer.pTemplateImage, crop, &work, kFillColour, 0, 0);
    inner.pSearchInput->crop_resize(*outer.pSearchImage, crop, &work, kFillColour, 0, 0);
}

// `firstRun` is the runner's own flag: the first decoding checks what the
// decoding relies on, the four box values.
template <typename Outer, typename Inner>
void post_work(Outer& outer, Inner& inner, const std::string& outputDesc, const char* faultHead,
               bool& firstRun) {
    inner.pOutput = convert<BlobSSCFloat>((*inner.pResources)[kOutput], outputDesc)->to_float(false);
    if (firstRun) {
        CHECK(inner.pOutput && inner.pOutput->count() >= 4)
            << outputDesc << ": the tracker output holds " << (inner.pOutput ? inner.pOutput->count() : 0)
            << " values; the box decoding reads four";
        firstRun = false;
    }
    outer.result = decode(inner.pOutput->data(), inner.cropRoi, faultHead);
}

}  // namespace trackerv0
