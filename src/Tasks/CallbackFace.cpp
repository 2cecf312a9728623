/*
 * Checks the selected face target against a frame's face and body detections, using a
 * FaceValidator read from the "Face_" keys of singleton_ParamStore(true). run() looks only at the
 * first entry of the face-target snapshot. Without a face feature, it tries to build a face model
 * for an alive target. Otherwise validate() may correct the body ROI or refind the target, and
 * then the ROI updater, the shared target state and the selection logic are told. It returns the
 * marked face ROIs that the validator fills in. One shared instance is built on first use.
 */
#include "Tasks/CallbackFace.h"

#include <glog/logging.h>

#include "Device/AIStatus.h"
#include "Mix/commif.h"
#include "Select/TargetSelection.h"
#include "Tasks/TargetRoiUpdater.h"
#include "UserInfo/TargetGroup.h"
#include "kelo_util/ParamStore.h"

namespace {

// These are the DetectorResult keys of the body and face boxes.
constexpr uint64_t kBodies = 1;
constexpr uint64_t kFaces = 1024;

// What the gimbal aging test's fake target is judged with besides the
// frame's own boxes.
const BoundBox<float> kFakeFace(0.4f, 0.4f, 0.6f, 0.6f);
const BoundBox<float> kFakeBody(0.1f, 0.1f, 0.9f, 0.9f);

// Without a store, the FaceValidator keeps its own defaults. A missing key reads 0.0, which makes
// a threshold 0 and a flag false. Flags are truncated before the > 0 test, so 0.9 gives false.
std::shared_ptr<const FaceValidator> readValidator() {
    auto v = std::make_shared<FaceValidator>();
    const auto store = singleton_ParamStore(true);
    if (!store) return v;
    const auto get = [&](const char* key) { return store->fetch_single(std::string("Face_") + key, 0.0); };
    v->Face2BodyMinCov = static_cast<float>(get("Face2BodyMinCov"));
    v->L2NormMinForCreateModel = static_cast<float>(get("L2NormMinForCreateModel"));
    v->Online_UpdateModel = static_cast<int>(get("Online_UpdateModel")) > 0;
    v->MatchedMinSimilarity = static_cast<float>(get("MatchedMinSimilarity"));
    v->ActiveMinArea = static_cast<float>(get("ActiveMinArea"));
    v->UseAlign4Validate = static_cast<int>(get("UseAlign4Validate")) > 0;
    v->BodyMaxIOUForUpdateLocation = static_cast<float>(get("BodyMaxIOUForUpdateLocation"));
    return v;
}

std::vector<BoundBox<float>> boxesOf(const std::vector<ScoredBBox<float>>& scored) {
    std::vector<BoundBox<float>> boxes;
    // The one extra slot holds the fake box that run() may append without reallocating.
    boxes.reserve(scored.size() + 1);
    for (const ScoredBBox<float>& s : scored) boxes.push_back(s.box);
    return boxes;
}

}  // namespace

CallbackFace::CallbackFace() : CallbackFace(readValidator()) {}

CallbackFace::CallbackFace(std::shared_ptr<const FaceValidator> v) : validator(std::move(v)) {
    // Aborts on a null validator, so run() never checks it again.
    CHECK(validator);
}

std::vector<MarkedFaceRois::MarkedFaceRoi> CallbackFace::run(
    DetectorResult& rois, const std::shared_ptr<ImageBase>& pOrig,
    const std::shared_ptr<ModuleFaceAlign>& align,
    const std::shared_ptr<ModuleFaceRecognition>& recognition) {
    std::vector<MarkedFaceRois::MarkedFaceRoi> marked;
    std::vector<BoundBox<float>> faces = boxesOf(rois[kFaces]);
    std::vector<BoundBox<float>> bodies = boxesOf(rois[kBodies]);

    const TargetSnapshot targets = singleton_TargetGroup()->fetch_property(targetupdater::kFace, false);
    // The return comes before CHECK(pOrig), so a null image only aborts when a face target exists.
    if (targets.empty()) return marked;
    CHECK(pOrig) << "";

    TargetProperty target = targets.begin()->second;
    // Only targets selected by point and constrained to HUMAN are validated.
    if (target.bodyRoi->selectType != POINT || target.bodyRoi->cstType != HUMAN) return marked;
    // A target that is not real (the aging test's fake one) is judged with the fixed fake face and
    // body boxes as well.
    if (!target.bodyRoi->real) {
        faces.push_back(kFakeFace);
        bodies.push_back(kFakeBody);
    }

    // With no face feature yet, only model building runs this frame. A result of 1 or more means a
    // template was made and is published. validate() is skipped either way.
    if (!target.face->feat) {
        if (target.alive->alive && validator->model(target, pOrig, faces, align, recognition, &marked) >= 1) {
            LOG(WARNING) << "Face Tmpl Updated";
            commif::update_face(target);
        }
        return marked;
    }

    switch (validator->validate(target, pOrig, faces, bodies, align, recognition, &marked)) {
        case FaceValidator::kCorrected:
            LOG(WARNING) << "ROI Updated by Face";
            // featLast is cleared before update_reid, so the published re-identification state has
            // no last feature from the old ROI.
            target.reid->featLast.reset();
            LOG(WARNING) << "ROI Update to " << target.bodyRoi->roi.print(false);
            TargetRoiUpdater::Instance()->set_roi(target.bodyRoi->roi);
            commif::update_reid(target);
            commif::selection::action_after_target_change(true);
            break;
        case FaceValidator::kRefound: {
            bool allowed = false;
            {
                AIStatus* status = AIStatus::Instance();
                std::lock_guard<std::recursive_mutex> lock(status->status_mutex);
                allowed = status->status.enable_refound != 0;
            }
            if (!allowed) {
                LOG(ERROR) << "target is not allowed to refound by face.";
                break;
            }
            LOG(WARNING) << "Target Refound by Face";
            target.reid->featLast.reset();
            TargetRoiUpdater::Instance()->set_roi(target.bodyRoi->roi);
            commif::update_reid(target);
            commif::update_alive(target);
            commif::selection::action_after_target_refound(true);
            break;
        }
        default:
            break;
    }
    return marked;
}

// A function-local static is initialised once, even when threads race on the first call.
std::shared_ptr<CallbackFace> singleton_CallbackFace() {
    static const std::shared_ptr<CallbackFace> instance = [] {
        LOG(INFO) << "singleton_CallbackFace ctor";
        return std::make_shared<CallbackFace>();
    }();
    return instance;
}
