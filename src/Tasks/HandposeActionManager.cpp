/*
 * Turns hand and face traces into gesture actions, once per frame. The manager keeps one
 * HandposeTrace per hand that appeared near a face, classifies its pose, and pairs hands that show
 * the same dynamic type. It then runs each trace's state machine with one shared action token and
 * sends the leading result to the camera. While any trace carries out a dynamic action, dynamic
 * mode is on: the hand and part pipelines run on every frame, and the tracker and controller are
 * disabled until it ends. A trace's actions look up the pose type in the option action map and
 * call the camera, the selection logic or the zoom command.
 */
#include "Tasks/HandposeActionManager.h"

#include <glog/logging.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <tuple>

#include "Device/Camera.h"
#include "Device/WorkModeManager.h"
#include "Mix/commif.h"
#include "Modules/ModuleHandpose.h"
#include "Proto/TransceiverLocal.h"
#include "Proto/kelo_proto_util.h"
#include "Select/TargetSelection.h"
#include "Settings/AiOptions.h"
#include "TaskFunc/GimbalController.h"
#include "TaskFunc/TargetTraceManager.h"
#include "Tasks/TaskController.h"
#include "Tasks/TaskTracker.h"
#include "kelo_core/LittleEndian.h"
#include "kelo_util/ParamCfg.h"

namespace {

// Every camera message goes out with this interval and count through send_to_camera.
constexpr int kSendIntervalMs = 500;
constexpr int kMaxSends = 1;
// Two hands pair when their areas are within this ratio of each other and
// their centres within this many mean widths.
constexpr float kPairAreaRatioMin = 0.333f;
constexpr float kPairAreaRatioMax = 3.0f;
constexpr float kPairDistanceMax = 8.0f;
// The soft start the gimbal controller restarts with after the gesture.
constexpr float kSoftStartAfterGestureS = 1.0f;

// The smallest type bound to `action`, 0 when none is.
int32_t type_of_action(const AiHandposeOptionData& data, int32_t action) {
    // Returns the first match in the map's iteration order.
    for (const auto& [type, bound] : data.action_map) {
        if (bound == action) return type;
    }
    return 0;
}

void send(int cmdid, const Buffer::Ptr& payload) {
    send_to_camera(cmdid, payload, kSendIntervalMs, kMaxSends);
}

// Each face gives a box centred on the face, lr widths to each side, up heights above and down
// heights below. A face 0.1 wide and high at (0.5, 0.4), with lr 2, up 1 and down 3, gives (0.3,
// 0.3, 0.7, 0.7). The output keeps the order of faces.
std::vector<BoundBox<float>> areas_of(const std::vector<std::shared_ptr<TargetTrace>>& faces, float lr,
                                      float up, float down) {
    std::vector<BoundBox<float>> out;
    out.reserve(faces.size());
    for (const auto& face : faces) {
        const BoundBox<float> f = face->latest_box();
        const float w = f.width(), h = f.height(), cx = f.cx(), cy = f.cy();
        BoundBox<float> area;
        area.reset(std::vector<float>{cx - lr * w, cy - up * h, cx + lr * w, cy + down * h}, true, true);
        out.push_back(area);
    }
    return out;
}

// Joins five values with ", " for the zoom log line.
template <typename T>
std::string joined(const T (&values)[5]) {
    std::ostringstream out;
    for (int k = 0; k < 5; ++k) out << (k ? ", " : "") << values[k];
    return out.str();
}

}  // namespace

// ---- results ----------------------------------------------------------------

int64_t HandposeActionManager::HandposeActionResult::score() const {
    // A result with an action scores action × 1000. Without one, it scores type × count: action 2
    // gives 2000, and type 3 with count 40 gives 120.
    if (action != 0) return int64_t{action} * 1000;
    return int64_t{handpose_type} * type_count;
}

Buffer::Ptr HandposeActionManager::HandposeActionResult::serialize(int divisor) const {
    // Five bytes: type, progress, detected flag, reserved flag, action; each is truncated to one
    // byte.
    auto buf = BufferRaw::make(5);
    buf->setSize(5);
    char* p = buf->data();
    p[0] = static_cast<char>(handpose_type & 0xFF);
    // Progress is the count divided by the divisor. For example, a count of 30 with divisor 6
    // sends 5.
    p[1] = static_cast<char>((divisor != 0 ? type_count / divisor : 0) & 0xFF);
    p[2] = static_cast<char>(dy_detected ? 1 : 0);
    p[3] = static_cast<char>(reserved_flag ? 1 : 0);
    p[4] = static_cast<char>(action & 0xFF);
    return buf;
}

