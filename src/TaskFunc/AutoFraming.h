#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "TaskFunc/ControllerFunc.h"
#include "kelo_core/BoundBox.h"
#include "TaskFunc/FrameStopwatch.h"

class TargetTrace;
class ParamStore;

// How the reference window follows from the subjects' boxes. The caller
// builds it once and passes it on every step.
struct AutoFramingCtrlParam {
    float min_alpha = 0.25f;                      // smallest window size
    float ctx_padding_factor = 1.51f;             // subject heights of padding, preferred size
    float ctx_min_padding_factor = 1.0f;          // subject heights of padding, tightest size
    bool height_padding = true;                   // the vertical spread counts too
    bool alpha_has_composition_priority = false;  // keep the size, only shift into the frame
    float y_ref = 0.35f;                          // composition point inside the window (0 top)
    float x_ref = 0.5f;                           // composition point inside the window (0 left)
    bool wait_for_stable = true;                  // carried for the caller
    bool jump_to_ref = false;                     // the window jumps to the reference at once
};

// The tunables of one family; field names are the keys without the family
// prefix ("AutoFraming_target_", "AutoFraming_trace_", "AutoFraming_group_").
struct AutoFramingControlArgs {
    bool skip_ctx_roi_filter = false;  // true: the corner filters run
    float ctx_roi_filter_factor = 0;   // measurement noise factor of the corner filters
    float th_alpha_towide_action = 0;  // relative size errors: widening move / settled
    float th_alpha_towide_stable = 0;
    float th_alpha_totele_action = 0;  // narrowing move / settled
    float th_alpha_totele_stable = 0;
    float th_x_action = 0;  // relative centre errors: move / settled
    float th_x_stable = 0;
    float th_y_action = 0;
    float th_y_stable = 0;
    float th_r_action = 0;                        // norm of the three relative errors that starts a move
    bool use_corner = false;                      // corner law (true) or centre and size law
    int32_t dynamic_ctrl_mode = 0;                // corner law: 0 proportional, else normalised steps
    float error_vec_norm_max = 0;                 // longest corner error vector used
    float gx = 0, gy = 0;                         // horizontal and vertical gains
    float ga = 0;                                 // step length of the normalised corner law
    float sb_time = 0;                            // soft-start rate (1/s); <= 0 switches it off
    float dstep = 0;                              // size step of the centre law
    float motion_elapsed_seconds_for_moving = 0;  // seconds; kept for callers
};

std::shared_ptr<AutoFramingControlArgs> make_AutoFramingControlArgs(const ParamStore& store,
                                                                    const char* prefix);
std::shared_ptr<AutoFramingControlArgs> singleton_AutoFramingTargetControlArgs(bool landscape);
std::shared_ptr<AutoFramingControlArgs> singleton_AutoFramingTargetControlArgs();
std::shared_ptr<AutoFramingControlArgs> singleton_AutoFramingTraceControlArgs(bool landscape);
std::shared_ptr<AutoFramingControlArgs> singleton_AutoFramingTraceControlArgs();
std::shared_ptr<AutoFramingControlArgs> singleton_AutoFramingGroupControlArgs(bool landscape);
std::shared_ptr<AutoFramingControlArgs> singleton_AutoFramingGroupControlArgs();

// Scalar Kalman filters on the four corners of the reference window.
class ContextRoiTracker {
public:
    ContextRoiTracker(float x0, float y0, float x1, float y1);
    // The four filtered corners after one measurement with the given noise factor.
    std::vector<float> update(float x0, float y0, float x1, float y1, float noise);

    std::shared_ptr<KLFScalar> klf_x0, klf_y0, klf_x1, klf_y1;
};

// Chooses the digital view window (a square of side alpha in normalised
// coordinates) that frames a group of subjects. The window (`roi`) is read and
// written only under `roi_mutex`; the work modes also set it directly when the
// group view starts. The filters and the move clock belong to the calling
// thread.
//
// The move clock (the soft start of a move) runs on the frames' time stamps
// (`frame_us`, microseconds of camera time), so that a move ramps up the
// same way however late the thread ran.
class AutoFramingController {
public:
    enum ActionEnum : int { HOLD = 0, STABLE = 1, MOVE = 2 };

    // Starts with the whole frame, resting.
    AutoFramingController() = default;

    // Takes `box` as the current window, drops the filters and rests.
    void reset(const BoundBox<float>& box);
    BoundBox<float> get_roi() const;

    float computeAlphaRef(const std::vector<BoundBox<float>>& boxes, float padding, float min_alpha,
                          bool use_height) const;
    std::pair<float, float> calcRefPosByTarBoxes(const std::vector<BoundBox<float>>& boxes, float alpha,
                                                 float x_ref, float y_ref) const;
    float getAlphaRequiredByPos(const std::pair<float, float>& pos, float min_alpha) const;
    std::pair<float, float> correctedPosByAlpha(const std::pair<float, float>& pos, float alpha) const;
    // {alpha, x, y} of the reference window.
    std::vector<float> computeContextRoiRef(const std::vector<BoundBox<float>>& boxes,
                                            const AutoFramingCtrlParam& p) const;

    int move_alpha(float alpha, float* out, const AutoFramingControlArgs& args) const;
    int move_x(float x, float* out, const AutoFramingControlArgs& args) const;
    int move_y(float y, float* out, const AutoFramingControlArgs& args) const;
    int move_r(float e_alpha, float e_x, float e_y, const AutoFramingControlArgs& args) const;
    ActionEnum move(float alpha, float x, float y, const AutoFramingControlArgs& args) const;
    // A move starts the move clock at the frame of time `frame_us`.
    void do_move(const ActionEnum& v, int64_t frame_us);
    // One step of the control law from `roi` towards the reference, for the
    // frame of time `frame_us`.
    BoundBox<float> control(float alpha, float x, float y, const AutoFramingControlArgs& args,
                            int64_t frame_us) const;

    // One step of the controlled window for the frame of time `frame_us`;
    // the window after the step.
    BoundBox<float> tracking(const std::vector<BoundBox<float>>& boxes, const AutoFramingCtrlParam& p,
                             const AutoFramingControlArgs& args, int64_t frame_us);
    BoundBox<float> tracking(const BoundBox<float>& box, const AutoFramingCtrlParam& p,
                             const AutoFramingControlArgs& args, int64_t frame_us);
    // One step of the group view: sends the reference to the camera and
    // returns `roi` unchanged.
    BoundBox<float> tracking(const std::vector<std::shared_ptr<TargetTrace>>& traces,
                             const AutoFramingCtrlParam& p, const AutoFramingControlArgs& args);
    // The reference of the group view without sending it: the window and the
    // moving flag.
    std::pair<BoundBox<float>, bool> group_reference(const std::vector<std::shared_ptr<TargetTrace>>& traces,
                                                     const AutoFramingCtrlParam& p,
                                                     const AutoFramingControlArgs& args);

    std::shared_ptr<ContextRoiTracker> context_tracker;
    BoundBox<float> roi{0.0f, 0.0f, 1.0f, 1.0f};
    mutable std::recursive_mutex roi_mutex;
    std::atomic<bool> moving{false};
    FrameStopwatch move_clock;

private:
    // The reference after the corner filter, when the filter runs.
    std::vector<float> filtered(const std::vector<float>& ref, const AutoFramingControlArgs& args);
    float window_size(BoundBox<float>* current) const;
};
