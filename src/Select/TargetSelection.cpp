/*
 * Chooses the target to follow from the current detections and stores it in the target group, then
 * handles what follows a change or loss of target. Point, tap, box and gesture selections match a
 * normalised point or box against the current targets (fetch_targetprop) or detections
 * (fetch_classRois). The largest and centre selections rank detections with an ordering and value
 * pair. Tap and gesture selections raise a selection status while they run.
 * action_after_target_change is run by the largest and centre selections on success, and resets
 * the controller task, gimbal soft start, occlusion state and scale tracker.
 */
#include "Select/TargetSelection.h"

#include <glog/logging.h>

#include <cfloat>
#include <cmath>
#include <vector>

#include "Device/Gimbal.h"
#include "Mix/MixImpl.h"
#include "Mix/SelectStatus.h"
#include "Mix/commif.h"
#include "Settings/AiOptions.h"
#include "TaskFunc/ControllerFunc.h"
#include "TaskFunc/CropController.h"
#include "TaskFunc/GimbalController.h"
#include "UserInfo/TargetGroup.h"
#include "UserInfo/TargetMonitor.h"
#include "kelo_util/EnumStore.h"

namespace commif {
namespace selection {

namespace {

// The detector type bit of human detections, searched by the tap and gesture selections.
constexpr uint64_t kHuman = 1;
// The controller option's control mode that frames by preset regions.
constexpr int32_t kRegionControlMode = 1;
// The soft start after a change of target, seconds.
constexpr float kTargetChangeSoftStartS = 1.0f;
// The tilt back after a loss: pitch speed in degrees per second; 1000 lies
// outside every accepted range and leaves that axis alone.
constexpr float kLostPitchSpeed = 20.0f;
constexpr float kAxisUnset = 1000.0f;

// Raises a selection status for the life of the guard, so that it is lowered
// on every way out, exceptions included.
class StatusGuard {
public:
    // The status is raised in the constructor and lowered in the destructor, so nothing between
    // them can leave it raised.
    explicit StatusGuard(datashared::SelectTarget_Mode mode) : mode_(mode) {
        singleton_SelectStatus()->set(mode_, true);
    }
    ~StatusGuard() { singleton_SelectStatus()->set(mode_, false); }
    // Copying is deleted because a copy's destructor would lower the status while the original
    // still holds it.
    StatusGuard(const StatusGuard&) = delete;
    StatusGuard& operator=(const StatusGuard&) = delete;

private:
    datashared::SelectTarget_Mode mode_;
};

// Both bounds are inclusive, so (1.0, 0.0) counts as in the picture and (1.01, 0.5) does not; a
// NaN fails every comparison and is rejected.
bool inPicture(float x, float y) {
    return x >= 0.0f && x <= 1.0f && y >= 0.0f && y <= 1.0f;
}

// The same test as inPicture, but a rejected tap point is logged; only the app tap operations use
// it.
bool tapInPicture(float x, float y) {
    if (inPicture(x, y)) return true;
    LOG(ERROR) << "userpick point: x = " << x << ", y = " << y;
    return false;
}

// Only these detector classes have a subject kind to store.
bool hasKind(uint64_t detType) {
    // Only the single bits 1, 2, 4 and 8 qualify, so a union such as 3 has no kind.
    return detType == 1 || detType == 2 || detType == 4 || detType == 8;
}

// The detections of the classes that have a subject kind.
MapCate2Rois kindedRois() {
    MapCate2Rois rois = fetch_classRois();
    // erase returns the following iterator, so the loop advances exactly once per entry whether or
    // not it erases.
    for (auto it = rois.begin(); it != rois.end();) it = hasKind(it->first) ? std::next(it) : rois.erase(it);
    return rois;
}

// Every target box gets the same score of 1.0, and idAt treats a match index into these boxes as a
// position in the snapshot.
std::vector<ScoredBBox<float>> targetBoxes(const TargetSnapshot& snapshot) {
    std::vector<ScoredBBox<float>> out;
    for (const BoundBox<float>& roi : select_roi(snapshot)) out.emplace_back(1.0f, roi);
    return out;
}

// The id of the target at the snapshot's `index`-th position.
uint32_t idAt(const TargetSnapshot& snapshot, int index) {
    // The index must be a valid position in the snapshot; std::next does no bounds check.
    return std::next(snapshot.begin(), index)->second.id;
}

void storeOne(const BoundBox<float>& box, uint64_t detType) {
    singleton_TargetGroup()->store_roi(box, true, POINT, getCstType(detType), "");
}

// Whether nothing seen should give way to a placeholder target.
bool regionAutoSelection() {
    // The controller option must be in region control mode and have automatic human selection
    // enabled for the fallback to apply.
    const auto& option = AiOptions::Instance().controller_option;
    if (option->get().control_mode != kRegionControlMode) return false;
    return option->get().human_controller.auto_selection;
}

bool largerFirst(const ScoredBBox<float>& a, const ScoredBBox<float>& b) {
    return a.box.area() > b.box.area();
}
float areaOf(const ScoredBBox<float>& a) {
    return a.box.area();
}
float centreDistance(const ScoredBBox<float>& a) {
    return std::hypot(a.box.cx() - 0.5f, a.box.cy() - 0.5f);
}
bool nearerFirst(const ScoredBBox<float>& a, const ScoredBBox<float>& b) {
    return centreDistance(a) < centreDistance(b);
}
float centreScore(const ScoredBBox<float>& a) {
    // The 1e-5 keeps the score finite for a box centred exactly at (0.5, 0.5): there it is 100000,
    // while a centre 0.5 away scores about 2.
    return 1.0f / (centreDistance(a) + 1e-5f);
}

// Picks the best detection of one class by `before` and `value`. With no detection, region mode
// with auto selection makes a non-alive human target instead. A null successLog, as select_center
// passes, logs nothing on success.
int selectByMethod(uint64_t detType, const RoiOrdering& before, const RoiValue& value, const char* successLog,
                   const char* failureLog) {
    const std::vector<ScoredBBox<float>> rois = fetch_classRois(detType);
    const auto [index, score] = best_match_roi_with_customized_method(rois, before, value);
    (void)score;
    if (index >= 0) {
        if (successLog) LOG(WARNING) << successLog << detType << " success.";
        storeOne(rois[index].box, detType);
        action_after_target_change(true);
        return kSelectOk;
    }
    if (regionAutoSelection()) {
        LOG(WARNING) << "generate a non-alive target due to region controller mode.";
        singleton_TargetGroup()->generate_non_alive_target(HUMAN);
        action_after_target_change(true);
        return kSelectOk;
    }
    LOG(WARNING) << failureLog;
    return kSelectFailed;
}

// Looks across every class with a kind; unlike selectByMethod it has no region fallback and logs
// nothing on failure.
int selectAcrossByMethod(const RoiOrdering& before, const RoiValue& value) {
    const MapCate2Rois rois = kindedRois();
    const auto [type, index, score] = best_match_roi_with_customized_method(rois, before, value);
    (void)score;
    if (index < 0) return kSelectFailed;
    storeOne(rois.at(type)[index].box, type);
    action_after_target_change(true);
    return kSelectOk;
}

// Steps common to the point selections: a point on a target deletes every
// target (true); otherwise every target is deleted and false returned.
bool pointOnTarget(float x, float y) {
    // The targets are cleared whether or not the point hit one, so every point selection goes on
    // with no targets left.
    const auto hit = best_match_roi_by_point({x, y}, targetBoxes(fetch_targetprop(0)));
    commif::clear();
    return hit.first >= 0;
}

}  // namespace

// On a miss the targets are already gone from pointOnTarget, so kSelectNoHit leaves none.
int select_by_point(float x, float y, uint64_t detType) {
    if (!inPicture(x, y)) return kSelectNoHit;
    if (pointOnTarget(x, y)) return kSelectOk;
    const std::vector<ScoredBBox<float>> rois = fetch_classRois(detType);
    const auto hit = best_match_roi_by_point({x, y}, rois);
    if (hit.first < 0) return kSelectNoHit;
    storeOne(rois[hit.first].box, detType);
    return kSelectOk;
}

int select_by_point(float x, float y) {
    if (!inPicture(x, y)) return kSelectNoHit;
    if (pointOnTarget(x, y)) return kSelectOk;
    const MapCate2Rois rois = kindedRois();
    const auto [type, index, score] = best_match_roi_by_point({x, y}, rois);
    (void)score;
    if (index < 0) return kSelectNoHit;
    storeOne(rois.at(type)[index].box, type);
    return kSelectOk;
}

int select_class_by_point(float x, float y, uint64_t detTypes) {
    if (!inPicture(x, y)) return kSelectNoHit;
    if (pointOnTarget(x, y)) return kSelectOk;
    // The union is split into single classes. Classes without a kind are skipped below, and a hit
    // only counts with a score above FLT_MIN, the smallest positive float.
    const std::vector<uint64_t> classes = singleton_EnumStore()->get("ROICATEGORY").resolve(detTypes);
    bool found = false;
    uint64_t bestType = 0;
    BoundBox<float> bestBox;
    float bestScore = FLT_MIN;
    for (const uint64_t type : classes) {
        if (!hasKind(type)) continue;
        const std::vector<ScoredBBox<float>> rois = fetch_classRois(type);
        const auto [index, score] = best_match_roi_by_point({x, y}, rois);
        // The strict comparison means an equal score keeps the class resolved first.
        if (index >= 0 && score > bestScore) {
            found = true;
            bestType = type;
            bestBox = rois[index].box;
            bestScore = score;
        }
    }
    if (!found) return kSelectNoHit;
    storeOne(bestBox, bestType);
    return kSelectOk;
}

int select_by_tap(float x, float y, bool replace, bool cancelOnHit, bool clearOnMiss) {
    if (!tapInPicture(x, y)) return kSelectNoHit;
    StatusGuard status(datashared::SelectTarget::SELECTION_APP_PICK);
    // The snapshot is read once, so the index from matching and the id from idAt refer to the same
    // targets.
    const TargetSnapshot snapshot = fetch_targetprop(0);
    const std::vector<ScoredBBox<float>> targets = targetBoxes(snapshot);
    const auto onTarget = best_match_roi_by_point({x, y}, targets);
    if (onTarget.first >= 0) {
        if (cancelOnHit) commif::clear(idAt(snapshot, onTarget.first));
        return kSelectOk;
    }
    const std::vector<ScoredBBox<float>> humans = fetch_classRois(kHuman);
    const auto hit = best_match_roi_by_point({x, y}, humans);
    if (hit.first < 0) {
        if (clearOnMiss) commif::clear();
        return kSelectNoHit;
    }
    std::vector<BoundBox<float>> boxes;
    // Without replace, the current target boxes are kept and the new human is appended, and all of
    // them are stored in one call.
    if (!replace)
        for (const auto& t : targets) boxes.push_back(t.box);
    boxes.push_back(humans[hit.first].box);
    singleton_TargetGroup()->store_roi(boxes, true, POINT, HUMAN);
    return kSelectOk;
}

int clear_by_tap(float x, float y) {
    if (!tapInPicture(x, y)) return kSelectNoHit;
    StatusGuard status(datashared::SelectTarget::SELECTION_APP_PICK);
    const TargetSnapshot snapshot = fetch_targetprop(0);
    const auto hit = best_match_roi_by_point({x, y}, targetBoxes(snapshot));
    if (hit.first < 0) return kSelectNoHit;
    commif::clear(idAt(snapshot, hit.first));
    return kSelectOk;
}

int select_by_bbox(const BoundBox<float>& box) {
    // Both corners must lie in the picture and the box must have positive width and height; (0.2,
    // 0.2, 0.2, 0.5) fails with zero width.
    if (!inPicture(box.x0, box.y0) || !inPicture(box.x1, box.y1) || !(box.x0 < box.x1) || !(box.y0 < box.y1))
        return kSelectBadBox;
    // Existing targets are cleared first, so the box becomes the only target.
    commif::clear();
    singleton_TargetGroup()->store_roi(box, true, BBOX, HUMAN, "");
    return kSelectOk;
}

int select_by_hand_pose(const BoundBox<float>& gesture) {
    StatusGuard status(datashared::SelectTarget::SELECTION_HAND_POSE);
    const TargetSnapshot snapshot = fetch_targetprop(0);
    std::vector<uint32_t> ids;
    std::vector<BoundBox<float>> alive;
    // Only living targets with a body box take part; ids and alive are filled in step, so a match
    // index into alive gives the target's id.
    for (const auto& [position, prop] : snapshot) {
        (void)position;
        if (!prop.alive || !prop.alive->alive || !prop.bodyRoi) continue;
        ids.push_back(prop.id);
        alive.push_back(prop.bodyRoi->roi);
    }
    const auto onTarget = best_match_bodyroi_by_face(gesture, alive);
    if (onTarget.first >= 0) {
        commif::clear(ids[onTarget.first]);
        LOG(WARNING) << "target is cancelled.";
        return kSelectOk;
    }
    std::vector<BoundBox<float>> humans;
    for (const auto& d : fetch_classRois(kHuman)) humans.push_back(d.box);
    const auto hit = best_match_bodyroi_by_face(gesture, humans);
    if (hit.first < 0) {
        LOG(WARNING) << "cannot determine target. no detection result is found.";
        return kSelectFailed;
    }
    // The chosen human is stored with no other boxes, unlike select_by_tap without replace.
    singleton_TargetGroup()->store_roi(std::vector<BoundBox<float>>{humans[hit.first]}, true, POINT, HUMAN);
    LOG(WARNING) << "target is selected.";
    return kSelectOk;
}

int select_largest(uint64_t detType) {
    return selectByMethod(detType, largerFirst, areaOf, "select_largest for type ", "select_largest failed.");
}

int select_center(uint64_t detType) {
    return selectByMethod(detType, nearerFirst, centreScore, nullptr, "select_center failed.");
}

int select_largest() {
    return selectAcrossByMethod(largerFirst, areaOf);
}

int select_center() {
    return selectAcrossByMethod(nearerFirst, centreScore);
}

void action_after_target_change(bool reset_controller) {
    if (reset_controller) {
        // When controller_task_switch returns nothing, the controller reset is skipped while the
        // other resets still run.
        if (const auto controller = controller_task_switch()) controller->reset();
    }
    GimbalController* gimbal = GimbalController::Instance();
    gimbal->restart_soft_start(kTargetChangeSoftStartS);
    OccuStatus::Instance()->reset();
    TargetScaleCoeffTracker::Instance()->reset();
}

// A refound target gets exactly the same resets as a new one.
void action_after_target_refound(bool reset_controller) {
    action_after_target_change(reset_controller);
}

void action_after_target_lost() {
    singleton_TargetMonitor()->reset();
    // Only the pitch speed is a real value; the other speeds are kAxisUnset. The pitch observer's
    // current mean is passed along with them.
    Gimbal* gimbal = Gimbal::Instance();
    gimbal->setSpeedMotorDegree(kAxisUnset, kLostPitchSpeed, kAxisUnset, kAxisUnset,
                                gimbal->pitch_observer->mean.load(), kAxisUnset);
}

int fake_select() {
    commif::clear();
    // The targets are cleared first, so the fake target is the only one.
    singleton_TargetGroup()->store_fake_target(BoundBox<float>(0.1f, 0.1f, 0.9f, 0.9f));
    return kSelectOk;
}

// The centre is corrected by cropinfo_correct_by_alpha with the window size as alpha. The box is
// then built from the corrected centre and the square side `size`.
BoundBox<float> get_roi_by_point(float cx, float cy, float size) {
    CropInfo crop;
    crop.cx = cx;
    crop.cy = cy;
    crop.alpha = size;
    cropinfo_correct_by_alpha(crop);
    BoundBox<float> roi;
    roi.reset({crop.cx, crop.cy, size, size}, false, true);
    return roi;
}

}  // namespace selection
}  // namespace commif
