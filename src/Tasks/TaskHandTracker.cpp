/*
 * Makes the camera follow a raised hand in the hand-tracking mode, one frame per run_once. A
 * pending reset is applied first; the pass then crops the large image around the centre by the
 * camera's and the preset's zoom, runs the landscape or portrait part detector, drops small boxes
 * and maps the rest back to the full frame. It updates the hand traces, picks the hand on the
 * configured side and feeds it to HandTarget, whose events decide between no motion, normal
 * following and the move back to the preset. Following runs the box error calculator, gain stage
 * and scale filter of the frame's orientation and drives the gimbal. The followed box is published
 * under `mutex` for the per-frame result message.
 */
#include "Tasks/TaskHandTracker.h"

#include <glog/logging.h>

#include <algorithm>
#include <limits>

#include "Device/Camera.h"
#include "Device/WorkModeManager.h"
#include "Modules/Module.h"
#include "Settings/AiOptions.h"
#include "TaskFunc/GimbalController.h"
#include "TaskFunc/TargetTraceManager.h"
#include "kelo_core/ImageYuv420sp.h"
#include "kelo_core/Mmz.h"
#include "kelo_util/FrameResources.h"
#include "kelo_util/ParamStore.h"

namespace {

constexpr uint64_t kLargeImage = 2;
// Names the conversion's call site in its fatal text.
const char* const kImageDesc = "TaskHandTracker.cpp:200:run_once";

// The preset move back to the mode's view.
constexpr float kPresetSpeed = 50.0f;
constexpr int kPresetTimeoutMs = 5000;

// Read anew on each call, so an option change takes effect from the next frame.
AiHandTrackingOptionData settings() {
    return AiOptions::Instance().hand_tracking_option->get();
}

// The scaler's work buffer, shared by both orientations.
const MmzBlob::Ptr& scratch() {
    static const MmzBlob::Ptr blob = std::make_shared<MmzBlob>(std::vector<int>{1, 2160, 2560}, 16);
    return blob;
}

// The detector's input image of an orientation, at its network's size.
template <typename N>
const ImageYuv420sp::Ptr& input_of(const N& network, bool wide) {
    // The statics belong to each instantiation of N; each orientation's image is made once, at the
    // size its network reports on the first call.
    static ImageYuv420sp::Ptr landscape, portrait;
    static std::once_flag once[2];
    ImageYuv420sp::Ptr& slot = wide ? landscape : portrait;
    std::call_once(once[wide ? 0 : 1], [&] {
        const auto [h, w] = network.getImageDim();
        slot = produce_mmz_ImageYuv420sp(int(w), int(h), nullptr);
    });
    return slot;
}

// Hand boxes smaller than this (normalised area in the crop) are ignored.
float min_area() {
    // Fetched once; with the default 0.0 no box is dropped, since no area is below zero.
    static const float area =
        static_cast<float>(singleton_ParamStore(true)->fetch_single("HandTracker_min_area", 0.0));
    return area;
}

BoundBox<float> centred(float side) {
    BoundBox<float> b;
    b.reset(std::vector<float>{0.5f, 0.5f, side, side}, false, true);
    return b;
}

}  // namespace

// ---- the followed hand ---------------------------------------------------------

int HandTarget::update(int hand_id, int64_t frame_us) {
    const AiHandTrackingOptionData s = settings();
    // Logged on every change of id, including the change to -1 when the hand is lost.
    if (hand_id != id) LOG(WARNING) << "Hand Target changed, from " << id << " -> " << hand_id;
    const int previous = id;
    id = hand_id;
    // A seen hand restarts the stopwatch from this frame, and gives FOUND when coming from IDLE or
    // LOST.
    if (hand_id >= 0) {
        stopwatch.reset(frame_us);
        const int old = state;
        state = TRACKING;
        if (old != TRACKING) return FOUND;
        return previous == hand_id ? SAME : CHANGED;
    }
    // The first frame without a hand only marks the target LOST.
    if (state == TRACKING) {
        state = LOST;
        return NONE;
    }
    // Measured from the last frame with a hand: with outside_seconds_for_reset 3, the first
    // missing frame more than 3 s of frame time later gives LOST_TOO_LONG, and the IDLE state
    // keeps later missing frames at NONE.
    if (state == LOST && stopwatch.elapsed_s(frame_us) > s.outside_seconds_for_reset) {
        state = IDLE;
        return LOST_TOO_LONG;
    }
    return NONE;
}

// ---- the task --------------------------------------------------------------------

TaskHandTracker::TaskHandTracker()
    : TaskBase(kType),
      traces_(std::make_shared<TargetTraceManager>(nullptr)),
      calcLandscape_(true),
      calcPortrait_(false),
      gainLandscape_(true),
      gainPortrait_(false) {}

TaskHandTracker::~TaskHandTracker() = default;

std::shared_ptr<TaskHandTracker> TaskHandTracker::produce() {
    static const std::shared_ptr<TaskHandTracker> instance(new TaskHandTracker());  // private constructor
    return instance;
}

