#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "TaskFunc/ControllerFunc.h"
#include "kelo_core/BlobGeneral.h"

// The control error of a human target from the composition network: the
// cells' predicted framing inside the target's box, blended with the plain
// box error, the target's scale and distance, and in region control mode
// the centring error of the preset region the target has walked into. Runs
// on the calling task's thread; one instance per caller and orientation.
class ComControllerErrorCalc {
public:
    using DetectionsObserver =
        std::function<void(const std::unordered_map<uint64_t, std::vector<ScoredBBox<float>>>&)>;

    explicit ComControllerErrorCalc(bool landscape, const DetectionsObserver& on_detections = nullptr);

    // The bias added to the desired vertical offset at `scale`; the trim mode
    // does not change it.
    float get_y_bias_patched(int y_trim_mode, float scale) const;
    // One step: runs the composition network of the input's orientation (with
    // the part detections of the view when `with_pd`) and measures its grid.
    CtrlOutput run(const ComCtrlInput& in, bool with_pd);
    // The step after the network, on a grid of shape [1, 3, h, w] (score,
    // horizontal and vertical offset planes). A grid of another shape has
    // no cells.
    CtrlOutput run_grid(const ComCtrlInput& in, const BlobGeneral<float>& grid);
    // All state back to 0 (the controller task's reset).
    void reset();

    const bool landscape;
    float box_ex = 0, box_ey = 0, box_scale = 0;
    float comp_ex = 0, comp_ey = 0, comp_scale = 0, comp_alpha = 0;
    std::shared_ptr<ControllerArgs> args;
    DetectionsObserver on_detections;
    float head_scale = 0;

private:
    void track_region(const ComCtrlInput& in, CtrlOutput& o);
};
