/*
 * Steers the gimbal and zoom after the one followed target. Each pass first applies any pending
 * reset and reads the controller options and the target group. It then either tries to re-find a
 * lost target, or computes this frame's control error and passes it through the gain filter, the
 * target monitor, the gimbal and the zoom. Error calculators and filters come in pairs, one per
 * orientation. reset() may run on any thread; it only raises a flag for the heavy part, which
 * apply_reset() does on the task's own thread.
 */
#include "Tasks/TaskController.h"

#include <glog/logging.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "Device/AIStatus.h"
#include "Device/Camera.h"
#include "Mix/MixImpl.h"
#include "Mix/commif.h"
#include "Modules/ModuleComposition.h"
#include "Networks/DetectorRoisHistory.h"
#include "Select/TargetSelection.h"
#include "Settings/AiOptions.h"
#include "TaskFunc/GimbalController.h"
#include "TaskFunc/HybridController.h"
#include "TaskFunc/TargetTraceManager.h"
#include "Tasks/TaskAutoFraming.h"
#include "UserInfo/TargetGroup.h"
#include "UserInfo/TargetMonitor.h"
#include "kelo_core/LogLimit.h"
#include "kelo_util/NetworkStore.h"

namespace {

constexpr uint64_t kHumanType = 1;
constexpr uint64_t kFaceType = 0x400;
constexpr uint64_t kHeadType = 0x800;
constexpr uint64_t kLargeImage = 2;
constexpr uint64_t kSmallImage = 4;
constexpr int32_t kRegionControlMode = 1;
constexpr int kHumanItem = 0;

// Box selections use the got_controller item; other targets use the human or animal item according
// to their class.
const AiControllerItemData& itemOf(const AiControllerOptionData& s, const TargetProperty& prop) {
    if (prop.bodyRoi->selectType == BBOX) return s.got_controller;
    return prop.bodyRoi->cstType == HUMAN ? s.human_controller : s.animal_controller;
}

// A target picked by point on a human detection; only these take the composition path in follow().
bool isDetectedPerson(const TargetProperty& prop) {
    return prop.bodyRoi->selectType == POINT && prop.bodyRoi->cstType == HUMAN;
}

// Both helpers go through the status lock because the refound flag is read and written from
// several threads.
void setEnableRefound(bool on) {
    AIStatus* status = AIStatus::Instance();
    std::lock_guard<std::recursive_mutex> lock(status->status_mutex);
    status->status.enable_refound = on ? 1 : 0;
}

bool refoundEnabled() {
    AIStatus* status = AIStatus::Instance();
    std::lock_guard<std::recursive_mutex> lock(status->status_mutex);
    return status->status.enable_refound != 0;
}

std::shared_ptr<ImageBase> imageOf(const FrameResourceMap& in, uint64_t id) {
    return convert<ResourceImage>(in.at(id),
                                  std::string(__FILE__) + ":" + std::to_string(__LINE__) + ":run_once")
        ->image();
}

}  // namespace

// Each pair holds one calculator or filter per orientation, and follow() picks the member with
// orientation(landscape).
TaskController::TaskController()
    : TaskBase(kType),
      zoom_controllers{std::make_shared<ZoomController>(ZoomController::HUMAN),
                       std::make_shared<ZoomController>(ZoomController::ANIMAL),
                       std::make_shared<ZoomController>(ZoomController::GOT)},
      comCalc_{std::make_shared<ComControllerErrorCalc>(true),
               std::make_shared<ComControllerErrorCalc>(false)},
      boxCalc_{std::make_shared<BoxControllerErrorCalc>(true),
               std::make_shared<BoxControllerErrorCalc>(false)},
      gainFilter_{std::make_shared<ControllerGainAndFilter>(true),
                  std::make_shared<ControllerGainAndFilter>(false)},
      partTracker_(std::make_shared<PartTracker>()) {
    LOG(WARNING) << "Task Controller finished.";
}

TaskController::~TaskController() = default;