std::shared_ptr<TaskHandTracker> singleton_TaskHandTracker() {
    return TaskHandTracker::produce();
}

void TaskHandTracker::publish(bool valid, const BoundBox<float>& box) {
    // Readers take the same mutex, so the flag and the box always come from one publish.
    std::lock_guard<std::mutex> lock(mutex);
    hand_valid = valid;
    hand_box = box;
}

// The published box is cleared at once; the notify lets has_work report the request, so a pass
// applies it even when the task is disabled or out of its mode.
void TaskHandTracker::reset() {
    publish(false, BoundBox<float>());
    resetRequested_.store(true);
    notify_task_work();
}

bool TaskHandTracker::has_work() const {
    return resetRequested_.load() ||
           (is_enabled() && WorkModeManager::Instance()->get_mode() == WorkModeEnum::HAND_TRACKING);
}

void TaskHandTracker::reset_now() {
    calcLandscape_.last_scale = 0;
    calcPortrait_.last_scale = 0;
    gainLandscape_.reset();
    gainPortrait_.reset();
    scaleFilter_.reset();
    traces_->clear();
    // IDLE makes the next chosen hand give FOUND rather than SAME or CHANGED.
    target_.state = HandTarget::IDLE;
    target_.id = -1;
    target_.stopwatch.reset_at_next_frame();
    // Clearing scaleFilter_ makes the next scale pass through unfiltered and start a new filter.
    publish(false, BoundBox<float>());
}

BoundBox<float> TaskHandTracker::detection_crop(float camera_ratio, float preset_ratio) {
    // E.g. camera 3 and preset 2: s is 2 / 1.5 ≈ 1.33, a centred crop of side 0.75; camera 1 gives
    // s ≈ 0.67 and the whole frame.
    const float s = std::min(camera_ratio, preset_ratio) / kCropViews;
    return s >= 1 ? centred(1 / s) : BoundBox<float>(0, 0, 1, 1);
}

int TaskHandTracker::choose_hand(const std::vector<std::shared_ptr<TargetTrace>>& hands, bool side) {
    int chosen = -1;
    float best = 0;
    for (const auto& hand : hands) {
        const float cx = hand->latest_box().cx();
        // The first hand is always taken, so the start value of best does not matter; later ones
        // replace it only when strictly further to the side.
        if (chosen < 0 || (side ? cx > best : cx < best)) {
            chosen = static_cast<int>(hand->id);
            best = cx;
        }
    }
    return chosen;
}

float TaskHandTracker::filter_scale(std::shared_ptr<ScaleFilter>& filter, float z) {
    if (!filter) {
        filter = std::make_shared<ScaleFilter>(ScaleFilter{z, kScaleVariance0, kScaleNoise});
        return z;
    }
    // Measurement noise is 10 q. From a new filter (variance 0.1, q 10): predicted 10.1, gain 10.1
    // / 110.1 ≈ 0.092, variance then ≈ 9.17, so the estimate moves about 9% toward z.
    const float predicted = filter->variance + filter->q;
    const float gain = predicted / (predicted + 10 * filter->q);
    filter->estimate += gain * (z - filter->estimate);
    filter->variance = (1 - gain) * predicted;
    return filter->estimate;
}

void TaskHandTracker::back_to_preset() {
    LOG(WARNING) << "Back to Preset: Target lost too long.";
    PresetControlParam param;
    param.gimbal = true;
    param.zoom = true;
    param.crop = false;
    param.base = false;
    param.speed = kPresetSpeed;
    PresetAllowedError tolerance;
    // Roll, centre, alpha and base pitch accept any error; only pan, pitch and zoom ratio must
    // come close.
    constexpr float kAny = std::numeric_limits<float>::max();
    tolerance.pan = 1.0f;
    tolerance.pitch = 1.0f;
    tolerance.ratio = 0.05f;
    tolerance.roll = tolerance.cx = tolerance.cy = tolerance.alpha = tolerance.base_pitch = kAny;
    // The task is disabled while the move runs; on completion, whether the view was reached or
    // not, the target is reset, the task enabled again and both axes of the gain adapter reset.
    AiOptions::Instance().hand_tracking_option->trigger_view([this] { enabled(false); },
                                                             [this](bool /*reached*/) {
                                                                 reset();
                                                                 enabled(true);
                                                                 const auto adapter =
                                                                     singleton_HandTracker_GainAdapter();
                                                                 adapter->x->reset();
                                                                 adapter->y->reset();
                                                             },
                                                             param, tolerance, kPresetTimeoutMs, true);
}

