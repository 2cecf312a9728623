#pragma once

// The steps the landscape and the portrait composition runners share: the
// whole-frame test, the crop, the binding of the small frame, the grid and
// the mapping of part detections. The twins differ in their records, ids,
// work buffer, four-channel score threshold, part-detector runner and
// timing (NetworkComposition.h, NetworkCompositionVert.h).

#include <glog/logging.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "Networks/NetworkRunner.h"
#include "Networks/OutputChecks.h"
#include "kelo_core/BlobGeneral.h"
#include "kelo_core/Helper.h"
#include "kelo_core/Mmz.h"

namespace composition {

constexpr uint64_t kInputImage = 1;
constexpr uint64_t kOutput = 2;
// A window within this of every frame edge is the whole frame.
constexpr float kWholeFrameTolerance = 0.01f;
const Rgb kFillColour{117, 117, 117};

// Cell centres of an H x W grid, row-major, normalised to the input.
std::vector<Point<float>> cell_centres(uint32_t H, uint32_t W);

bool covers_whole_frame(const BoundBox<float>& roi);

// The grid of the network output `out` (shape [1, C, H, W], planar): C = 3
// in place, C = 4 into a new three-plane grid with the score times the
// fourth channel where the score reaches `threshold`, else 0. The offsets
// are taken relative to the cell centres. Any other C ends the process.
std::shared_ptr<BlobGeneral<float>> grid_of(std::shared_ptr<BlobGeneral<float>> out,
                                            const std::vector<Point<float>>& cellCenters, float threshold);

// Maps detections of the crop back over `window`, the window the crop was
// taken from.
void map_back(DetectorResult& detections, const BoundBox<float>& window);

template <typename Outer, typename Inner>
void pre_work(Outer& outer, Inner& inner, const MmzBlob& work) {
    outer.roi.clip(0.0f, 1.0f);
    outer.wholeFrame = inner.wholeFrame = covers_whole_frame(outer.roi);
    if (outer.wholeFrame) return;
    inner.pInputImage->crop_resize(*outer.pImage, outer.roi, &work, kFillColour, 0, 0);
}

template <typename Outer, typename Inner>
void work(const NetworkWrapperBase& wrapper, Outer& outer, Inner& inner, uint64_t inputResources,
          uint64_t outputResources) {
    if (!inner.wholeFrame) {
        wrapper.forward(pick(*inner.pResources, inputResources), pick(*inner.pResources, outputResources));
        return;
    }
    // The small frame is the network input itself, bound in place.
    KELO_MODEL_BLOB_INFO_S inputImageBlob = wrapper.blob_infos().first.front();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    CHECK(inputImageBlob.u32ShapeVec[1] == outer.pSmallImage->height());
    CHECK(inputImageBlob.u32ShapeVec[2] == outer.pSmallImage->width());
#pragma GCC diagnostic pop
    inputImageBlob.u64PhyAddr = outer.pSmallImage->phy_addr();
    inputImageBlob.u32VirAddr = outer.pSmallImage->vir_addr();
    const auto blob = std::make_shared<BlobSSCImage>(
        inputImageBlob, kInputImage, singleton_EnumStore()->convert("RESOURCE", kInputImage, wrapper.name()));
    wrapper.forward({{kInputImage, blob}}, pick(*inner.pResources, outputResources));
}

// `firstRun` is the runner's own flag: the first decoding checks what the
// grid relies on (the output fits its buffer; four dimensions; a grid of
// the size of the cell-centre table).
template <typename Outer, typename Inner>
void post_work(Outer& outer, Inner& inner, const std::vector<Point<float>>& cellCenters, float threshold,
               const std::string& desc, bool& firstRun) {
    const auto blob = convert<BlobSSCInt16>((*inner.pResources)[kOutput], desc);
    if (firstRun) runner::check_int16_fits(*blob, desc);
    auto out = blob->to_float(true);
    const std::vector<int> shape = out->shape();
    if (firstRun) {
        CHECK(shape.size() == 4 && size_t(shape[2]) * size_t(shape[3]) == cellCenters.size())
            << desc << ": composition output of shape " << helper::print_seq(shape.begin(), shape.end(), ",")
            << " does not hold the " << cellCenters.size() << " cells of its grid";
        firstRun = false;
    }
    outer.result = grid_of(std::move(out), cellCenters, threshold);
}

}  // namespace composition