std::shared_ptr<TaskController> TaskController::produce() {
    // The lambda makes sure the task switch is registered exactly once, together with the first
    // construction.
    static const std::shared_ptr<TaskController> instance = [] {
        LOG(WARNING) << "Task Controller ctor.";
        std::shared_ptr<TaskController> made(new TaskController());  // private constructor
        // The controllers and the selection below switch the task through this.
        TaskController* task = made.get();
        // Gives other modules the task's enable query, switch and reset as callables.
        set_controller_task_switch({[task] { return task->is_enabled(); },
                                    [task](bool on) { task->enabled(on); }, [task] { task->reset(); }});
        return made;
    }();
    return instance;
}

std::shared_ptr<TaskController> singleton_TaskController() {
    return TaskController::produce();
}

void TaskController::reset() {
    // Both are safe from any thread (the units lock themselves, the flags
    // are atomics), and callers expect them done when reset returns.
    const auto adapter = singleton_GainAdapter();
    adapter->x->reset();
    adapter->y->reset();
    // Zooming stops at once here instead of waiting for the next pass.
    for (const auto& zoom : zoom_controllers) zoom->running.store(false);
    // The remaining work waits for run_once because the calculators, filters and part tracker are
    // touched only on the task thread.
    resetRequested_.store(true);
}

void TaskController::apply_reset() {
    for (const auto& c : comCalc_) c->reset();
    for (const auto& c : boxCalc_) c->last_scale = 0;
    for (const auto& g : gainFilter_) g->reset();
    // A step of the pass before the reset may have touched them again.
    const auto adapter = singleton_GainAdapter();
    adapter->x->reset();
    adapter->y->reset();
    for (const auto& zoom : zoom_controllers) zoom->running.store(false);
    // A new part tracker drops everything tracked before the reset.
    partTracker_ = std::make_shared<PartTracker>();
}

BoundBox<float> TaskController::view_box(float dratio, int32_t part_mode) {
    // In the part modes the whole frame is the view.
    if (part_mode != 0) return BoundBox<float>(0, 0, 1, 1);
    // Written so that a ratio that is not a number takes 1.
    const float r = dratio > 1.0f ? std::min(dratio, 4.0f) : 1.0f;
    BoundBox<float> box;
    box.reset({0.5f, 0.5f, 1.0f / r, 1.0f / r}, false, true);
    return box;
}

void TaskController::run_once(const TaskDependency& depend) {
    // exchange clears the flag in the same step that reads it, so a reset raised during this pass
    // is applied on the next pass rather than lost.
    if (resetRequested_.exchange(false)) apply_reset();

    const AiControllerOptionData settings = AiOptions::Instance().controller_option->get();
    // Unlike a disabled task, a disabled option stops everything, including the filter updates.
    if (!settings.enable) {
        LOG(WARNING) << "Controller is disabled, skipped.";
        return;
    }
    const TargetSnapshot targets = singleton_TargetGroup()->fetch_property(targetupdater::kController, false);
    if (targets.empty()) return;
    // Several targets come from taps that add rather than replace: not
    // worth ending the service for. The oldest one is followed.
    if (targets.size() > 1) LOG_LIMITED_N(ERROR, 1) << "Check failed: mapObjId2Prop.size() <= 1 ";
    TargetProperty prop = targets.begin()->second;

    // A target marked lost is only a candidate for re-finding, and no control runs for it.
    if (!prop.alive->alive) {
        refind(prop, settings);
        return;
    }
    // A body box not marked real produces no control on this pass.
    if (!prop.bodyRoi->real) return;
    CHECK(not depend.id8resVec.empty()) << "";
    if (depend.id8resVec.front().fid < 0) {
        LOG(ERROR) << "frame id invalid.";
        return;
    }
    // The global status switch gates control separately from the task's own flag.
    if (!AIStatus::Instance()->is_enabled()) {
        LOG(ERROR) << "vorda disabled.";
        return;
    }
    follow(depend, prop);
}

