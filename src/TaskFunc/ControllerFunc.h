#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelo_core/BoundBox.h"

class ImageBase;
class ModuleComposition;
class Displayer;
class ParamStore;

// ---- the records of one control step ---------------------------------------
//
// A task fills an input record, an error calculator turns it into a
// CtrlOutput, the gain-and-filter stage smooths that record in place, and the
// gimbal speed and optical zoom controllers act on it. Boxes are normalised
// to the image; an error of +0.5 puts the target centre on the left (or top)
// edge of the view.

// The result of one control step. Every producer starts from an all-zero
// record.
struct CtrlOutput {
    // Adaptive-gain profile: 0 tracking, 1 hand tracking, 2 whiteboard.
    int32_t gain_profile = 0;
    // Horizontal error, positive when the target lies left of where it should
    // be; after the gain-and-filter stage, the pan command error.
    float ex = 0;
    // Vertical error, positive when the target lies above where it should be;
    // the gain-and-filter stage turns its sign round.
    float ey = 0;
    // Apparent size of the target in the view, [0, 2].
    float scale = 0;
    uint8_t valid = 0;
    // `scale` was measured in this step.
    uint8_t scale_valid = 0;
    // The error comes from the active preset region.
    uint8_t region_error = 0;
    // The errors before the gimbal-limit gains.
    float ex_raw = 0;
    float ey_raw = 0;
    // Speed law of the gimbal controller: 3 hand tracking, 4 whiteboard, any
    // other value tracking.
    int32_t motion_source = 0;
    // Subject distance estimated from the scale.
    float distance = 0;
    // A gimbal-limit gain fell below 0.01 on either axis.
    uint8_t limit_reached = 0;
};

// Input of the composition calculator, filled by the controller task for
// human targets.
struct ComCtrlInput {
    std::shared_ptr<ImageBase> pLargeImage;
    std::shared_ptr<ImageBase> pSmallImage;
    // The current view (crop) window in the frame.
    BoundBox<float> view_box;
    // The followed target's body box in the frame.
    BoundBox<float> target_box;
    // The latest class-detector result, detector type bit to boxes; holds
    // the key 1 (human).
    std::unordered_map<uint64_t, std::vector<ScoredBBox<float>>> detections;
    std::shared_ptr<ModuleComposition> composition;
    // Desired framing offset.
    float offset_x = 0;
    float offset_y = 0;
    int32_t y_trim_mode = 0;
    // 1 enables preset-region tracking.
    int32_t control_mode = 0;
    // 2 selects the lower-body vertical offset.
    int32_t part_mode = 0;
    bool landscape = true;
    // Apply the gimbal-limit gains (only in control mode 1).
    bool use_limits = false;
    // Region-limit angles, degrees.
    float pan_limit_min = -1000;
    float pan_limit_max = 1000;
    float pitch_limit_min = -1000;
    float pitch_limit_max = 1000;
    int32_t crop_flag = 1;
    BoundBox<float> crop_box{0, 0, 1, 1};
    // The frame the input is of: state other pipelines keep up to date on
    // the same frame is read as of the frames before it. The default reads
    // the newest state.
    int64_t frame_id = std::numeric_limits<int64_t>::max();
    // Debug overlay sink for composition points; may be empty.
    std::shared_ptr<Displayer> displayer;
};

// Input of the box calculator: animal and generic-object targets, hand
// tracking and the whiteboard.
struct BoxCtrlInput {
    // 1 enables the asymmetric offset compensation.
    int32_t offset_mode = 0;
    BoundBox<float> target_box;
    BoundBox<float> view_box;
    float offset_x = 0;
    float offset_y = 0;
    int32_t control_mode = 0;
    bool landscape = true;
    bool use_limits = false;
    float pan_limit_min = -1000;
    float pan_limit_max = 1000;
    float pitch_limit_min = -1000;
    float pitch_limit_max = 1000;
    int32_t crop_flag = 1;
    BoundBox<float> crop_box{0, 0, 1, 1};
};

// ---- controller tunables ---------------------------------------------------

// The controller tunables of one orientation, read once from its parameter
// store (key in the comment). Int fields hold the stored number truncated
// toward zero; the bool holds "truncated value > 0".
struct ControllerArgs {
    // Reads every field from `store` (a missing key reads as 0).
    explicit ControllerArgs(const ParamStore& store);

