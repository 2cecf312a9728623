/*
 * Runs task 5's pass: each frame's large image and part detections update the shared trace manager
 * first. Only then, if the task is enabled and the work mode is GROUP, are the confirmed head
 * traces and the group control arguments passed to the controller. The task object is made on the
 * first produce() and shared by every caller.
 */
#include "Tasks/TaskAutoFraming.h"

#include <glog/logging.h>

#include <string>
#include <unordered_set>

#include "Device/WorkModeManager.h"
#include "kelo_util/FrameResources.h"

namespace {

constexpr uint64_t kLargeImage = 2;
constexpr uint64_t kPartRois = 16;
constexpr uint64_t kFaceType = 0x400;
constexpr uint64_t kHeadType = 0x800;
constexpr uint64_t kHandType = 0x1000;

// Builds the call-site text that convert carries, e.g. site(160) gives
// "TaskAutoFraming.cpp:160:run_once".
std::string site(int line) {
    return std::string("TaskAutoFraming.cpp:") + std::to_string(line) + ":run_once";
}

}  // namespace

TaskAutoFraming::~TaskAutoFraming() = default;

std::shared_ptr<TaskAutoFraming> TaskAutoFraming::produce() {
    static const std::shared_ptr<TaskAutoFraming> instance(new TaskAutoFraming());  // private constructor
    return instance;
}

std::shared_ptr<TaskAutoFraming> singleton_TaskAutoFraming() {
    return TaskAutoFraming::produce();
}

bool TaskAutoFraming::is_interest_type(const uint64_t& type) const {
    // Built once on first call; the head type 0x800 is not in the set.
    static const std::unordered_set<uint64_t> interest = {kFaceType, kHandType};
    return interest.count(type) > 0;
}

void TaskAutoFraming::run_once(const TaskDependency& depend) {
    // Spelled so that the fatal text reads as the operators know it.
    CHECK(not depend.id8resVec.empty()) << "";
    const CombFidMapResBaseRW& entry = depend.id8resVec[0];
    // A negative frame id marks an entry without a frame, so the traces are left untouched.
    if (entry.fid < 0) return;
    const auto& imageResource = entry.mapIn.at(kLargeImage);
    const auto& partResource = entry.mapIn.at(kPartRois);
    const ImageBase::Ptr image = convert<ResourceImage>(imageResource, site(__LINE__))->image();
    const auto part = convert<DetectorPartRois>(partResource, site(__LINE__));

    trace_manager->update_frame(entry.fid, depend.frameTimeUs, image, part->get());

    if (!is_enabled()) return;
    if (WorkModeManager::Instance()->get_mode() != WorkModeEnum::GROUP) return;
    const auto heads = trace_manager->get_traces(kHeadType, true);
    // Dereferencing into a const object copies the arguments, so the controller works from one
    // fixed set for the whole call.
    const AutoFramingControlArgs args = *singleton_AutoFramingGroupControlArgs();
    // The controller sends its window to the camera itself; an empty list
    // frames the whole view.
    controller->tracking(heads, control_param, args);
}
