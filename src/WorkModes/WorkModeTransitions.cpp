// What happens between two work modes: the 36 transitions, the steps they
// share, and the per-mode task switches the manager makes around them,
// installed into the work-mode manager at start-up.
#include "WorkModes/WorkModeTransitions.h"

#include <glog/logging.h>

#include <atomic>
#include <cfloat>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "Device/Camera.h"
#include "Device/Gimbal.h"
#include "Device/WorkModeManager.h"
#include "Mix/commif.h"
#include "Pipelines/PipelineStores.h"
#include "Select/TargetSelection.h"
#include "Settings/AiOptions.h"
#include "TaskFunc/ControllerFunc.h"
#include "TaskFunc/GimbalController.h"
#include "TaskFunc/HybridController.h"
#include "Tasks/TaskAutoFraming.h"
#include "Tasks/TaskController.h"
#include "Tasks/TaskFace.h"
#include "Tasks/TaskHandTracker.h"
#include "Tasks/TaskHandpose.h"
#include "Tasks/TaskWhiteBoard.h"
#include "kelo_core/Clock.h"
#include "kelo_util/ParamCfg.h"

namespace {

using Mode = WorkModeEnum;

// ---- the shared steps ----------------------------------------------------

// The detector type of a person.
constexpr uint64_t kHumanDetection = 1;
// The zoom speed of a restored zoom (the camera's units).
constexpr int kRestoreZoomSpeed = 30;
// Degrees per second of the transitions' gimbal moves.
constexpr float kMoveSpeed = 50.0f;
// Soft-start time constants of a re-tracking, seconds: from the lower body
// to the head-removed view, and any other change into or out of a part view.
constexpr float kSoftStartPartToPart = 4.0f;
constexpr float kSoftStartPartChange = 2.5f;

void pauseBriefly() {
    timesource::Sleeper().sleep_for(std::chrono::milliseconds(WorkModeManager::kPauseMs));
}

void clearTargets() {
    commif::clear();
}

void stopGimbal() {
    Gimbal::Instance()->stop();
}

void restoreZoom() {
    Camera* camera = Camera::Instance();
    camera->setZoomRatio(kRestoreZoomSpeed, camera->manual_zoom_ratio.load(), true);
}

// Keeps an existing target; otherwise the largest person becomes the target.
// False when there is none.
bool target() {
    if (commif::target_num() > 0) return true;
    if (commif::selection::select_largest(kHumanDetection) != commif::selection::kSelectOk) return false;
    commif::selection::action_after_target_change(true);
    return true;
}

// The group view starts from the camera's whole current zoom window.
void groupWindow() {
    const float r = Camera::Instance()->get_zoomStatus().ratio;
    BoundBox<float> box;
    box.reset(std::vector<float>{0.5f, 0.5f, 1.0f / r, 1.0f / r}, false, true);
    const auto controller = singleton_TaskAutoFraming()->controller;
    std::lock_guard<std::recursive_mutex> lock(controller->roi_mutex);
    controller->roi = box;
}

// The completion record of a move: set by the move's on_done.
struct Completion {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::atomic<bool> notified{false};
};

// Moves to `preset` on this thread and waits for the move's end, arrived or
// not (the preset operations report a move that did not arrive).
void moveAndWait(const Preset& preset, const PresetControlParam& control, const PresetAllowedError& tolerance,
                 int timeout_ms) {
    Completion c;
    preset.invoke(
        nullptr,
        [&c](bool) {
            {
                std::lock_guard<std::mutex> lock(c.mutex);
                c.done = true;
            }
            c.notified.store(true);
            c.cv.notify_all();
        },
        control, tolerance, timeout_ms, false);
    std::unique_lock<std::mutex> lock(c.mutex);
    while (!c.done) {
        if (c.notified.exchange(false)) continue;
        c.cv.wait(lock);
    }
}

PresetAllowedError unbounded() {
    PresetAllowedError e;
    e.pan = e.pitch = e.roll = e.ratio = e.cx = e.cy = e.alpha = e.base_pitch = FLT_MAX;
    return e;
}

// Pan, pitch and zoom must arrive.
PresetAllowedError viewTolerance() {
    PresetAllowedError e = unbounded();
    e.pan = 1.0f;
    e.pitch = 1.0f;
    e.ratio = 0.05f;
    return e;
}

void handTrackingView() {
    const Preset view = AiOptions::Instance().hand_tracking_option->get().view;
    moveAndWait(view, {true, true, false, false, kMoveSpeed}, viewTolerance(),
                WorkModeManager::kViewMoveTimeoutMs);
    const auto adapter = singleton_HandTracker_GainAdapter();
    adapter->x->reset();
    adapter->y->reset();
}

// The desktop view keeps the current pan and moves only the pitch.
void desktopView() {
    PresetData d = AiOptions::Instance().desktop_view_option->get().view.get();
    d.pan = Gimbal::Instance()->get_status().yaw_motor_d;
    // Made from the numbers alone: the camera actions are not set.
    const Preset view(d, false);
    PresetAllowedError tolerance = unbounded();
    tolerance.pitch = 1.0f;
    moveAndWait(view, {true, false, false, false, kMoveSpeed}, tolerance,
                WorkModeManager::kDesktopViewTimeoutMs);
}

// Back to where the camera was when the desktop mode was entered, at the
// user's zoom.
void desktopReturn(WorkModeManager& manager) {
    Preset view = manager.get_snapshot(Mode::DESKTOP).enter_view;
    view.update_z(Camera::Instance()->manual_zoom_ratio.load());
    moveAndWait(view, {true, true, false, false, kMoveSpeed}, viewTolerance(),
                WorkModeManager::kViewMoveTimeoutMs);
}

void softStart(float tau) {
    GimbalController* gimbal = GimbalController::Instance();
    gimbal->restart_soft_start(tau);
}

bool isPartMode(unsigned char s) {
    return s == 3 || s == 4;
}

// TRACKING to TRACKING: always a new selection, then the new sub mode.
bool retrack(WorkModeManager& manager, unsigned char s, bool p) {
    if (commif::selection::select_largest(kHumanDetection) != commif::selection::kSelectOk) return false;
    commif::selection::action_after_target_change(true);
    const unsigned char c = manager.get_tracker_sub_mode();
    if (c == 4 && s == 3) {
        softStart(kSoftStartPartToPart);
        manager.set_tracker_sub_mode(3);
        return true;
    }
    if (isPartMode(s) || isPartMode(c)) softStart(kSoftStartPartChange);
    manager.set_tracker_sub_mode(s);
    if (s != 0 || p) return true;
    pauseBriefly();
    restoreZoom();
    return true;
}

// ---- the table -------------------------------------------------------------

enum class Op {
    Pause,
    Clear,
    StopGimbal,
    RestoreZoom,
    Target,
    SubMode,
    GroupWindow,
    HandView,
    DesktopView,
    DesktopReturn,
    Retrack
};

// When a step runs (p: preset_triggered, s: the requested sub mode, c: the
// current tracker sub mode).
enum class When {
    Always,
    UnlessP,         // not p
    S0UnlessP,       // s is 0 and not p
    UnlessPPartMode  // not p, and c is 3 or 4
};

struct Step {
    Op op;
    When when = When::Always;
};

constexpr Step kPause{Op::Pause, When::Always};
constexpr Step kClear{Op::Clear, When::Always};
constexpr Step kStop{Op::StopGimbal, When::Always};
constexpr Step kZoom{Op::RestoreZoom, When::Always};
constexpr Step kTarget{Op::Target, When::Always};
constexpr Step kSub{Op::SubMode, When::Always};
constexpr Step kGroup{Op::GroupWindow, When::Always};
constexpr Step kHand{Op::HandView, When::Always};
constexpr Step kDesk{Op::DesktopView, When::Always};
constexpr Step kBack{Op::DesktopReturn, When::Always};

constexpr Step unlessP(Step s) {
    return {s.op, When::UnlessP};
}
constexpr Step s0UnlessP(Step s) {
    return {s.op, When::S0UnlessP};
}

struct Row {
    Mode from;
    Mode to;
    std::vector<Step> steps;
};

// Every list runs in order; "unless p" marks the steps it guards.
const std::vector<Row>& table() {
    static const std::vector<Row> rows = {
        {Mode::NORMAL, Mode::NORMAL, {}},
        {Mode::NORMAL, Mode::GROUP, {kGroup}},
        {Mode::NORMAL, Mode::TRACKING, {kTarget, kSub}},
        {Mode::NORMAL, Mode::HAND_TRACKING, {unlessP(kHand)}},
        {Mode::NORMAL, Mode::DESKTOP, {unlessP(kDesk)}},
        {Mode::NORMAL, Mode::WHITE_BOARD, {kStop}},

        {Mode::GROUP, Mode::NORMAL, {unlessP(kPause), unlessP(kZoom)}},
        {Mode::GROUP, Mode::GROUP, {}},
        {Mode::GROUP, Mode::TRACKING, {kTarget, kPause, s0UnlessP(kZoom), kSub}},
        {Mode::GROUP, Mode::HAND_TRACKING, {unlessP(kPause), unlessP(kHand)}},
        {Mode::GROUP, Mode::DESKTOP, {unlessP(kPause), unlessP(kDesk)}},
        {Mode::GROUP, Mode::WHITE_BOARD, {unlessP(kPause), unlessP(kStop)}},

        {Mode::TRACKING, Mode::NORMAL, {kClear, unlessP(kPause), {Op::RestoreZoom, When::UnlessPPartMode}}},
        {Mode::TRACKING, Mode::GROUP, {kClear, kGroup}},
        {Mode::TRACKING, Mode::TRACKING, {{Op::Retrack, When::Always}}},
        {Mode::TRACKING, Mode::HAND_TRACKING, {kClear, unlessP(kPause), unlessP(kHand)}},
        {Mode::TRACKING, Mode::DESKTOP, {kClear, unlessP(kDesk)}},
        {Mode::TRACKING, Mode::WHITE_BOARD, {kClear, unlessP(kStop)}},

        {Mode::HAND_TRACKING, Mode::NORMAL, {unlessP(kPause), unlessP(kZoom)}},
        {Mode::HAND_TRACKING, Mode::GROUP, {kGroup}},
        {Mode::HAND_TRACKING, Mode::TRACKING, {kTarget, kSub, s0UnlessP(kPause), s0UnlessP(kZoom)}},
        {Mode::HAND_TRACKING, Mode::HAND_TRACKING, {}},
        {Mode::HAND_TRACKING, Mode::DESKTOP, {unlessP(kPause), unlessP(kDesk)}},
        {Mode::HAND_TRACKING, Mode::WHITE_BOARD, {kStop}},

        {Mode::DESKTOP, Mode::NORMAL, {kClear, unlessP(kBack)}},
        {Mode::DESKTOP, Mode::GROUP, {kClear, unlessP(kBack), kGroup}},
        {Mode::DESKTOP, Mode::TRACKING, {unlessP(kBack), kTarget, kSub}},
        {Mode::DESKTOP, Mode::HAND_TRACKING, {kClear, unlessP(kHand)}},
        {Mode::DESKTOP, Mode::DESKTOP, {}},
        {Mode::DESKTOP, Mode::WHITE_BOARD, {kClear, kStop}},

        {Mode::WHITE_BOARD, Mode::NORMAL, {kClear, unlessP(kZoom)}},
        {Mode::WHITE_BOARD, Mode::GROUP, {kClear, kGroup}},
        {Mode::WHITE_BOARD, Mode::TRACKING, {kTarget, kSub, s0UnlessP(kZoom)}},
        {Mode::WHITE_BOARD, Mode::HAND_TRACKING, {kClear, unlessP(kHand)}},
        {Mode::WHITE_BOARD, Mode::DESKTOP, {kClear, unlessP(kDesk)}},
        {Mode::WHITE_BOARD, Mode::WHITE_BOARD, {}},
    };
    return rows;
}

uint32_t key(Mode from, Mode to) {
    return static_cast<uint32_t>(from) | (static_cast<uint32_t>(to) << 16);
}

bool applies(When when, unsigned char s, bool p, unsigned char c) {
    switch (when) {
        case When::Always:
            return true;
        case When::UnlessP:
            return !p;
        case When::S0UnlessP:
            return s == 0 && !p;
        case When::UnlessPPartMode:
            return !p && isPartMode(c);
    }
    return true;
}

// Runs the steps in order; only a target that cannot be found ends early.
bool run(WorkModeManager& manager, const std::vector<Step>& steps, unsigned char s, bool p) {
    for (const Step& step : steps) {
        if (!applies(step.when, s, p, manager.get_tracker_sub_mode())) continue;
        switch (step.op) {
            case Op::Pause:
                pauseBriefly();
                break;
            case Op::Clear:
                clearTargets();
                break;
            case Op::StopGimbal:
                stopGimbal();
                break;
            case Op::RestoreZoom:
                restoreZoom();
                break;
            case Op::Target:
                if (!target()) return false;
                break;
            case Op::SubMode:
                manager.set_tracker_sub_mode(s);
                break;
            case Op::GroupWindow:
                groupWindow();
                break;
            case Op::HandView:
                handTrackingView();
                break;
            case Op::DesktopView:
                desktopView();
                break;
            case Op::DesktopReturn:
                desktopReturn(manager);
                break;
            case Op::Retrack:
                if (!retrack(manager, s, p)) return false;
                break;
        }
    }
    return true;
}

// The configured frame steps of the group mode's pipelines, read once.
struct GroupFrameSteps {
    int partD;
    int autoFraming;
};

const GroupFrameSteps& configuredGroupFrameSteps() {
    static const GroupFrameSteps steps = [] {
        const auto cfg = singleton_ParamCfg();
        return GroupFrameSteps{cfg->select_single<int>("PipelineStores/PipePartD/frameStep", true, 0),
                               cfg->select_single<int>("PipelineStores/PipeAutoFraming/frameStep", true, 0)};
    }();
    return steps;
}

std::unordered_map<uint32_t, WorkModeManager::Transition> makeTransitions(WorkModeManager& manager) {
    std::unordered_map<uint32_t, WorkModeManager::Transition> all;
    for (const Row& row : table()) {
        const std::vector<Step>* steps = &row.steps;
        all.emplace(key(row.from, row.to), [&manager, steps](unsigned char s, bool p, const Buffer::Ptr&) {
            return run(manager, *steps, s, p);
        });
    }
    return all;
}

void enableModeTask(WorkModeEnum mode, bool enable) {
    switch (mode) {
        case Mode::GROUP: {
            const GroupFrameSteps& steps = configuredGroupFrameSteps();
            singleton_TaskAutoFraming()->enabled(enable);
            if (enable) {
                LOG(WARNING) << "Set PipePartD frame_gap -> 1, PipeAutoFraming frame_gap -> 1";
                set_frame_gap_of_pipe("PipePartD", 1);
                set_frame_gap_of_pipe("PipeAutoFraming", 1);
            } else {
                LOG(WARNING) << "Set PipePartD frame_gap -> " << steps.partD
                             << ", PipeAutoFraming frame_gap -> " << steps.autoFraming;
                set_frame_gap_of_pipe("PipePartD", steps.partD);
                set_frame_gap_of_pipe("PipeAutoFraming", steps.autoFraming);
            }
            break;
        }
        case Mode::TRACKING:
            singleton_TaskFace()->enabled(enable);
            // Whether the tracking starts or ends, no preset region is tracked.
            GpcStatus::Instance()->idle.store(1);
            break;
        case Mode::HAND_TRACKING:
            singleton_TaskHandTracker()->enabled(enable);
            break;
        case Mode::WHITE_BOARD:
            singleton_TaskWhiteBoard()->enabled(enable);
            break;
        case Mode::NORMAL:
        case Mode::DESKTOP:
            break;
    }
}

void resetModeTask(WorkModeEnum mode, unsigned char sub_mode) {
    switch (mode) {
        case Mode::HAND_TRACKING:
            singleton_TaskHandTracker()->reset();
            break;
        case Mode::WHITE_BOARD:
            singleton_TaskWhiteBoard()->reset(sub_mode != 0);
            break;
        case Mode::GROUP:
            singleton_TaskAutoFraming()->trace_manager->clear();
            break;
        default:
            break;
    }
}

void postWorkAfterChange(WorkModeManager& manager) {
    singleton_TaskHandpose()->enabled(manager.get_mode() != Mode::HAND_TRACKING);
    // Tasks that work only in their mode look again now that it is set.
    notify_task_work();
}

}  // namespace

void install_work_mode_actions() {
    WorkModeManager::Actions actions;
    actions.transitions = makeTransitions;
    actions.enable_task = enableModeTask;
    actions.reset_task = resetModeTask;
    actions.post_work_after_change = postWorkAfterChange;
    actions.zoom_reference = [](int scale) {
        singleton_TaskController()->zoom_controllers[0]->set_scale_ref(scale);
    };
    WorkModeManager::set_actions(std::move(actions));
}
