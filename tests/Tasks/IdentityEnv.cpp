/*
 * Builds the identity test setting and the helpers tests call on it. identity_env, run once per
 * process, merges the identity tunables and the harness's gimbal speed classes over each bundled
 * parameter file, loads the result from a settings directory and only then fetches the harness.
 * use_face_features_of_norm_12 replaces the face recognition model with one that answers from the
 * frame's annotation. The other helpers make annotated people and frames, and read or set the
 * target, alive and refound state, the tracker mailbox and the soft start through process-wide
 * instances.
 */
#include "IdentityEnv.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "../Device/GimbalHarness.h"
#include "DetectorEnv.h"
#include "Device/AIStatus.h"
#include "Mix/commif.h"
#include "TaskFunc/GimbalController.h"
#include "Tasks/TargetRoiUpdater.h"
#include "UserInfo/TargetGroup.h"
#include "kelo_core/Helper.h"
#include "kelo_model/ModelFunctions.h"
#include "kelo_util/ParamStore.h"
#include "support/TempDir.h"

namespace {

constexpr int kUserdataRootSlot = 1;
constexpr int kFaceRecognition = 7;

const char* const kIdentityTunables = R"({
    "Face_Face2BodyMinCov": 0.9, "Face_ActiveMinArea": 0.005, "Face_L2NormMinForCreateModel": 1.0,
    "Face_MatchedMinSimilarity": 0.6, "Face_UseAlign4Validate": 1, "Face_Online_UpdateModel": 0,
    "Face_BodyMaxIOUForUpdateLocation": 0.3,
    "ReIDUpdater_Retrieval_Enable": 1, "ReIDUpdater_Merge_Interval": 2,
    "ReIDUpdater_MinIOU4StartCorrect": 0.2, "ReIDUpdater_MinIOU4CrossPersonCount": 0.3,
    "ReIDUpdater_UpdateMinGap": 5.0, "ReIDUpdater_RetrievalMaxGap": 12.0,
    "ReIDUpdater_UpdateTmplGroupGap": 0.0, "ReIDUpdater_UpdateModelAlpha": 0.5,
    "ReIDUpdater_UpdateModelMinIOU4Det": 0.5})";

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The bundled tunables of one orientation with the identity ones and the
// simulated gimbal's speed classes put over them.
std::string tunables(const std::string& bundled) {
    // update replaces top-level keys present in both documents and adds the rest, so the identity
    // values win over the bundled ones.
    nlohmann::json doc =
        nlohmann::json::parse(readFile(std::string(DEPLOY_DIR) + "/config/common/" + bundled));
    doc.update(nlohmann::json::parse(kIdentityTunables));
    doc["Gimbal_ST_STABLE"] = GimbalHarness::kStable;
    doc["Gimbal_ST_SLOW"] = GimbalHarness::kSlow;
    doc["Gimbal_ST_NORMAL"] = GimbalHarness::kNormal;
    doc["Gimbal_ST_FAST"] = GimbalHarness::kFast;
    return doc.dump(1);
}

// +1 or -1: bit `i` of a Walsh pattern per identity (1 all +, 2 halves, 3
// alternating), so that the three are pairwise orthogonal.
float signOf(int identity, uint32_t i, uint32_t length) {
    // With length 8, identity 2 gives + for i 0 to 3 and - for 4 to 7, identity 3 gives +,-,+,-,
    // and any other identity gives signs in blocks of four; each pair of the first three has as
    // many agreeing as differing signs when length is a multiple of four.
    switch (identity) {
        case 1:
            return 1.0f;
        case 2:
            return i < length / 2 ? 1.0f : -1.0f;
        case 3:
            return i % 2 == 0 ? 1.0f : -1.0f;
        default:
            return (i / 4) % 2 == 0 ? 1.0f : -1.0f;
    }
}

}  // namespace

void identity_env() {
    static std::once_flag once;
    // The TempDir is static so the written files outlive the lambda.
    std::call_once(once, [] {
        use_deploy_config();
        static TempDir dir;
        GlobalPathCfg::set(kUserdataRootSlot, dir.path());
        singleton_ParamStore(dir.write("landscape.json", tunables("param_landscape.json")), false, 0, true);
        singleton_ParamStore(dir.write("portrait.json", tunables("param_portrait.json")), false, 0, false);
        (void)GimbalHarness::get();
    });
}

