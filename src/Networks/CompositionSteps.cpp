/*
 * Implements the composition helpers shared by both orientations: cell centres, the whole-frame
 * test, decoding the network output into the three-plane grid, and mapping crop detections back to
 * the frame.
 */
#include "Networks/CompositionSteps.h"

namespace composition {

// Example: H = 2, W = 4 gives the first row's centres at x = 0.125, 0.375, 0.625, 0.875, all at y
// = 0.25.
std::vector<Point<float>> cell_centres(uint32_t H, uint32_t W) {
    std::vector<Point<float>> centres;
    centres.reserve(size_t(H) * W);
    for (uint32_t i = 0; i < H; ++i)
        for (uint32_t j = 0; j < W; ++j) centres.emplace_back((j + 0.5f) / W, (i + 0.5f) / H);
    return centres;
}

// Each edge must lie strictly within 0.01 of its frame edge: 0.005, 0, 0.995, 1 counts as whole,
// while 0.02, 0, 1, 1 does not.
bool covers_whole_frame(const BoundBox<float>& roi) {
    return std::fabs(roi.x0) < kWholeFrameTolerance && std::fabs(roi.y0) < kWholeFrameTolerance &&
           std::fabs(roi.x1 - 1) < kWholeFrameTolerance && std::fabs(roi.y1 - 1) < kWholeFrameTolerance;
}

std::shared_ptr<BlobGeneral<float>> grid_of(std::shared_ptr<BlobGeneral<float>> out,
                                            const std::vector<Point<float>>& cellCenters, float threshold) {
    const std::vector<int> shape = out->shape();
    // A shape that is not four-dimensional gives C = 0 and falls through to the fatal log.
    const int C = shape.size() == 4 ? shape[1] : 0;
    const size_t cells = cellCenters.size();
    if (C == 3) {
        float* p = out->data();
        for (size_t k = 0; k < cells; ++k) {
            // Planes 1 and 2 begin at offsets cells and 2 * cells; the score plane is left as it
            // is.
            p[cells + k] -= cellCenters[k].x;
            p[2 * cells + k] -= cellCenters[k].y;
        }
        return out;
    }
    if (C == 4) {
        auto grid = std::make_shared<BlobGeneral<float>>(std::vector<int>{1, 3, shape[2], shape[3]},
                                                         "UNKNOWN_BLOBGENERAL");
        const float* in = out->data();
        float* g = grid->data();
        for (size_t k = 0; k < cells; ++k) {
            const float s = in[k];
            // Example with threshold 0.1: a score of 0.2 and a fourth channel of 0.5 give 0.1,
            // while a score of 0.05 gives 0 whatever the fourth channel holds.
            g[k] = s >= threshold ? s * in[3 * cells + k] : 0.0f;
            g[cells + k] = in[cells + k] - cellCenters[k].x;
            g[2 * cells + k] = in[2 * cells + k] - cellCenters[k].y;
        }
        return grid;
    }
    // LOG(FATAL) ends the process, so the return is never reached.
    LOG(FATAL) << "composition shape invalid: " << helper::print_seq(shape.begin(), shape.end(), ",");
    return nullptr;
}

// Every box of every class is projected in place from crop coordinates back over the window.
void map_back(DetectorResult& detections, const BoundBox<float>& window) {
    for (auto& [type, boxes] : detections)
        for (ScoredBBox<float>& b : boxes) b.box.project_onbox_undo(window, true);
}

}  // namespace composition
