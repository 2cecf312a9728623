#include "Tasks/TaskFace.h"

#include <glog/logging.h>

#include "Modules/ModuleFaceAlign.h"
#include "Modules/ModuleFaceRecognition.h"
#include "Networks/DetectorRoisHistory.h"
#include "Tasks/CallbackFace.h"
#include "kelo_util/FrameResources.h"

namespace {

constexpr uint64_t kLargeImage = 2;
constexpr uint64_t kPartRois = 16;
constexpr uint64_t kMarkedFaces = 64;
constexpr uint64_t kBodies = 1;
constexpr uint64_t kFaces = 1024;
// Names the conversions' call sites in their fatal texts.
const char* const kImageDesc = "TaskFace.cpp:63:run_once";
const char* const kPartDesc = "TaskFace.cpp:64:run_once";
const char* const kFacesDesc = "TaskFace.cpp:65:run_once";

std::vector<ScoredBBox<float>> typeOf(const DetectorResult& rois, uint64_t type) {
    const auto it = rois.find(type);
    return it == rois.end() ? std::vector<ScoredBBox<float>>{} : it->second;
}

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

TaskFace::TaskFace() : TaskBase(kType) {}

TaskFace::~TaskFace() {
    recognition_.reset();
    align_.reset();
}

std::shared_ptr<TaskFace> TaskFace::produce() {
    static const std::shared_ptr<TaskFace> instance(new TaskFace());  // private constructor
    return instance;
}

void TaskFace::run_once(const TaskDependency& depend) {
    if (!is_enabled()) return;
    // Spelled so that the fatal text reads as the operators know it.
    CHECK(not depend.id8resVec.empty()) << "";
    const CombFidMapResBaseRW& entry = depend.id8resVec[0];
    if (entry.fid < 0) return;
    std::call_once(modulesOnce_, [this] {
        align_ = produce_face_align_module();
        recognition_ = produce_face_recognition_module();
    });
    const std::shared_ptr<ImageBase> image =
        convert<ResourceImage>(entry.mapIn.at(kLargeImage), kImageDesc)->image();
    const auto part = convert<DetectorPartRois>(resourceOf(entry, kPartRois), kPartDesc);
    const auto out = convert<MarkedFaceRois>(entry.mapOut.at(kMarkedFaces), kFacesDesc);

    DetectorResult rois;
    // The class detector runs in another pipeline: its newest result from an
    // earlier frame, which is there whichever of the two got ahead.
    rois[kBodies] = typeOf(DetectorRoisHistory::Instance()
                               ->get_before(DetectorRoisHistory::kClassDetectorRois, entry.fid)
                               .result,
                           kBodies);
    rois[kFaces] = typeOf(part->get(), kFaces);
    out->faces = singleton_CallbackFace()->run(rois, image, align_, recognition_);
}

std::shared_ptr<TaskFace> singleton_TaskFace() {
    return TaskFace::produce();
}