    float scaleThreshold;                 // "Com_ScoreMap_Scale_Threshold"
    int32_t scaleOrder;                   // "Com_Scale_Order", exponent of the cell weight
    float occuWeight;                     // "Com_Occlusion_Weight"
    int32_t minActivePoints;              // "Com_VPoints_Min"
    float neglect4SmallBox;               // "Com_SmallBoxNeglect", area
    float area2PointsSkew;                // "Com_Area_Skew", points per unit area
    int32_t scaleComputeMode;             // "Com_Scale_Cal_Mode"
    int32_t scaleComputeRange;            // "Com_Scale_Statistics_Range", cells
    float KLF_Noise_X;                    // "Com_Dx_KLF_Noise", < 0 switches the filter off
    float KLF_Noise_Y;                    // "Com_Dy_KLF_Noise"
    float KLF_Noise_S;                    // "Com_Scale_KLF_Noise", scale and distance
    float THY_GAP_X_Lower;                // "Com_DxThyGap_Min", error units
    float THY_GAP_X_Upper;                // "Com_DxThyGap_Max"
    float THY_GAP_Y_Lower;                // "Com_DyThyGap_Min"
    float THY_GAP_Y_Upper;                // "Com_DyThyGap_Max"
    float Gain_X;                         // "Com_Gain_Dx"
    float Gain_Y;                         // "Com_Gain_Dy"
    float KLF_FINAL_Noise_XY;             // "Com_DxDy_KLF_Noise"
    float y_trim_bias_scale_th;           // "YTrim_scale_th"
    float y_trim_bias_scale_skew;         // "YTrim_bias_scale_skew"
    float y_trim_bias_far;                // "YTrim_bias_far"
    float y_trim_bias_near;               // "YTrim_bias_near"
    int32_t motion_speed_level;           // "Motion_speed_level", index into General_Tsm_Gain, 0..4
    float gimbal_min_speed;               // "Gimbal_min_speed", degrees per second
    bool send_gimbal_packet_when_stable;  // "Send_GimbalPacket_When_Stable"

    // One "label: value" line per field, in field order.
    std::string print() const;
};

// The record of an orientation (true landscape). The first call builds both,
// landscape first; they are never reloaded.
std::shared_ptr<ControllerArgs> get_ControllerArgs(bool landscape);
// The record of the frame reader's current orientation.
std::shared_ptr<ControllerArgs> singleton_ControllerArgs();

// A stored number as an int32 field: truncated toward zero, saturated at the
// int32 range.
int32_t tunable_int(double v);
// A stored number as a bool field: its truncated value is positive.
bool tunable_bool(double v);

// ---- filters ----------------------------------------------------------------

// A scalar Kalman filter: estimate, variance and process noise.
struct KLFScalar {
    float x = 0;
    float P = 0.01f;
    float Q = 10.0f;

    // The filter started at a first value.
    static std::shared_ptr<KLFScalar> make(float z) {
        return std::make_shared<KLFScalar>(KLFScalar{z, 0.01f, 10.0f});
    }
    // One measurement; `noise` scales the measurement variance relative to
    // Q. Returns the new estimate.
    float update(float z, float noise);
};

// A position-and-velocity Kalman filter. The time step stays 0 here, so the
// position is a random walk and the velocity stays 0.
struct KLFSecOrder {
    float x = 0;
    float v = 0;
    float P00 = 1.0f, P01 = 0, P10 = 0, P11 = 1.0f;
    float q = 0.01f;
    float dt = 0;

    static std::shared_ptr<KLFSecOrder> make(float z) {
        return std::make_shared<KLFSecOrder>(KLFSecOrder{z, 0, 1.0f, 0, 0, 1.0f, 0.01f, 0});
    }
    float update(float z, float noise);
};

struct KLFPoint {
    std::shared_ptr<KLFSecOrder> x;
    std::shared_ptr<KLFSecOrder> y;
};

// ---- adaptive gain ----------------------------------------------------------

// The adaptive gain of one axis: it lowers the control gain while the
// followed subject's error stays small and noisy. The gimbal speed
// controller reads `gain` from any task thread. update() runs on the owning
// task's thread, but reset() also comes from the target and work-mode logic
// on theirs, so both hold a small lock over `window` and `filter`.
class GainAdapterUnit {
public:
    // `samples` is the window length; one below 1 works as 1.
    GainAdapterUnit(int samples, float trace_noise, float base_gain, float offset_th,
                    float offset_gain_coeff);

