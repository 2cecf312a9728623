#include "Tasks/TaskHandpose.h"

#include <glog/logging.h>

#include "Device/Gimbal.h"
#include "Modules/Module.h"
#include "Modules/ModuleHandpose.h"
#include "Settings/AiOptions.h"
#include "TaskFunc/TargetTraceManager.h"
#include "Tasks/HandposeActionManager.h"
#include "kelo_util/FrameResources.h"

namespace {

constexpr uint64_t kLargeImage = 2;
constexpr uint64_t kPartRois = 16;
// Names the conversions' call sites in their fatal texts.
const char* const kImageDesc = "TaskHandpose.cpp:65:run_once";
const char* const kRoisDesc = "TaskHandpose.cpp:66:run_once";

// The hands and faces of a part-detector result (empty lists for what it lacks).
DetectorResult hands_and_faces(const DetectorResult& rois) {
    DetectorResult out{{TaskHandpose::kHands, {}}, {TaskHandpose::kFaces, {}}};
    for (const uint64_t type : {TaskHandpose::kHands, TaskHandpose::kFaces}) {
        const auto it = rois.find(type);
        if (it != rois.end()) out[type] = it->second;
    }
    return out;
}

}  // namespace

TaskHandpose::TaskHandpose()
    : TaskBase(kType),
      trace_manager(std::make_shared<TargetTraceManager>(singleton_HandTraceArgs())),
      engine(HandposeActionManager::create()) {}

TaskHandpose::~TaskHandpose() = default;

std::shared_ptr<TaskHandpose> TaskHandpose::produce() {
    static const std::shared_ptr<TaskHandpose> instance(new TaskHandpose());  // private constructor
    return instance;
}

std::shared_ptr<TaskHandpose> singleton_TaskHandpose() {
    return TaskHandpose::produce();
}

std::shared_ptr<ModuleHandpose> TaskHandpose::module() {
    std::call_once(moduleOnce_, [this] { module_ = produce_handpose_module(); });
    return module_;
}

void TaskHandpose::run_once(const TaskDependency& depend) {
    if (!is_enabled()) {
        // Switched off by a work-mode change, which sets the frame steps and
        // task flags itself; a dynamic mode must not outlive it.
        engine->drop_dynamic_mode();
        dynamicDropped_.store(true);
        return;
    }
    dynamicDropped_.store(false);
    // Spelled so that the fatal text reads as the operators know it.
    CHECK(not depend.id8resVec.empty()) << "";
    const CombFidMapResBaseRW& entry = depend.id8resVec[0];
    if (entry.fid < 0) return;
    const auto image = convert<ResourceImage>(entry.mapIn.at(kLargeImage), kImageDesc)->image();
    const auto rois = convert<DetectorPartRois>(entry.mapIn.at(kPartRois), kRoisDesc);
    const DetectorResult detections = hands_and_faces(rois->get());

    const bool enable = AiOptions::Instance().handpose_option->get().enable;
    const bool noGesture = enable && Gimbal::Instance()->get_status().baseStatus == kBaseStatusNoGesture;
    if (!enable || noGesture) {
        // Following would stay off, and the steps at 1, were the mode kept.
        if (engine->dynamic_mode.load()) engine->execute_or_exit_dynamic_handpose(false);
        engine->notify_handpose(true);
        return;
    }
    trace_manager->update(image, detections,
                          engine->dynamic_mode.load() ? singleton_TargetTraceArgs() : nullptr,
                          depend.frameTimeUs);
    engine->update(image, module(), trace_manager->get_traces(kHands, true),
                   trace_manager->get_traces(kFaces, true));
}

std::vector<HandposeTrace::FrameStatus> TaskHandpose::run_once_alone(
    const std::shared_ptr<ImageBase>& image) {
    static const std::shared_ptr<ModulePartDetector> parts = produce_part_detector_module();
    const DetectorResult detections = hands_and_faces(parts->network->run_once(image, {0, 0, 1, 1}));
    trace_manager->update(image, detections, nullptr);
    engine->update(image, module(), trace_manager->get_traces(kHands, true),
                   trace_manager->get_traces(kFaces, true));
    return engine->get_frame_status();
}