void TaskHandTracker::run_once(const TaskDependency& depend) {
    // Before the mode check, so a reset requested outside the mode still clears the state.
    if (resetRequested_.exchange(false)) reset_now();
    if (!is_enabled() || WorkModeManager::Instance()->get_mode() != WorkModeEnum::HAND_TRACKING) return;
    // Spelled so that the fatal text reads as the operators know it.
    CHECK(not depend.id8resVec.empty()) << "";
    const CombFidMapResBaseRW& entry = depend.id8resVec[0];
    if (entry.fid < 0) return;
    const auto image = convert<ResourceImage>(entry.mapIn.at(kLargeImage), kImageDesc)->image();

    // An orientation change resets everything and skips the frame; as landscape_ starts true, the
    // first portrait frame is also skipped.
    const bool wide = image->width() > image->height();
    if (wide != landscape_) {
        LOG(WARNING) << "HandTracker changed from " << (landscape_ ? "Landscape" : "Portrait") << " to "
                     << (wide ? "Landscape" : "Portrait");
        reset_now();
        landscape_ = wide;
        return;
    }

    // The detector sees a crop of about 1.5 views around the centre.
    const AiHandTrackingOptionData s = settings();
    const float c = Camera::Instance()->get_zoomStatus().ratio;
    const float p = s.view.get().ratio;
    const BoundBox<float> cameraView = centred(1 / c), presetView = centred(1 / p);
    const BoundBox<float> crop = detection_crop(c, p);
    std::call_once(moduleOnce_, [this] { module_ = produce_part_detector_module(); });
    DetectorResult found;
    if (wide) {
        const auto& input = input_of(*module_->network, true);
        input->crop_resize(*image, BoundBox<float>(crop), scratch().get(), Rgb{0, 0, 0}, 0, 0);
        found = module_->network->run_once(input, {0, 0, 1, 1});
    } else {
        const auto& input = input_of(*module_->networkVert, false);
        input->crop_resize(*image, BoundBox<float>(crop), scratch().get(), Rgb{0, 0, 0}, 0, 0);
        found = module_->networkVert->run_once(input, {0, 0, 1, 1});
    }
    DetectorResult detections;
    for (const auto& [type, boxes] : found) {
        std::vector<ScoredBBox<float>> kept;
        for (ScoredBBox<float> b : boxes) {
            // The area is taken in crop coordinates, before the box is mapped back to the full
            // frame.
            if (b.box.width() * b.box.height() < min_area()) continue;
            b.box.project_onbox_undo(crop);
            kept.push_back(b);
        }
        // Types with no box kept are left out of the detections.
        if (!kept.empty()) detections[type] = std::move(kept);
    }
    traces_->update(image, detections, nullptr);
    const auto hands = traces_->get_traces(kHands, true);

    // The mirror flips the configured side: a left hand with no mirror looks for the largest
    // centre x.
    const bool side = s.left_hand != (Camera::Instance()->get_status().mirror != 0);
    const int chosen = choose_hand(hands, side);
    switch (target_.update(chosen, depend.frameTimeUs)) {
        case HandTarget::NONE:
            // No gimbal command on this frame, so the gimbal is not driven while the hand is
            // missing.
            publish(false, BoundBox<float>());
            return;
        case HandTarget::FOUND:
            LOG(WARNING) << "Hand Target Refound.";
            break;
        case HandTarget::CHANGED:
            LOG(WARNING) << "Hand Target ID is changed.";
            break;
        case HandTarget::LOST_TOO_LONG:
            back_to_preset();
            return;
        default:
            break;
    }

    // Track the chosen hand.
    BoundBox<float> handBox;
    for (const auto& hand : hands) {
        if (static_cast<int>(hand->id) == chosen) handBox = hand->latest_box();
    }
    publish(true, handBox);
    // Uses >=, unlike the detector's >, so a square frame goes to the portrait detector but the
    // landscape controller.
    const bool landscapeCtrl = image->width() >= image->height();
    BoxCtrlInput in;
    in.offset_mode = 1;
    in.target_box = handBox;
    in.landscape = landscapeCtrl;
    in.use_limits = true;
    in.pan_limit_min = s.pan_limit_min;
    in.pan_limit_max = s.pan_limit_max;
    in.pitch_limit_min = s.pitch_limit_min;
    in.pitch_limit_max = s.pitch_limit_max;
    in.control_mode = 0;
    // When the camera is zoomed in past the preset, the preset view is the reference and the
    // offset puts the hand at the side's share of the camera view as it lies in the preset view,
    // relative to the centre.
    if (c > p) {
        BoundBox<float> inside = cameraView;
        inside.project_onbox(presetView);
        const float k = side ? kSideShare : kOtherShare;
        in.view_box = presetView;
        in.offset_x = inside.x0 + k * (inside.x1 - inside.x0) - 0.5f;
    } else {
        in.view_box = cameraView;
        in.offset_x = side ? kSideOffset : -kSideOffset;
    }
    in.offset_y = 0;
    // Each orientation keeps its own calculator and gain stage, so their state never mixes.
    CtrlOutput out = landscapeCtrl ? calcLandscape_.run(in) : calcPortrait_.run(in);
    out.gain_profile = 1;
    (landscapeCtrl ? gainLandscape_ : gainPortrait_).run(out);
    // The scale is smoothed after the gain stage, just before it reaches the gimbal.
    out.scale = filter_scale(scaleFilter_, out.scale);
    out.motion_source = 3;
    GimbalController::Instance()->run(out, depend.frameTimeUs);
}