// ---- the engine ---------------------------------------------------------------

HandposeActionManager::HandposeActionManager(Sources sources) : sources_(std::move(sources)) {
    // Sources left empty fall back to the parameter store singleton and the pipeline frame-gap
    // setter.
    if (!sources_.params) sources_.params = [] { return singleton_HandposeTraceParam(); };
    if (!sources_.set_frame_gap) sources_.set_frame_gap = set_task_pipe_frame_gap;
}

std::shared_ptr<HandposeActionManager> HandposeActionManager::create(Sources sources) {
    // Always held by a shared_ptr, because update hands shared_from_this() to every new trace.
    return std::shared_ptr<HandposeActionManager>(new HandposeActionManager(std::move(sources)));
}

std::shared_ptr<const HandposeTraceParam> HandposeActionManager::params() const {
    return sources_.params();
}

int32_t HandposeActionManager::capacity() const {
    const int32_t c = params()->Capacity;
    if (c >= 1) return c;
    // The atomic exchange makes the error log appear once per manager, however often the bad value
    // is read.
    if (!capacityReported_.exchange(true))
        LOG(ERROR) << "(handpose) HandposeTraceParam_Capacity " << c << " is below 1; taken as 1.";
    return 1;
}

int32_t HandposeActionManager::progress_divisor() const {
    const auto p = params();
    // With 30 samples and 5 LEDs the divisor is 6. Zero LEDs, or fewer samples than LEDs, give 1.
    const int32_t d = p->LedNumbers != 0 ? p->Dy_MinSamplesForDetected / p->LedNumbers : 0;
    if (d >= 1) return d;
    if (!divisorReported_.exchange(true))
        LOG(ERROR) << "(handpose) progress divisor HandposeTraceParam_Dy_MinSamplesForDetected / "
                      "HandposeTraceParam_LedNumbers = "
                   << p->Dy_MinSamplesForDetected << " / " << p->LedNumbers << " is below 1; taken as 1.";
    return 1;
}

AiHandposeOptionData HandposeActionManager::option_data() {
    return AiOptions::Instance().handpose_option->get();
}

void HandposeActionManager::send_zoom(float ratio, int32_t word) {
    auto buf = BufferRaw::make(8);
    buf->setSize(8);
    uint32_t bits = 0;
    // The float's bits are copied unchanged, then sent as a little-endian u32 followed by the
    // command word.
    std::memcpy(&bits, &ratio, sizeof bits);
    le::put32(reinterpret_cast<uint8_t*>(buf->data()), bits);
    le::put32(reinterpret_cast<uint8_t*>(buf->data()) + 4, static_cast<uint32_t>(word));
    send(kZoomCmd, buf);
}

std::vector<BoundBox<float>> HandposeActionManager::get_allowed_st_area(
    const std::vector<std::shared_ptr<TargetTrace>>& faces) const {
    const auto p = params();
    return areas_of(faces, p->St_LrLimitFactor, p->St_UpLimitFactor, p->St_DownLimitFactor);
}

std::vector<BoundBox<float>> HandposeActionManager::get_allowed_dy_area(
    const std::vector<std::shared_ptr<TargetTrace>>& faces) const {
    const auto p = params();
    return areas_of(faces, p->Dy_LrLimitFactor, p->Dy_UpLimitFactor, p->Dy_DownLimitFactor);
}

std::shared_ptr<BoundBox<float>> HandposeActionManager::get_bind_face_box(
    const BoundBox<float>& hand, const std::vector<std::shared_ptr<TargetTrace>>& faces) const {
    // Picks the face whose centre is nearest the hand's centre; the first face wins a tie. It
    // returns null only when there are no faces.
    if (faces.empty()) return nullptr;
    float best = std::numeric_limits<float>::max();
    BoundBox<float> chosen = faces.front()->latest_box();
    for (const auto& face : faces) {
        const BoundBox<float> f = face->latest_box();
        const float d = std::hypot(f.cx() - hand.cx(), f.cy() - hand.cy());
        if (d < best) {
            best = d;
            chosen = f;
        }
    }
    return std::make_shared<BoundBox<float>>(chosen);
}