void TaskController::follow(const TaskDependency& depend, TargetProperty& prop) {
    const CombFidMapResBaseRW& frame = depend.id8resVec.front();
    const std::shared_ptr<ImageBase> large = imageOf(frame.mapIn, kLargeImage);
    const std::shared_ptr<ImageBase> small = imageOf(frame.mapIn, kSmallImage);
    // A square frame counts as landscape.
    const bool landscape = !(large->width() < large->height());
    const size_t o = orientation(landscape);
    const AiControllerOptionData settings = AiOptions::Instance().controller_option->get();
    const AiControllerItemData& human = settings.human_controller;
    // The view box follows the human item's part mode whatever kind the target is.
    const BoundBox<float> view = view_box(Camera::Instance()->get_zoomStatus().dratio, human.part_mode);
    const bool person = isDetectedPerson(prop);
    const bool regionMode = settings.control_mode == kRegionControlMode;
    const BoundBox<float> body = prop.bodyRoi->roi;

    CtrlOutput out;
    if (person) {
        // The composition module is created on the first person target and then kept.
        if (!composition_) composition_ = std::make_shared<ModuleComposition>();
        ComCtrlInput in;
        in.pLargeImage = large;
        in.pSmallImage = small;
        in.view_box = view;
        in.target_box = body;
        in.frame_id = frame.fid;
        // The detector runs beside this pipeline: its newest result from an
        // earlier frame, which is there whichever of the two got ahead.
        const DetectorResult latest = DetectorRoisHistory::Instance()
                                          ->get_before(DetectorRoisHistory::kClassDetectorRois, frame.fid)
                                          .result;
        in.detections = {latest.begin(), latest.end()};
        in.composition = composition_;
        in.offset_x = human.offset_x;
        in.offset_y = human.offset_y;
        in.y_trim_mode = human.y_trim_mode;
        in.control_mode = settings.control_mode;
        in.part_mode = human.part_mode;
        in.landscape = landscape;
        in.use_limits = regionMode;
        // The limits are filled in only in region mode; otherwise the input's defaults stand.
        if (regionMode) {
            in.pan_limit_min = human.pan_limit_min;
            in.pan_limit_max = human.pan_limit_max;
            in.pitch_limit_min = human.pitch_limit_min;
            in.pitch_limit_max = human.pitch_limit_max;
        }
        out = comCalc_[o]->run(in, false);
    } else {
        const AiControllerItemData& item = itemOf(settings, prop);
        BoxCtrlInput in;
        in.offset_mode = 0;
        in.target_box = body;
        in.view_box = view;
        in.offset_x = item.offset_x;
        in.offset_y = item.offset_y;
        in.control_mode = settings.control_mode;
        in.landscape = landscape;
        in.use_limits = regionMode;
        // Here the limits are always filled in; use_limits decides whether they apply.
        in.pan_limit_min = item.pan_limit_min;
        in.pan_limit_max = item.pan_limit_max;
        in.pitch_limit_min = item.pitch_limit_min;
        in.pitch_limit_max = item.pitch_limit_max;
        out = boxCalc_[o]->run(in);
    }
    gainFilter_[o]->run(out);

    // A disabled task keeps its filters in step with the subject, so that
    // it drives smoothly once it is enabled again.
    if (!is_enabled()) return;

    // Only person targets feed the monitor, and each check counts only while it is switched on.
    if (person && prop.bodyRoi->real) {
        const TargetMonitor::Ptr monitor = singleton_TargetMonitor(landscape);
        // A pass counts as a hit when the calculator produced a valid error.
        if (monitor->scoreResponse->enabled.load()) monitor->scoreResponse->update(out.valid != 0);
        if (monitor->aspectRatio->enabled.load()) {
            // Height over width: a box 0.2 wide and 0.5 tall gives 2.5, which counts only if it
            // lies strictly between the monitor's bounds.
            const float r = body.height() / body.width();
            monitor->aspectRatio->update(monitor->aspectRatio->minVal < r &&
                                         r < monitor->aspectRatio->maxVal);
        }
        // A pass counts only if no pan or pitch limit was reached.
        if (monitor->regionLimit->enabled.load()) monitor->regionLimit->update(out.limit_reached == 0);
        // Once the monitor gives up, the target is dropped before the gimbal moves on this frame.
        if (!monitor->isAlive()) {
            lose(prop, settings, landscape);
            return;
        }
    }

    GimbalController::Instance()->run(out, depend.frameTimeUs);

    // The error came from the preset region the subject stands in: the
    // region sets the zoom.
    if (out.region_error) return;
    if (human.part_mode != 0) {
        LOG_LIMITED(ERROR) << "vexa5 solo does not support part tracking mode. please check.";
        return;
    }
    if (person && human.auto_zoom_enable) {
        const auto& zoom = zoom_controllers[ZoomController::HUMAN];
        // An invalid scale stops the zoom instead of keeping its last speed, and the log gives the
        // confirmed head and face trace counts.
        if (out.scale_valid) {
            zoom->run(out.scale);
        } else {
            zoom->stop();
            const auto traces = singleton_TaskAutoFraming()->trace_manager;
            LOG_LIMITED(ERROR) << "scale invalid, skipped auto-zooming. auto-framing found head trace = "
                               << traces->get_traces(kHeadType, true).size()
                               << ", face trace = " << traces->get_traces(kFaceType, true).size();
        }
    }
}