    // One error value (the filtered error of the axis).
    void update(float e);
    // Back to gain 1.0 with an empty window and a fresh filter.
    void reset();

    std::atomic<float> gain{1.0f};
    std::vector<float> window;
    int32_t samples;
    float trace_noise;
    float base_gain;
    float offset_th;
    float offset_gain_coeff;
    std::shared_ptr<KLFScalar> filter;

private:
    std::mutex mutex_;
    size_t windowLength() const { return samples < 1 ? 1 : static_cast<size_t>(samples); }
};

// The adaptive gains of pan (x) and tilt (y).
struct GainAdapter {
    // Profile 0 tracking, 1 hand tracking, from the orientation's parameter
    // store; any other profile is fatal.
    GainAdapter(bool landscape, int profile);
    GainAdapter(const ParamStore& store, int profile);

    std::shared_ptr<GainAdapterUnit> x;
    std::shared_ptr<GainAdapterUnit> y;
};

// The adapters of normal tracking and of hand tracking, one per orientation
// (true landscape); the first call of either form makes both orientations of
// that profile. Without an argument, those of the frame reader's current
// orientation.
std::shared_ptr<GainAdapter> singleton_GainAdapter(bool landscape);
std::shared_ptr<GainAdapter> singleton_GainAdapter();
std::shared_ptr<GainAdapter> singleton_HandTracker_GainAdapter(bool landscape);
std::shared_ptr<GainAdapter> singleton_HandTracker_GainAdapter();

// ---- gain and filter stage --------------------------------------------------

// Smooths and scales a CtrlOutput in place between the error calculators and
// the gimbal speed controller: scalar filters on the errors, the scale and
// the distance, a dead band with hysteresis per error axis, fixed gains and
// a final point filter; it also feeds the adaptive gains. One per task and
// orientation, used on that task's thread.
class ControllerGainAndFilter {
public:
    // The tunables of the orientation (get_ControllerArgs) unless given.
    explicit ControllerGainAndFilter(bool landscape, std::shared_ptr<ControllerArgs> args = nullptr);

    // One step of a scalar filter: a negative noise passes z through (and
    // makes no filter); an empty filter starts at z.
    static float get_filter_val(std::shared_ptr<KLFScalar>& f, float noise, float z);
    static std::pair<float, float> get_filter_val_of_point(std::shared_ptr<KLFPoint>& f, float noise,
                                                           float zx, float zy);
    // Dead band with hysteresis: once |v| has fallen below `lower`, the band
    // widens to `upper` until |v| leaves it. Returns (output, threshold used).
    static std::pair<float, float> th_controller(bool& inside, float lower, float upper, float v);

    void run(CtrlOutput& o);
    // Filters restart with their next value and the dead bands close; the
    // distance filter is kept.
    void reset();

    bool landscape;
    std::shared_ptr<KLFScalar> klf_x;
    std::shared_ptr<KLFScalar> klf_y;
    std::shared_ptr<KLFScalar> klf_scale;
    std::shared_ptr<KLFScalar> klf_distance;
    std::shared_ptr<KLFPoint> klf_point;
    bool inside_x = false;
    bool inside_y = false;
    std::shared_ptr<ControllerArgs> args;
};

// ---- box calculator's scale record ------------------------------------------

// The process-wide scale-coefficient record of the box error calculator; a
// change of target puts it back to its initial values.
class TargetScaleCoeffTracker {
public:
    static TargetScaleCoeffTracker* Instance();
    TargetScaleCoeffTracker(const TargetScaleCoeffTracker&) = delete;
    TargetScaleCoeffTracker& operator=(const TargetScaleCoeffTracker&) = delete;

    // Back to the initial values, the held object released.
    void reset();

    std::atomic<bool> active{false};
    std::atomic<float> coeff{3.0f};
    std::atomic<float> factor{1.0f};
    std::shared_ptr<void> filter;

private:
    TargetScaleCoeffTracker() = default;
};

// The controller task runs these controllers from the layer above; it hands
// over its switch when it is made, so that the occlusion state and a change of
// target can pause, resume and reset it. Before that there is nothing to switch.
struct ControllerTaskSwitch {
    std::function<bool()> is_enabled;
    std::function<void(bool)> enabled;
    std::function<void()> reset;
};
void set_controller_task_switch(ControllerTaskSwitch hooks);
// The switch handed over, or nullptr while there is no controller task.
std::shared_ptr<const ControllerTaskSwitch> controller_task_switch();
