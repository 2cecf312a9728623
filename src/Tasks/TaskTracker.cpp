#include "Tasks/TaskTracker.h"

#include <glog/logging.h>

#include <string>

#include "Modules/ModuleTrackerV0.h"
#include "Tasks/TargetRoiUpdater.h"
#include "UserInfo/TargetGroup.h"
#include "kelo_core/LogLimit.h"
#include "kelo_util/FrameResources.h"

namespace {

constexpr uint64_t kLargeImage = 2;
constexpr uint64_t kTrackerRois = 32;
// The tracked box's kind in the published tracker result.
constexpr uint64_t kTrackedKind = 1;
// The smallest search box, in pixels of the large image.
constexpr float kMinSearchPixels = 24;
// Names a conversion's call site in its fatal text.
std::string site(int line) {
    return "TaskTracker.cpp:" + std::to_string(line) + ":run_once";
}

CombFidMapResBaseRW fromFrameStore(uint64_t in, const FramePredicate& predicate) {
    return singleton_FrameResourceStore()->fetch_byunion(in, 0, predicate, 0);
}

}  // namespace

TaskTracker::TaskTracker() : TaskTracker(fromFrameStore) {}

TaskTracker::TaskTracker(FrameSource source) : TaskBase(kType), previousFrame_(std::move(source)) {}

TaskTracker::~TaskTracker() = default;

std::shared_ptr<TaskTracker> TaskTracker::produce() {
    static const std::shared_ptr<TaskTracker> instance(new TaskTracker());  // private constructor
    return instance;
}

void TaskTracker::run_once(const TaskDependency& depend) {
    if (!is_enabled()) return;
    const TargetSnapshot targets = singleton_TargetGroup()->fetch_property(targetupdater::kTracker, false);
    if (targets.empty()) return;
    // One target is followed. More is a selection fault elsewhere; the
    // service keeps following the oldest rather than ending.
    if (targets.size() > 1) LOG_LIMITED_N(ERROR, 1) << "Check failed: mapObjId2Prop.size() <= 1 ";
    // A fetched property is this reader's own copy.
    TargetProperty prop = targets.begin()->second;
    if (!prop.bodyRoi->real || !prop.alive->alive) return;

    // Spelled so that the fatal text reads as the operators know it.
    CHECK(not depend.id8resVec.empty()) << "";
    const CombFidMapResBaseRW& entry = depend.id8resVec[0];
    const int64_t currId = entry.fid;
    if (currId < 0) return;

    // A correction stays pending until a frame was tracked from it, unless
    // a newer one replaces it first.
    BoundBox<float> correction;
    uint64_t correctionSeq = 0;
    const bool corrected = TargetRoiUpdater::Instance()->peek_roi(correction, correctionSeq);
    if (corrected) prop.bodyRoi->roi = correction;

    std::shared_ptr<ImageBase> image;
    {
        const auto resource = convert<ResourceImage>(entry.mapIn.at(kLargeImage), site(__LINE__));
        image = resource->image();
    }
    const auto out = convert<TrackerRois>(entry.mapOut.at(kTrackerRois), site(__LINE__));

    BoundBox<float> search = prop.bodyRoi->roi;
    search.reserve(kMinSearchPixels, kMinSearchPixels, static_cast<float>(image->width()),
                   static_cast<float>(image->height()));

    const CombFidMapResBaseRW previous =
        previousFrame_(kLargeImage, [currId](int64_t fid) { return fid < currId; });
    // The camera may drop frames or a pipeline fall behind: these repeat
    // with every frame while it lasts.
    if (previous.fid < 0) {
        LOG_LIMITED(ERROR) << "tracker找不到上一帧的特征";
        return;
    }
    // The predicate excludes the current frame: the store broke its contract.
    if (previous.fid == currId) LOG(FATAL) << "Check failed: combined.frameId != currId ";
    if (previous.fid > currId) {
        LOG_LIMITED(ERROR) << "可能出现多线程抢占,需要重新设计并避免!!!";
        return;
    }
    if (currId - previous.fid != 1) {
        LOG_LIMITED(ERROR) << "tracker的前后两帧差距太大: " << (currId - previous.fid)
                           << ", 需要调整并避免!!!";
        return;
    }
    std::shared_ptr<ImageBase> previousImage;
    {
        const auto resource = convert<ResourceImage>(previous.mapIn.at(kLargeImage), site(__LINE__));
        previousImage = resource->image();
    }

    // Taken on the first tracked frame rather than at construction, so that
    // the task set can be built where no network is configured.
    std::call_once(moduleOnce_, [this] { module_ = std::make_shared<ModuleTrackerV0>(); });
    const ScoredBBox<float> tracked = module_->cst_human_tracking(previousImage, image, search);
    if (corrected) TargetRoiUpdater::Instance()->consume(correctionSeq);

    prop.bodyRoi->roi = tracked.box;
    singleton_TargetGroup()->update_BodyRoi(prop);
    out->trackerBox.valid = true;
    out->trackerBox.kind = kTrackedKind;
    out->trackerBox.box = tracked.box;
    out->trackerBox.score = tracked.score;
}

std::shared_ptr<TaskTracker> singleton_TaskTracker() {
    return TaskTracker::produce();
}
