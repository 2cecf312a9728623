/*
 * Keeps the appearance features of the one followed human target, once per frame. The indicator
 * turns the target's overlap with the human detections into an action, and run carries it out with
 * the re-identification network. A lone target gets a fresh latest feature, and sometimes a
 * template blended into its size bucket. A crossing compares the two best-overlapping people with
 * the latest feature and may move the tracker's box. A lost target is searched for among all
 * detections by its first, latest and template features. Results go back through commif and the
 * tracker's mailbox.
 */
#include "Tasks/CallbackReId.h"

#include <glog/logging.h>

#include <cmath>
#include <limits>

#include "Device/AIStatus.h"
#include "Mix/commif.h"
#include "Modules/ModuleReID.h"
#include "Select/TargetSelection.h"
#include "Tasks/TargetRoiUpdater.h"
#include "UserInfo/TargetGroup.h"

namespace {

// Features are compared at this length.
constexpr double kFeatureLength = 20.0;
// Added to the norm so that an all-zero feature gives a finite factor and stays all zeros instead
// of dividing by zero.
constexpr double kLengthEpsilon = 1e-8;
// The boxes the gimbal aging test's fake target is checked against.
const BoundBox<float> kFakeFirst(0.1f, 0.1f, 0.9f, 0.9f);
// Used only for a target whose box is not real, and only as the two correction candidates.
const BoundBox<float> kFakeSecond(0.1f, 0.0f, 0.8f, 0.8f);
// Gap between repeated "too many targets" logs.
constexpr double kTooManyTargetsLogGapMs = 1000.0;

// Scales the vector in place to Euclidean length kFeatureLength. For example, (3, 4) has norm 5,
// so the factor is about 4 and the result is about (12, 16).
void rescale(BlobGeneral<float>& feat) {
    float* v = feat.data();
    double sum = 0;
    for (int i = 0; i < feat.count(); ++i) sum += double(v[i]) * v[i];
    const double k = kFeatureLength / (std::sqrt(sum) + kLengthEpsilon);
    for (int i = 0; i < feat.count(); ++i) v[i] = static_cast<float>(v[i] * k);
}

// Writes the box both into the target's own body box and into the tracker's mailbox, so the stored
// box and the tracker agree.
void handToTracker(TargetProperty& target, const BoundBox<float>& box) {
    target.bodyRoi->roi = box;
    TargetRoiUpdater::Instance()->set_roi(box);
}

// Reads the refound switch under the status mutex; any nonzero value allows retrieval.
bool refoundAllowed() {
    AIStatus* status = AIStatus::Instance();
    std::lock_guard<std::recursive_mutex> lock(status->status_mutex);
    return status->status.enable_refound != 0;
}

}  // namespace

// Values outside the enum fall out of the switch to "UNKNOWN".
std::string print_action(ReIDAction action) {
    switch (action) {
        case REID_IDLE:
            return "REID_IDLE";
        case REID_UPDAET:
            return "REID_UPDAET";
        case REID_CORRECTION:
            return "REID_CORRECTION";
        case REID_RESET:
            return "REID_RESET";
        case REID_RETRIEVAL:
            return "REID_RETRIEVAL";
    }
    return "UNKNOWN";
}