std::unordered_set<int32_t> HandposeActionManager::get_allowed_types(bool dynamic) const {
    const AiHandposeOptionData data = option_data();
    std::unordered_set<int32_t> out;
    // With handpose disabled, no type is allowed at all.
    if (!data.enable) {
        LOG(WARNING) << "(handpose) handpose is not allowed.";
        return out;
    }
    const auto add = [&](bool on, HandposeAction action) {
        if (!on) return;
        const int32_t type = type_of_action(data, static_cast<int32_t>(action));
        // Type 0 means no type is bound to the action, so it is never inserted.
        if (type != 0) out.insert(type);
    };
    if (dynamic) {
        add(data.enable_dynamic_zoom, HandposeAction::ZOOMING);
    } else {
        add(data.enable_target_selection, HandposeAction::TARGET_SEL);
        add(data.enable_zoom, HandposeAction::ZOOMING);
        // Without it a recording gesture could never win the static vote.
        add(data.enable_record, HandposeAction::RECORD);
    }
    return out;
}

void HandposeActionManager::update(const std::shared_ptr<ImageBase>& image,
                                   const std::shared_ptr<ModuleHandpose>& module,
                                   const std::vector<std::shared_ptr<TargetTrace>>& hands,
                                   const std::vector<std::shared_ptr<TargetTrace>>& faces) {
    // The network is copied out so that the classifier lambda keeps it for this call; it returns
    // the first element of run_once's pair.
    const auto network = module->network;
    update(
        image,
        [&network](const std::shared_ptr<ImageBase>& frame, const BoundBox<float>& box) {
            return network->run_once(frame, box).first;
        },
        hands, faces);
}