void use_face_features_of_norm_12() {
    singleton_ModelRegistry().set(kFaceRecognition, [](const ModelCall& call) {
        NhwcWriter out(call.outputs->front());
        out.fill(0);
        // The strict < keeps the first of equally near faces; with no face at all the output stays
        // zeros.
        const AnnotatedObject* nearest = nullptr;
        float best = std::numeric_limits<float>::max();
        for (const AnnotatedObject& o : call.truth.objects) {
            if (!o.hasFace) continue;
            const float d = std::hypot(o.face.cx() - 0.5f, o.face.cy() - 0.5f);
            if (d < best) {
                best = d;
                nearest = &o;
            }
        }
        if (!nearest) return;
        const uint32_t length = out.channels();
        // Each element has size 12/sqrt(length), so the norm is sqrt(length * 144 / length) = 12;
        // with 128 channels an element is about 1.06.
        const float element = 12.0f / std::sqrt(static_cast<float>(length));
        for (uint32_t i = 0; i < length; ++i)
            out.set(0, 0, 0, i, element * signOf(nearest->identity, i, length));
    });
}

AnnotatedObject person(int identity, const BoundBox<float>& body, const BoundBox<float>& face, bool turned) {
    AnnotatedObject o;
    o.kind = 1;
    o.identity = identity;
    o.box = body;
    if (face.area() > 0) {
        o.hasFace = true;
        o.frontal = !turned;
        o.face = face;
        // Landmarks sit at fractions of the face box; turned moves the third from x 0.5 to 0.31,
        // beside the first at 0.3.
        const auto p = [&](float fx, float fy) {
            return Point<float>(face.x0 + fx * face.width(), face.y0 + fy * face.height());
        };
        o.landmarks = {p(0.3f, 0.4f), p(0.7f, 0.4f), turned ? p(0.31f, 0.6f) : p(0.5f, 0.6f), p(0.35f, 0.8f),
                       p(0.65f, 0.8f)};
    }
    return o;
}

ImageBase::Ptr frame_of(const std::vector<AnnotatedObject>& objects, int width, int height) {
    return annotated_image(width, height, objects);
}

void one_target(const BoundBox<float>& body, SelectType selectType, CstTracklerType kind) {
    commif::clear();
    singleton_TargetGroup()->store_roi(body, true, selectType, kind, "");
}

TargetProperty stored_target() {
    const TargetSnapshot s = commif::fetch_targetprop(targetupdater::kReader);
    // With no target a default TargetProperty comes back, otherwise the snapshot's first entry.
    return s.empty() ? TargetProperty{} : s.begin()->second;
}

void set_alive(bool alive) {
    TargetSnapshot s = commif::fetch_targetprop(targetupdater::kController);
    // With no target nothing changes; otherwise the first entry is changed and written back
    // through update_alive.
    if (s.empty()) return;
    TargetProperty t = s.begin()->second;
    t.alive->alive = alive;
    commif::update_alive(t);
}

void set_refound_allowed(bool allowed) {
    AIStatus* status = AIStatus::Instance();
    std::lock_guard<std::recursive_mutex> lock(status->status_mutex);
    status->status.enable_refound = allowed ? 1 : 0;
}

bool take_tracker_box(BoundBox<float>& box) {
    uint64_t seq = 0;
    if (!TargetRoiUpdater::Instance()->peek_roi(box, seq)) return false;
    // Consuming by the sequence number just peeked clears that box.
    TargetRoiUpdater::Instance()->consume(seq);
    return true;
}

void mark_soft_start() {
    // Values unlike a restart, so soft_start_restarted is true only once something sets tau to
    // exactly 1 and turns the soft start on.
    GimbalController::Instance()->soft_start_tau.store(7.0f);
    GimbalController::Instance()->soft_start_on.store(false);
}

bool soft_start_restarted() {
    return GimbalController::Instance()->soft_start_tau.load() == 1.0f &&
           GimbalController::Instance()->soft_start_on.load();
}
