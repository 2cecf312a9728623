#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "kelo_core/BoundBox.h"

class ParamStore;

// A gimbal pose with its field of view. Preset geometry is expressed in the
// normalised coordinates of the view the camera would see at this pose
// (0..1 across, 0.5 the centre).
struct GimbalRef {
    float pan = 0;    // degrees
    float pitch = 0;  // degrees
    float ratio = 1;  // zoom ratio
    float fov_x = 0;  // degrees at `ratio`
    float fov_y = 0;  // degrees at `ratio`
};

// One stored view.
struct GimbalPreSet {
    float roll = 0, pitch = 0, pan = 0;  // degrees
    float ratio = 1;
    std::string name;

    // (crop view, full view) in the coordinates of `ref`, unclipped. The
    // camera's mirror and flip turn the offsets round.
    std::pair<BoundBox<float>, BoundBox<float>> to_bbox(const GimbalRef& ref) const;
};

// One preset with its analysis for the current control step.
struct GimbalPresetComplex {
    int32_t id = 0;
    GimbalPreSet preset;
    BoundBox<float> full;  // unzoomed view, size 1 x 1
    BoundBox<float> crop;  // zoomed view, size 1 / ratio
    float de_full = 0;     // escape distance of the part box from `full`, view widths
    float de_crop = 0;     // escape distance of the part box from `crop`, part box widths
    float crop_in_frame = 0;
    float crop_in_view = 0;
    bool part_found = true;

    // Fills the views and measures; returns `crop_in_view`.
    float analyze(bool found, const BoundBox<float>& part, const GimbalRef& ref,
                  const GimbalRef& ref_unzoomed);
};

// Horizontal and vertical offset of a view centre from the frame centre, and
// a zoom-ratio difference.
struct HybridCtrlError {
    float dx = 0, dy = 0, dz = 0;
};

// The region tunables of one orientation.
struct HybridControlParam {
    explicit HybridControlParam(const ParamStore& store);

    float enter_wb_de_preset_full_upper;  // "HybridCtrlArgs_enter_wb_de_preset_full_upper", view widths
    float enter_wb_de_preset_crop_upper;  // "HybridCtrlArgs_enter_wb_de_preset_crop_upper", part widths
    float enter_wb_dp_curr_min_val;       // "HybridCtrlArgs_enter_wb_dp_curr_min_val", share 0..1
    float exit_wb_de_preset_full_lower;   // "HybridCtrlArgs_exit_wb_de_preset_full_lower", view widths
    float exit_wb_de_preset_crop_lower;   // "HybridCtrlArgs_exit_wb_de_preset_crop_lower", part widths
    float soft_s;                         // "HybridCtrlArgs_soft_s", seconds
    float gain_zone;                      // "HybridCtrlArgs_gain_zone"
    float dz_kp;                          // "HybridCtrlArgs_dz_kp", kept
};

// Both records are read once, on the first call; the second form takes the
// frame reader's orientation.
std::shared_ptr<HybridControlParam> singleton_HybridControlParam(bool landscape);
std::shared_ptr<HybridControlParam> singleton_HybridControlParam();

// Finds the followed subject's face or head box: its face trace, its head
// trace, then the newest part detections whose centre lies within it; all
// three as of the frames before the one the caller works on, since other
// pipelines bring them up to date on that frame.
class targetUnregionFinder {
public:
    // `out` is written only when the result is true.
    bool find(const BoundBox<float>& target, int64_t frame_id, BoundBox<float>& out) const;
};

// How far the box (or its centre) lies inside the view horizontally, over
// the box's width or the view's; negative outside.
float escape_distance_from_view(const BoundBox<float>& box, const BoundBox<float>& view, bool use_centre,
                                bool by_box_width);
HybridCtrlError get_error_preset(const BoundBox<float>& box, float preset_ratio, float current_ratio);
HybridCtrlError error_synthetize(const HybridCtrlError& e1, const HybridCtrlError& e2, float t);
float get_dz_of_target(float z, const BoundBox<float>& box);
float near_distance_to_preset_crop_view(const BoundBox<float>& unused, const BoundBox<float>& crop);
std::string bbox_print(const BoundBox<float>& box, bool centre_form);

// The process-wide status of preset-region tracking. Other threads force it
// back to idle (a work-mode change, a lost target, the control-mode command),
// so each field is an atomic written whole.
struct GpcStatus {
    static GpcStatus* Instance();

    // 1 while no preset region is tracked (the initial state), 0 while one is.
    std::atomic<int32_t> idle{1};
    // The tracked preset's id; -1 initially.
    std::atomic<int32_t> preset_id{-1};
    // The zoom ratio when the region was entered.
    std::atomic<float> ratio_on_enter{1.0f};
    const std::shared_ptr<targetUnregionFinder> finder = std::make_shared<targetUnregionFinder>();

    // Back to the state Instance() makes it in. A pass running meanwhile
    // reads the id once: it keeps the old region for that pass, or, reading
    // id -1 before idle, finds no region and leaves it.
    void reset() {
        preset_id.store(-1);
        ratio_on_enter.store(1.0f);
        idle.store(1);
    }
};
