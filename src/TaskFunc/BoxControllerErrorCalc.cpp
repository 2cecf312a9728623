/*
 * Computes a centring error and a scale for a target box in the current view, and smooths a
 * vertical range for PartTracker. Each run projects the target box onto the view box and takes 0.5
 * minus the projected centre, plus the desired offset, as the error on each axis. Both errors are
 * clamped to ±0.5 and the scale is limited to [0, 2]. The ComCtrlInput runs record their measured
 * scale in `last_scale`; run_with_head prefers the head trace and otherwise falls back to the
 * gimbal controller's last scale.
 */
#include "TaskFunc/BoxControllerErrorCalc.h"

#include <algorithm>
#include <cmath>

#include "Device/Gimbal.h"
#include "TaskFunc/GimbalController.h"
#include "TaskFunc/TargetTraceManager.h"
#include "kelo_util/ParamStore.h"

namespace {

constexpr uint64_t kBoxHeadType = 2048;

float clamp_error(float e) {
    return std::clamp(e, -0.5f, 0.5f);
}

float limit_scale(float s) {
    // The negated comparison also maps NaN to 0, which a plain `s <= 0` test would let through.
    if (!(s > 0)) return 0;
    return std::min(s, 2.0f);
}

// The box projected onto the view.
BoundBox<float> in_view(BoundBox<float> box, const BoundBox<float>& view) {
    box.project_onbox(view);
    return box;
}

// The amplification of an error toward the side opposite the offset: the
// offset's asymmetry, at most 1.5. An offset at or beyond the view's edge
// takes the largest factor instead of a division by zero or a turned sign.
float asymmetry(float offset) {
    const float o = std::fabs(offset);
    if (o >= 0.5f) return 1.5f;
    // Worked values: an offset of 0.05 gives 0.55 / 0.45 ≈ 1.22, 0.1 gives exactly 1.5, and 0.2
    // gives 2.33, which is capped to 1.5.
    return std::min((0.5f + o) / (0.5f - o), 1.5f);
}

}  // namespace

BoxControllerErrorCalc::BoxControllerErrorCalc(bool landscape_)
    : landscape(landscape_), args(get_ControllerArgs(landscape_)) {}

CtrlOutput BoxControllerErrorCalc::run(const BoxCtrlInput& in) {
    CtrlOutput o;
    const BoundBox<float> p = in_view(in.target_box, in.view_box);
    // A projected centre at 0.6 with no offset gives ex = -0.1, so a target right of centre yields
    // a negative horizontal error.
    float ex = 0.5f - p.cx() + in.offset_x;
    // The amplification applies only when the error points away from the side of the offset; an
    // error on the offset's own side keeps its size.
    if (in.offset_mode == 1) {
        if (in.offset_x > 0 && ex < 0) {
            ex *= asymmetry(in.offset_x);
        } else if (in.offset_x < 0 && ex > 0) {
            ex *= asymmetry(in.offset_x);
        }
    }
    const float ey = 0.5f - p.cy() + in.offset_y;
    o.valid = 1;
    o.scale_valid = 1;
    o.ex = clamp_error(ex);
    o.ey = clamp_error(ey);
    // The scale is the shorter side of the projected box, as a fraction of the view.
    o.scale = limit_scale(std::min(p.height(), p.width()));
    o.ex_raw = o.ex;
    o.ey_raw = o.ey;
    if (in.use_limits) {
        const auto [gp, gt] = Gimbal::Instance()->get_limit_gain(
            in.pan_limit_max, in.pan_limit_min, in.pitch_limit_max, in.pitch_limit_min, o.ex, -o.ey);
        o.ex *= gp;
        o.ey *= gt;
        if (gp < 0.01f || gt < 0.01f) o.limit_reached = 1;
    }
    return o;
}

CtrlOutput BoxControllerErrorCalc::run(const ComCtrlInput& in) {
    CtrlOutput o;
    const BoundBox<float> p = in_view(in.target_box, in.view_box);
    o.ex = clamp_error(0.5f - p.cx() + in.offset_x);
    o.ey = clamp_error(0.5f - p.cy() + in.offset_y);
    o.scale = limit_scale(std::min(p.height(), p.width()));
    o.valid = 1;
    o.scale_valid = 1;
    o.ex_raw = o.ex;
    o.ey_raw = o.ey;
    last_scale = o.scale;
    return o;
}

CtrlOutput BoxControllerErrorCalc::run_with_head(const ComCtrlInput& in) {
    CtrlOutput o;
    // As of an earlier frame: another pipeline updates the traces.
    const auto trace = singleton_AutoFramingTraceManager()
                           ->snapshot_before(in.frame_id)
                           .by_target(kBoxHeadType, in.target_box);
    if (trace) {
        const BoundBox<float> b = in_view(trace->box, in.view_box);
        o.ex = clamp_error(0.5f - b.cx() + in.offset_x);
        o.ey = clamp_error(0.5f - b.cy() + in.offset_y);
        // The head's scale is twice the square root of its area, and the area is floored at 0
        // before the root. A 0.1 × 0.1 head gives 0.2.
        o.scale = limit_scale(2.0f * std::sqrt(std::max(b.area(), 0.0f)));
        o.valid = 1;
        o.scale_valid = 1;
        last_scale = o.scale;
        return o;
    }
    // This fallback path leaves `last_scale` untouched.
    o.scale = limit_scale(GimbalController::Instance()->get_last_output().scale);
    const BoundBox<float> p = in_view(in.target_box, in.view_box);
    o.ex = clamp_error(0.5f - p.cx() + in.offset_x);
    o.ey = clamp_error(0.5f - p.cy() + in.offset_y);
    o.valid = 1;
    return o;
}

PartTracker::PartTracker(float ymin_, float ymax_) : ymin(ymin_), ymax(ymax_) {
    const auto store = singleton_ParamStore(true);
    ymin_noise = static_cast<float>(store->fetch_single("Part_tracker_ymin_noise", 0.0));
    ymax_noise = static_cast<float>(store->fetch_single("Part_tracker_ymax_noise", 0.0));
}

void PartTracker::update(float a, float b) {
    // Each filter is created on the first update and seeded with that first sample, so the first
    // result equals its input.
    if (!ymin_filter) ymin_filter = KLFScalar::make(a);
    if (!ymax_filter) ymax_filter = KLFScalar::make(b);
    ymin = ymin_filter->update(a, ymin_noise);
    ymax = ymax_filter->update(b, ymax_noise);
}
