#include "Tasks/TaskClassDetector.h"

#include <glog/logging.h>

#include "Modules/Module.h"
#include "Networks/DetectorRoisHistory.h"
#include "kelo_util/FrameResources.h"

namespace {

constexpr uint64_t kSmallImage = 4;
constexpr uint64_t kClassRois = 8;
// Names the conversions' call sites in their fatal texts.
const char* const kImageDesc = "TaskClassDetector.cpp:19:run_once";
const char* const kRoisDesc = "TaskClassDetector.cpp:20:run_once";

}  // namespace

TaskClassDetector::TaskClassDetector() : TaskBase(kType) {}

TaskClassDetector::~TaskClassDetector() = default;

std::shared_ptr<TaskClassDetector> TaskClassDetector::produce() {
    static const std::shared_ptr<TaskClassDetector> instance(new TaskClassDetector());  // private constructor
    return instance;
}

void TaskClassDetector::run_once(const TaskDependency& depend) {
    // Spelled so that the fatal text reads as the operators know it.
    CHECK(not depend.id8resVec.empty()) << "";
    const CombFidMapResBaseRW& entry = depend.id8resVec[0];
    if (entry.fid < 0) return;
    // The module is taken on the first pass rather than at construction, so
    // that the task set can be built where no network is configured.
    std::call_once(moduleOnce_, [this] { module_ = produce_class_detector_module(); });
    std::shared_ptr<ImageBase> image;
    {
        const auto resource = convert<ResourceImage>(entry.mapIn.at(kSmallImage), kImageDesc);
        image = resource->image();
    }
    const auto out = convert<DetectorClassRois>(entry.mapOut.at(kClassRois), kRoisDesc);
    const DetectorResult rois = image->width() < image->height()
                                    ? module_->networkVert->run_once(image, depend.roi)
                                    : module_->network->run_once(image, depend.roi);
    DetectorRoisHistory::Instance()->append(entry.fid, DetectorRoisHistory::kClassDetectorRois, rois);
    out->put(rois);
}

std::shared_ptr<TaskClassDetector> singleton_TaskClassDetector() {
    return TaskClassDetector::produce();
}