float reid_feature_distance(const std::shared_ptr<BlobGeneral<float>>& feat_1,
                            const std::shared_ptr<BlobGeneral<float>>& feat_2) {
    // A missing feature gives the largest float, so any comparison that takes a minimum or checks
    // against a threshold passes it over.
    if (!feat_1 || !feat_2) return std::numeric_limits<float>::max();
    CHECK(feat_1->count() && feat_1->count() == feat_2->count()) << "";
    rescale(*feat_1);
    // The same blob passed twice is rescaled only once; the distance is then 0.
    if (feat_2 != feat_1) rescale(*feat_2);
    const float* a = feat_1->data();
    const float* b = feat_2->data();
    double sum = 0;
    for (int i = 0; i < feat_1->count(); ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return static_cast<float>(std::sqrt(sum));
}

// Finds the first table value not below the area, then picks the nearer of it and its predecessor.
// With neighbouring values 0.1 and 0.2, an area of 0.14 gives the lower index and 0.15 (a tie) the
// upper one. Areas at or below the first value or above the last give none.
std::optional<size_t> reid_size_bucket(const BoundBox<float>& box) {
    static const std::vector<float> table = TargSubPropReid::scaleTable();
    const float a = (box.x1 - box.x0) * (box.y1 - box.y0);
    size_t upper = 0;
    while (upper < table.size() && table[upper] < a) ++upper;
    if (upper == table.size() || upper == 0) return std::nullopt;
    const size_t lower = upper - 1;
    return (a - table[lower]) < (table[upper] - a) ? lower : upper;
}

// ---- indicator ------------------------------------------------------------------

TrackerStatusIndicator::TrackerStatusIndicator(const ReidArgs& args)
    : mergeInterval(args.Merge_Interval),
      startCorrectIou(args.MinIOU4StartCorrect),
      crossPersonIou(args.MinIOU4CrossPersonCount) {}

// The first two branches leave the state machine at clear. The overlap scan below keeps the best
// and second-best IoU in one pass. On an equal IoU, the later detection becomes second, not best.
int TrackerStatusIndicator::update(const TargetProperty& target,
                                   const std::vector<BoundBox<float>>& detections,
                                   std::vector<BoundBox<float>>& candidates, int& overlapping) {
    if (!target.alive->alive) {
        state = 0;
        counter = 0;
        return REID_RETRIEVAL;
    }
    if (!target.reid->featLast || !target.reid->featFirst) {
        state = 0;
        counter = 0;
        return REID_RESET;
    }
    candidates.clear();
    overlapping = 0;
    float best = -1, second = -1;
    int bestIdx = -1, secondIdx = -1;
    for (size_t i = 0; i < detections.size(); ++i) {
        const float iou = target.bodyRoi->roi.compute_iou_general(detections[i]);
        if (iou > startCorrectIou) ++overlapping;
        if (iou > best) {
            second = best;
            secondIdx = bestIdx;
            best = iou;
            bestIdx = static_cast<int>(i);
        } else if (iou > second) {
            second = iou;
            secondIdx = static_cast<int>(i);
        }
    }
    // This holds exactly when at least two detections pass the threshold, which is the same test
    // as overlapping > 1 below.
    if (bestIdx >= 0 && secondIdx >= 0 && best > startCorrectIou && second > startCorrectIou) {
        candidates = {detections[size_t(bestIdx)], detections[size_t(secondIdx)]};
    }
    // Any frame with two or more overlapping people is a crossing. A crossing during the parting
    // wait restarts that wait's count.
    if (overlapping > 1) {
        if (state == 2) counter = 0;
        state = 1;
        return REID_CORRECTION;
    }
    // The first frame after a crossing only moves to parting. With mergeInterval 3, that frame and
    // the next three return IDLE, and the fifth returns UPDAET and clears the state.
    if (state == 1) {
        state = 2;
        return REID_IDLE;
    }
    if (state == 2) {
        ++counter;
        if (counter <= mergeInterval) return REID_IDLE;
        state = 0;
        counter = 0;
        return REID_UPDAET;
    }
    counter = 0;
    return REID_UPDAET;
}

// Linear from 1 at distance 5 down to 0 at 25. For example, distance 15 gives (25 − 15) × 0.05 =
// 0.5.
float TrackerStatusIndicator::convertDis2Simi(float distance) {
    if (distance < 5) return 1.0f;
    if (distance > 25) return 0.0f;
    return static_cast<float>((25.0 - distance) * 0.05);
}

// ---- callback -------------------------------------------------------------------

CallbackReId::CallbackReId() : CallbackReId(*singleton_ReidArgs()) {}

CallbackReId::CallbackReId(const ReidArgs& indicatorArgs)
    : indicator(std::make_shared<TrackerStatusIndicator>(indicatorArgs)) {}

// Only the first entry of the snapshot is handled. Its sub-parts are reached through pointers, and
// changes are published with commif::update_reid or update_alive.
void CallbackReId::run(const std::vector<BoundBox<float>>& detections,
                       const std::shared_ptr<ImageBase>& pOrig, const std::shared_ptr<ModuleReID>& module) {
    const ReidArgs& args = *singleton_ReidArgs();
    const TargetSnapshot mapId2Prop = singleton_TargetGroup()->fetch_property(targetupdater::kReid, false);
    // The error is logged at once, then at most again after the clock passes the gap.
    if (mapId2Prop.size() > 1 && (!tooManyLogged_ || tooManyClock_.elapsed_ms() >= kTooManyTargetsLogGapMs)) {
        // Every selection stores one target; should more appear, the
        // oldest is kept up as the face callback does.
        LOG(ERROR) << "Check failed: mapId2Prop.size() <= 1 To many targets: " << mapId2Prop.size();
        tooManyLogged_ = true;
        tooManyClock_.reset();
    }
    if (mapId2Prop.empty()) return;
    CHECK(pOrig) << "";
    CHECK(module && module->network) << "the re-identification module is missing";

    TargetProperty target = mapId2Prop.begin()->second;
    // Only targets chosen by a point and typed as human are re-identified; all others leave the
    // callback untouched.
    if (target.bodyRoi->selectType != POINT || target.bodyRoi->cstType != HUMAN) return;

    std::vector<BoundBox<float>> candidates;
    int overlapping = 0;
    int action = indicator->update(target, detections, candidates, overlapping);
    // A target whose box is not real always takes the correction path, whatever the indicator
    // chose. The indicator has still advanced its state for this frame.
    if (!target.bodyRoi->real) {
        candidates.push_back(kFakeFirst);
        candidates.push_back(kFakeSecond);
        action = REID_CORRECTION;
    }

    TargSubPropReid& reid = *target.reid;
    switch (action) {
        case REID_IDLE:
            break;
        case REID_UPDAET: {
            const BoundBox<float> roi = target.bodyRoi->roi;
            // The latest feature is refreshed on every update frame. The template below is touched
            // only when all five conditions hold.
            reid.featLast = module->network->run_once(pOrig, roi);
            bool overlapsDetection = false;
            for (const BoundBox<float>& d : detections) {
                // The box must match some detection by more than UpdateModelMinIOU4Det, so a
                // template is not learned from a box that no detector confirms.
                if (d.compute_iou(roi) > args.UpdateModelMinIOU4Det) {
                    overlapsDetection = true;
                    break;
                }
            }
            const auto bucket = reid_size_bucket(roi);
            if (reid.updateClock.elapsed_ms() > args.UpdateTmplGroupGap * 1000.0 && overlapsDetection &&
                bucket && *bucket < reid.tmpls.size() && reid.featLast) {
                TargSubPropReid::CachedFeatTmpl& tmpl = reid.tmpls[*bucket];
                if (!tmpl.valid || !tmpl.feat) {
                    tmpl.valid = true;
                    tmpl.feat = reid.featLast;
                } else {
                    CHECK(tmpl.feat->count() == reid.featLast->count())
                        << "template and feature lengths differ";
                    float* t = tmpl.feat->data();
                    const float* f = reid.featLast->data();
                    const float alpha = args.UpdateModelAlpha;
                    // Exponential blend. With alpha 0.1, a template value of 1.0 and a feature
                    // value of 0.0 give 0.9.
                    for (int i = 0; i < tmpl.feat->count(); ++i) t[i] = t[i] * (1 - alpha) + f[i] * alpha;
                }
                reid.updateClock.reset();
            }
            commif::update_reid(target);
            break;
        }
        case REID_CORRECTION: {
            // Only exactly two candidates are compared; any other count skips this frame.
            if (candidates.size() != 2) break;
            const auto feats = module->network->run_once(pOrig, candidates);
            const float d1 = reid_feature_distance(reid.featLast, feats[0]);
            const float d2 = reid_feature_distance(reid.featLast, feats[1]);
            // The box only ever moves to the second-best overlap, and only when it is nearer to
            // the latest feature by more than UpdateMinGap. For example, with a gap of 3, d1 = 12
            // and d2 = 7 move it (5 > 3), while d2 = 10 does not.
            if (d1 - d2 > args.UpdateMinGap) {
                LOG(WARNING) << "ROI Updated by ReID. ReID dist_1: " << d1 << ", dist_2: " << d2
                             << ", diff = " << std::fabs(d1 - d2);
                handToTracker(target, candidates[1]);
            }
            break;
        }
        case REID_RESET: {
            LOG(WARNING) << "REIDFEAT_RESET";
            reid.featLast = module->network->run_once(pOrig, target.bodyRoi->roi);
            // The first feature is set once and never replaced here; the latest one is retaken on
            // every reset.
            if (!reid.featFirst) reid.featFirst = reid.featLast;
            commif::update_reid(target);
            break;
        }
        case REID_RETRIEVAL: {
            LOG(WARNING) << "REIDFEAT_RETRIEVAL";
            if (detections.empty() || !reid.featFirst || !args.Retrieval_Enable || !refoundAllowed()) break;
            int winner = -1;
            float winnerDistance = std::numeric_limits<float>::max();
            for (size_t i = 0; i < detections.size(); ++i) {
                const auto feat = module->network->run_once(pOrig, detections[i]);
                // A detection's distance is its smallest to the first, latest and any valid
                // template feature. Missing features count as the largest float.
                float d = std::min(reid_feature_distance(reid.featFirst, feat),
                                   reid_feature_distance(reid.featLast, feat));
                for (const auto& tmpl : reid.tmpls) {
                    if (tmpl.valid) d = std::min(d, reid_feature_distance(tmpl.feat, feat));
                }
                // The strict less-than keeps the earlier detection on equal distances.
                if (winner < 0 || d < winnerDistance) {
                    winner = static_cast<int>(i);
                    winnerDistance = d;
                }
            }
            // The nearest person is accepted only when closer than RetrievalMaxGap. The box moves
            // first, then the target is marked alive and published, then the selection logic is
            // told.
            if (winner >= 0 && winnerDistance < args.RetrievalMaxGap) {
                LOG(WARNING) << "Target Refound by ReID";
                handToTracker(target, detections[size_t(winner)]);
                target.alive->alive = true;
                commif::update_alive(target);
                commif::selection::action_after_target_refound(true);
            }
            break;
        }
        default:
            LOG(ERROR) << "Unknown ReID Action: " << action;
    }
}

std::shared_ptr<CallbackReId> singleton_CallbackReId() {
    // The function-local static is built once, on the first call, with the current ReidArgs. Later
    // calls return the same instance.
    static const std::shared_ptr<CallbackReId> instance = [] {
        LOG(INFO) << "singleton_CallbackReId ctor";
        return std::make_shared<CallbackReId>();
    }();
    return instance;
}