void HandposeActionManager::update(const std::shared_ptr<ImageBase>& image, const Classifier& classify,
                                   const std::vector<std::shared_ptr<TargetTrace>>& hands,
                                   const std::vector<std::shared_ptr<TargetTrace>>& faces) {
    // 1. The areas near the faces.
    const std::vector<BoundBox<float>> dyAreas = get_allowed_dy_area(faces);
    const std::vector<BoundBox<float>> stAreas = get_allowed_st_area(faces);

    // 2. Traces whose hand is gone leave.
    traces.erase(
        std::remove_if(traces.begin(), traces.end(),
                       [&](const std::shared_ptr<HandposeTrace>& t) { return t->need_remove(hands); }),
        traces.end());

    // 3. One snapshot per remaining trace, gated by where its hand was last.
    const auto snapshot_of = [&](const BoundBox<float>& gate, const BoundBox<float>& box) {
        // A hand outside the dynamic areas gets a snapshot with only its box: no bound face and
        // the default pose type.
        HandposeTrace::Snapshot s;
        s.hand_box = box;
        if (is_this_hand_allowed(gate, dyAreas)) {
            s.face_box = get_bind_face_box(box, faces);
            s.handpose_type = classify(image, box);
        }
        return s;
    };
    for (const auto& t : traces) {
        // A trace with no snapshots is gated by the whole picture.
        const BoundBox<float> gate =
            t->snapshots.empty() ? BoundBox<float>(0, 0, 1, 1) : t->snapshots.back().hand_box;
        t->update_snap(snapshot_of(gate, t->hand_trace->latest_box()));
    }

    // 4. New hands near a face get a trace.
    for (const auto& hand : hands) {
        const bool known =
            std::any_of(traces.begin(), traces.end(),
                        [&](const std::shared_ptr<HandposeTrace>& t) { return t->id == hand->id; });
        // Traces are matched to hands by id; only unknown hands whose current box lies in a
        // dynamic area start a trace.
        if (known) continue;
        const BoundBox<float> box = hand->latest_box();
        if (!is_this_hand_allowed(box, dyAreas)) continue;
        traces.push_back(
            std::make_shared<HandposeTrace>(hand->id, snapshot_of(box, box), hand, shared_from_this()));
    }

    // 5. Pairs of hands showing the same dynamic type, nearest first.
    struct Pair {
        uint32_t a, b;
        float d;
    };
    std::vector<Pair> pairs;
    for (size_t i = 0; i < traces.size(); ++i) {
        for (size_t j = i + 1; j < traces.size(); ++j) {
            const auto& A = traces[i];
            const auto& B = traces[j];
            if (A->dy_type == 0 || A->dy_type != B->dy_type) continue;
            const BoundBox<float> ba = A->get_snapshot().hand_box, bb = B->get_snapshot().hand_box;
            // Hands 0.01 and 0.02 in area (ratio 0.5), 0.1 wide each, with centres 0.3 apart (3
            // mean widths), pair. A ratio of 4 or a gap of 9 widths would not.
            const float ratio = ba.area() / bb.area();
            const float d = std::hypot(ba.cx() - bb.cx(), ba.cy() - bb.cy());
            if (!(ratio >= kPairAreaRatioMin && ratio <= kPairAreaRatioMax)) continue;
            if (!(d / ((ba.width() + bb.width()) / 2) <= kPairDistanceMax)) continue;
            pairs.push_back({A->id, B->id, d});
        }
    }
    // The stable sort keeps the scan order on equal distances. Greedy matching then joins each
    // trace to at most one partner, the nearest one still free.
    std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& l, const Pair& r) { return l.d < r.d; });
    const auto byId = [&](uint32_t tid) {
        for (const auto& t : traces) {
            if (t->id == tid) return t;
        }
        return std::shared_ptr<HandposeTrace>();
    };
    std::unordered_set<uint32_t> used;
    for (const Pair& p : pairs) {
        if (used.count(p.a) || used.count(p.b)) continue;
        // Both ids come from traces of this call, so each lookup finds its trace.
        const auto A = byId(p.a), B = byId(p.b);
        A->update_joint_trace(B);
        B->update_joint_trace(A);
        used.insert(p.a);
        used.insert(p.b);
    }
    for (const auto& t : traces) {
        // Traces left without a pair lose their partner on this frame.
        if (!used.count(t->id)) t->remove_joint_trace();
    }

    // 6. Traces that carried out a dynamic action first, then by id.
    std::sort(traces.begin(), traces.end(),
              [](const std::shared_ptr<HandposeTrace>& l, const std::shared_ptr<HandposeTrace>& r) {
                  // A trace that acted dynamically on an earlier frame runs first and so can take
                  // the shared token again; ties go to the smaller id.
                  return std::make_tuple(!l->dy_acted, l->id) < std::make_tuple(!r->dy_acted, r->id);
              });

    // 7. The state machines, sharing one action token.
    bool acted = false;
    bool anyDynamic = false;
    std::vector<HandposeActionResult> results;
    results.reserve(traces.size());
    for (const auto& t : traces) {
        // acted is passed by reference, so the first trace that takes the token is seen by every
        // later one.
        const int r = t->run_once(acted, stAreas);
        // Any trace that is not zooming this frame clears its spread history, so a new zoom starts
        // from a fresh history.
        if (r != 1) t->dx_history.clear();
        if (r == 1) anyDynamic = true;
        results.push_back({t->dy_type, t->dy_count, t->dy_detected, false, r});
    }

    // 8. The dynamic mode follows whether a dynamic action was carried out.
    if (anyDynamic) {
        // Mode changes only on a transition, so the frame steps and the task switches are not
        // reset on every frame.
        if (!dynamic_mode.load()) execute_or_exit_dynamic_handpose(true);
    } else if (dynamic_mode.load()) {
        execute_or_exit_dynamic_handpose(false);
    }

    // 9. The leading result (the first of equal scores) goes to the camera.
    HandposeActionResult leading;
    for (size_t i = 0; i < results.size(); ++i) {
        // The strict comparison keeps the first of equal scores. With no traces, the default
        // result is sent.
        if (i == 0 || results[i].score() > leading.score()) leading = results[i];
    }
    {
        // last_result is also read under this mutex by get_last_result.
        std::lock_guard<std::recursive_mutex> lock(result_mutex);
        last_result = leading;
    }
    notify_handpose(false);
}

HandposeActionManager::HandposeActionResult HandposeActionManager::get_last_result() const {
    std::lock_guard<std::recursive_mutex> lock(result_mutex);
    return last_result;
}

void HandposeActionManager::notify_handpose(bool empty) const {
    // An empty notification sends a default result instead of the stored one.
    const HandposeActionResult result = empty ? HandposeActionResult() : get_last_result();
    send(kReportCmd, result.serialize(progress_divisor()));
}