void TaskController::lose(TargetProperty& prop, const AiControllerOptionData& settings, bool landscape) {
    LOG(WARNING) << "Target Lost.";
    // The target is marked lost here and published to other modules; the next passes go to
    // refind().
    prop.alive->alive = false;
    commif::update_alive(prop);
    GpcStatus::Instance()->idle.store(1);
    // Outside region mode, the selection decides what comes next. In region mode, the monitor is
    // reset and a region-limit preset move is triggered with the stored view move and tolerance.
    if (settings.control_mode != kRegionControlMode) {
        commif::selection::action_after_target_lost();
    } else {
        singleton_TargetMonitor(landscape)->reset();
        // No re-finding while the gimbal travels: faces seen on the way
        // belong to the view being left.
        AiOptions::Instance().controller_option->trigger_region_limit_preset(
            [] { setEnableRefound(false); },
            [](bool /*reached*/) {
                // After the move, the traces are cleared so faces seen on the way are not used,
                // and re-finding is allowed again whether or not the preset was reached.
                singleton_TaskAutoFraming()->trace_manager->clear();
                setEnableRefound(true);
            },
            stored_view_move(), stored_view_tolerance(), kStoredViewMoveTimeoutMs, kHumanItem, true);
    }
    Camera::Instance()->stopZoom(true);
}

void TaskController::refind(const TargetProperty& prop, const AiControllerOptionData& settings) {
    // Re-finding needs a real box, the refound flag, region mode and auto-selection switched on in
    // the target's item.
    if (!prop.bodyRoi->real || !refoundEnabled() || settings.control_mode != kRegionControlMode ||
        !itemOf(settings, prop).auto_selection) {
        return;
    }
    struct Candidate {
        std::shared_ptr<TargetTrace> trace;
        size_t length;
    };
    std::vector<Candidate> candidates;
    for (const auto& trace : singleton_TaskAutoFraming()->trace_manager->get_traces(kFaceType, true)) {
        const size_t length = trace->frames_copy().size();
        // A trace without args has no minimum, so any length qualifies.
        const int32_t least = trace->args ? trace->args->MinFrames_Required : 0;
        // With MinFrames_Required 5, a trace of 4 frames is skipped and one of 5 is kept.
        if (static_cast<int64_t>(length) >= least) candidates.push_back({trace, length});
    }
    if (candidates.empty()) return;
    // The longest trace is the face seen most steadily.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.length > b.length; });
    const BoundBox<float> face = candidates.front().trace->latest_box();
    std::vector<BoundBox<float>> bodies;
    // The class detector's human detections are the bodies the face is matched against.
    for (const auto& d : fetch_classRois(kHumanType)) bodies.push_back(d.box);
    const auto [index, distance] = best_match_bodyroi_by_face(face, bodies);
    (void)distance;
    // A negative index means no body matched the face.
    if (index < 0) {
        LOG(WARNING) << "cannot find a body roi to match the face box, refound failed.";
        return;
    }
    // The matched body becomes the new target as a point-selected human, which sends the next
    // passes of follow() down the composition path.
    singleton_TargetGroup()->store_roi(bodies[index], true, POINT, HUMAN, "");
    commif::selection::action_after_target_change(true);
    LOG(WARNING) << "Refound in Region-Limit Mode by Auto-Selection.";
}
