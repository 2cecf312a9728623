#include "Tasks/TaskReID.h"

#include <glog/logging.h>

#include "Modules/ModuleReID.h"
#include "Tasks/CallbackReId.h"
#include "kelo_util/FrameResources.h"

namespace {

constexpr uint64_t kSmallImage = 4;
constexpr uint64_t kClassRois = 8;
constexpr uint64_t kHumans = 1;
// Names the conversions' call sites in their fatal texts.
const char* const kImageDesc = "TaskReID.cpp:49:run_once";
const char* const kRoisDesc = "TaskReID.cpp:50:run_once";

// A resource of the frame: from the frame's committed inputs, or, when an
// earlier task of the same pipeline writes it in this pass (the bundled
// pipelines run the detector before this task), from the pass's outputs.
// Neither: the standard out-of-range error of the lookup.
const std::shared_ptr<ResourceBase>& resourceOf(const CombFidMapResBaseRW& entry, uint64_t id) {
    const auto in = entry.mapIn.find(id);
    if (in != entry.mapIn.end()) return in->second;
    return entry.mapOut.at(id);
}

}  // namespace

TaskReID::TaskReID() : TaskBase(kType) {}

TaskReID::~TaskReID() {
    module_.reset();
}

std::shared_ptr<TaskReID> TaskReID::produce() {
    static const std::shared_ptr<TaskReID> instance(new TaskReID());  // private constructor
    return instance;
}

void TaskReID::run_once(const TaskDependency& depend) {
    if (!is_enabled()) return;
    // Spelled so that the fatal text reads as the operators know it.
    CHECK(not depend.id8resVec.empty()) << "";
    const CombFidMapResBaseRW& entry = depend.id8resVec[0];
    if (entry.fid < 0) return;
    std::call_once(moduleOnce_, [this] { module_ = produce_reid_module(); });
    const std::shared_ptr<ImageBase> image =
        convert<ResourceImage>(entry.mapIn.at(kSmallImage), kImageDesc)->image();
    const auto rois = convert<DetectorClassRois>(resourceOf(entry, kClassRois), kRoisDesc);
    std::vector<BoundBox<float>> humans;
    const auto it = rois->get().find(kHumans);
    if (it != rois->get().end()) {
        humans.reserve(it->second.size());
        for (const ScoredBBox<float>& s : it->second) humans.push_back(s.box);
    }
    singleton_CallbackReId()->run(humans, image, module_);
}

std::shared_ptr<TaskReID> singleton_TaskReID() {
    return TaskReID::produce();
}