void HandposeActionManager::execute_or_exit_dynamic_handpose(bool enter) {
    LOG(WARNING) << "(handpose) Stop Zooming.";
    // Any zoom under way is stopped on both entering and leaving the mode.
    send_zoom(0.0f, kZoomWordStop);
    // The normal frame steps are read once, before the mode is stored, so they exist when the
    // first exit restores them; 1 is used when the setting is missing.
    std::call_once(stepsOnce_, [this] {
        const auto cfg = singleton_ParamCfg();
        hpStep_ = cfg->select_single<int>("PipelineStores/PipeHP/frameStep", true, 1);
        partStep_ = cfg->select_single<int>("PipelineStores/PipePartD/frameStep", true, 1);
    });
    dynamic_mode.store(enter);
    if (enter) {
        LOG(WARNING) << "(handpose) Enter dynamic handpose action.";
        // In dynamic mode both pipelines take every frame, and the tracker and controller pause so
        // that the gimbal does not act during the gesture.
        sources_.set_frame_gap("PipeHP", 1);
        sources_.set_frame_gap("PipePartD", 1);
        singleton_TaskTracker()->enabled(false);
        singleton_TaskController()->enabled(false);
        return;
    }
    LOG(WARNING) << "(handpose) Exit dynamic handpose action.";
    sources_.set_frame_gap("PipeHP", hpStep_);
    sources_.set_frame_gap("PipePartD", partStep_);
    singleton_TaskTracker()->enabled(true);
    singleton_TaskController()->enabled(true);
    // The gimbal controller restarts with a one-second soft start once tracking resumes.
    GimbalController::Instance()->restart_soft_start(kSoftStartAfterGestureS);
}

void HandposeActionManager::drop_dynamic_mode() {
    // The exchange clears the flag and sends a stop only when the mode was on. Frame gaps and the
    // tracker and controller switches are left as they are.
    if (!dynamic_mode.exchange(false)) return;
    LOG(WARNING) << "(handpose) Stop Zooming.";
    send_zoom(0.0f, kZoomWordStop);
}

std::vector<HandposeTrace::FrameStatus> HandposeActionManager::get_frame_status() const {
    std::vector<HandposeTrace::FrameStatus> out;
    out.reserve(traces.size());
    // One status per trace, in the order set by the last update.
    for (const auto& t : traces) out.push_back(t->get_frame_stauts());
    return out;
}

// ---- action dispatch and actions of a trace -------------------------------------

bool HandposeTrace::static_action() {
    // A pose type missing from the action map is logged and does nothing.
    const AiHandposeOptionData data = HandposeActionManager::option_data();
    const auto it = data.action_map.find(st_type);
    if (it == data.action_map.end()) {
        LOG(ERROR) << "(handpose) cannot find action for handpose type: " << st_type;
        return false;
    }
    // The self snapshot is made before the dispatch, because target selection requires one.
    if (!st_snapshot) create_self_st_snapshot();
    switch (it->second) {
        case static_cast<int32_t>(HandposeAction::NONE):
            return false;
        case static_cast<int32_t>(HandposeAction::TARGET_SEL):
            // Each static action also needs its own enable flag from the options.
            return data.enable_target_selection && static_action_of_target_selection();
        case static_cast<int32_t>(HandposeAction::ZOOMING):
            return data.enable_zoom && static_action_of_zooming();
        case static_cast<int32_t>(HandposeAction::RECORD):
            return data.enable_record && static_action_of_recording();
        default:
            LOG(ERROR) << "(handpose) unknown action id: " << it->second;
            return false;
    }
}

bool HandposeTrace::dynamic_action() {
    const AiHandposeOptionData data = HandposeActionManager::option_data();
    const auto it = data.action_map.find(dy_type);
    if (it == data.action_map.end()) {
        LOG(ERROR) << "(handpose) cannot find action for handpose type: " << dy_type;
        return false;
    }
    switch (it->second) {
        case static_cast<int32_t>(HandposeAction::NONE):
            return false;
        case static_cast<int32_t>(HandposeAction::TARGET_SEL):
            return dynamic_action_of_target_selection();
        case static_cast<int32_t>(HandposeAction::ZOOMING):
            // Only zooming has an enable flag here; dynamic target selection and recording always
            // return false.
            return data.enable_dynamic_zoom && dynamic_action_of_zooming();
        case static_cast<int32_t>(HandposeAction::RECORD):
            return dynamic_action_of_recording();
        default:
            LOG(ERROR) << "(handpose) unknown action id: " << it->second;
            return false;
    }
}

bool HandposeTrace::static_action_of_target_selection() {
    LOG(WARNING) << "(handpose) Target Selection By Handpose.";
    // Success is judged by the target count, because selection can fail with a code yet still
    // change nothing.
    const uint32_t before = commif::target_num();
    const std::shared_ptr<Snapshot> pSelf = st_snapshot;
    CHECK(pSelf) << "";
    const int code =
        commif::selection::select_by_hand_pose(pSelf->face_box ? *pSelf->face_box : pSelf->hand_box);
    if (code != 0) LOG(WARNING) << "(handpose) Target Selection failed. error code = " << code;
    const uint32_t after = commif::target_num();
    // An unchanged count ends the action with no mode change.
    if (after == before) return true;
    const auto payload = [] {
        auto buf = BufferRaw::make(1);
        buf->data()[0] = 1;
        return buf;
    };
    // One or more targets switches to tracking, none to normal; both send the one-byte payload 1.
    if (after >= 1) {
        LOG(WARNING) << "target is selected successfully. set mode -> tracking.";
        WorkModeManager::Instance()->set_mode_sync(WorkModeEnum::TRACKING, 0, false, false, payload());
    } else {
        LOG(WARNING) << "target is cancelled successfully. set mode -> normal.";
        WorkModeManager::Instance()->set_mode_sync(WorkModeEnum::NORMAL, 0, false, false, payload());
    }
    return true;
}

bool HandposeTrace::static_action_of_zooming() {
    LOG(WARNING) << "(handpose) Static Zooming by Handpose.";
    const float range = Camera::Instance()->get_zoomStatus().range;
    const float wanted = HandposeActionManager::option_data().handpose_zoom_ratio;
    // The wanted ratio is capped at the camera's range. A wanted 4 with a range of 2.5 sends 2.5.
    HandposeActionManager::send_zoom(wanted < range ? wanted : range, HandposeActionManager::kZoomWordStatic);
    return true;
}

bool HandposeTrace::static_action_of_recording() {
    LOG(WARNING) << "(handpose) Record/Snap By Handpose.";
    Camera* camera = Camera::Instance();
    // Each gesture toggles recording, using the camera's current status.
    if (camera->get_status().record) {
        LOG(WARNING) << "(handpose) Stop Record.";
        camera->stopRecord();
    } else {
        LOG(WARNING) << "(handpose) Start Record.";
        camera->startRecord();
    }
    return true;
}

bool HandposeTrace::dynamic_action_of_target_selection() {
    return false;
}

bool HandposeTrace::dynamic_action_of_recording() {
    return false;
}

bool HandposeTrace::dynamic_action_of_zooming() {
    using M = HandposeActionManager;
    const AiHandposeOptionData data = M::option_data();
    const auto peer = partner.lock();
    // Zooming needs both a joint snapshot and a partner trace that still exists.
    if (!joint_snapshot || !peer) return false;
    const Snapshot S = get_snapshot(), Q = peer->get_snapshot();
    const float dx = std::fabs(S.hand_box.cx() - Q.hand_box.cx());
    // The spread between the two hands is measured in face widths, or hand widths when no face is
    // bound.
    const float w = S.face_box ? S.face_box->width() : S.hand_box.width();
    dx_history.push_back(dx);
    // Until enough history exists, the gesture counts as acted but sends nothing. Beyond the
    // maximum, the oldest value is dropped.
    if (dx_history.size() < M::kDxHistoryMin) return true;
    if (dx_history.size() > M::kDxHistoryMax) dx_history.erase(dx_history.begin());

    const auto d = [&](size_t k) { return dx_history[dx_history.size() - 1 - k]; };
    float speed[5];
    int motion[5];
    int sum = 0;
    bool positive = false, negative = false;
    for (size_t k = 0; k < 5; ++k) {
        // speed[k] is the spread's change over two frames, ending k frames back, scaled by w and
        // kSpeedStep. The five speeds reach back to d(6), the seventh-latest value.
        speed[k] = (d(k) - d(k + 2)) / w / M::kSpeedStep;
        motion[k] = std::fabs(speed[k]) < M::kRestSpeed ? 0 : (speed[k] > 0 ? 1 : -1);
        sum += motion[k];
        positive = positive || motion[k] > 0;
        negative = negative || motion[k] < 0;
    }
    LOG(WARNING) << "(handpose) sum=" << sum << ", motion: " << joined(motion) << ", spd=" << joined(speed)
                 << ", dx=" << dx;
    // All three latest motions at rest, or any mix of directions among the five, stops the zoom.
    if ((motion[0] == 0 && motion[1] == 0 && motion[2] == 0) || (positive && negative)) {
        LOG(WARNING) << "(handpose) Stop Zooming.";
        M::send_zoom(0.0f, M::kZoomWordStop);
    } else if (std::abs(sum) > 2) {
        float target = sum >= 1 ? M::kZoomInRatio : M::kZoomOutRatio;
        if (data.dynamic_zoom_dir) target = sum >= 1 ? M::kZoomOutRatio : M::kZoomInRatio;
        LOG(WARNING) << "(handpose) zooming -> " << target << "x"
                     << ", dx=" << dx;
        M::send_zoom(target, M::kZoomWordDynamic);
    }
    return true;
}
