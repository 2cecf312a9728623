/*
 * Keeps the AI device's status and version in a single lazily built AIStatus, each guarded by a
 * recursive mutex. It turns them, together with the work mode and the AI options, into binary
 * payloads sent as NON packets through TransceiverLocal. The constructor fills in the version,
 * turns on enable and enable_refound, and registers the command handlers. It then starts two
 * periodic timers, one sending the simplified status to the camera and one probing the gimbal and
 * camera status locks, and sends the simplified status to the app once. Target payloads are a
 * presence byte, followed by a 21-byte record of the lowest-id target when one exists. The JSON
 * helpers render a status or a target as text fields.
 */
#include "Device/AIStatus.h"

#include <glog/logging.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>

#include "Device/Camera.h"
#include "Device/Gimbal.h"
#include "Device/HandlerRegistrar.h"
#include "Device/WorkModeManager.h"
#include "Proto/TransceiverLocal.h"
#include "Server/AIPrivateServer.h"
#include "Settings/AiOptions.h"
#include "UserInfo/TargetGroup.h"
#include "UserInfo/TargetProperty.h"
#include "VordaVersion.h"
#include "kelo_util/FrameReader.h"

namespace {

// Bytes in one target record as to_buffer lays it out; the payload adds one presence byte in
// front.
constexpr int kTargetRecordSize = 21;
constexpr uint8_t kHasTarget = 1;
constexpr uint8_t kNoTarget = 0;

// Every notification goes out from Device::AI in the AI command set; a null payload makes an EMPTY
// packet with no body.
void notify(int cmdid, int receiver, const Buffer::Ptr& payload) {
    PacketHeader h;
    h.pktType = PktType::NON;
    h.pldType = payload ? PldType::BINARY : PldType::EMPTY;
    h.sender = Device::AI;
    h.receiver = receiver;
    h.cmdset = CmdSet::AI;
    h.cmdid = cmdid;
    rpccPacket pkt(h);
    if (payload) pkt.set_payload(payload);
    TransceiverLocal::Instance()->sendKeloPacket(pkt, nullptr, 500, 1);
}

const char* text(bool value) {
    return value ? "true" : "false";
}

// Ratio x 10 as an unsigned 16-bit number: truncated, and held at the ends of
// the range rather than wrapped for a ratio no camera has.
uint16_t zoomTenths(float ratio) {
    // Worked in double so the x10 loses no float precision. Example: 2.57 becomes 25.7 and is sent
    // as 25; 7000 becomes 70000 and is sent as 65535; zero, negatives and NaN are sent as 0.
    const double tenths = static_cast<double>(ratio) * 10.0;
    if (!(tenths > 0)) return 0;  // also NaN
    if (tenths >= std::numeric_limits<uint16_t>::max()) return std::numeric_limits<uint16_t>::max();
    return static_cast<uint16_t>(tenths);
}

std::string versionText(const AIDeviceVersion& v) {
    std::ostringstream out;
    // Prints bytes[3] first; since the constructor stores the bytes least significant first, the
    // text reads major.minor.patch.build.
    out << int(v.bytes[3]) << '.' << int(v.bytes[2]) << '.' << int(v.bytes[1]) << '.' << int(v.bytes[0]);
    return out.str();
}

}  // namespace

AIStatus* AIStatus::Instance() {
    // Built on the first call, with C++ static initialisation making that thread-safe; new is used
    // rather than make_shared because the constructor is private.
    static const std::shared_ptr<AIStatus> instance(new AIStatus());  // private constructor
    return instance.get();
}

AIStatus::AIStatus() {
    LOG(WARNING) << "AIStatus ctor";
    {
        std::lock_guard<std::recursive_mutex> lock(version_mutex);
        // Least significant first.
        version.bytes = {
            static_cast<uint8_t>(vorda_version::kBuild), static_cast<uint8_t>(vorda_version::kPatch),
            static_cast<uint8_t>(vorda_version::kMinor), static_cast<uint8_t>(vorda_version::kMajor)};
    }
    {
        std::lock_guard<std::recursive_mutex> lock(status_mutex);
        // The status starts enabled with refinding on; ready is left to set_ready.
        status.enable = 1;
        status.enable_refound = 1;
    }
    register_handlers();
    // Every kTimerPeriodS the simplified status goes to the camera; the lambda captures this,
    // which the singleton keeps alive for the life of the program.
    simplified_timer = std::make_shared<Timer>(
        kTimerPeriodS,
        [this] {
            notify_simplified_status(Device::CAMERA);
            return true;
        },
        nullptr, true);
    // Takes each device's status lock in turn and holds neither: a lock that
    // is never released shows up as a stuck probe in a thread dump.
    probe_timer = std::make_shared<Timer>(
        kTimerPeriodS,
        [] {
            { std::lock_guard<std::recursive_mutex> lock(Gimbal::Instance()->status_mutex); }
            { std::lock_guard<std::recursive_mutex> lock(Camera::Instance()->status_mutex); }
            return true;
        },
        nullptr, true);
    // One immediate simplified status to the app at start-up, without waiting for the timer.
    notify_simplified_status(Device::APP);
    LOG(WARNING) << "VORDA Init Successfully.";
}

void AIStatus::set_ready(bool ready) {
    std::lock_guard<std::recursive_mutex> lock(status_mutex);
    // Stored as 0 or 1, as every flag in the status record is, and read back by comparing with 0.
    status.ready = ready ? 1 : 0;
}

void AIStatus::set_enable(bool enable) {
    std::lock_guard<std::recursive_mutex> lock(status_mutex);
    status.enable = enable ? 1 : 0;
}

bool AIStatus::is_enabled() const {
    std::lock_guard<std::recursive_mutex> lock(status_mutex);
    return status.enable != 0;
}

bool AIStatus::is_ready() const {
    std::lock_guard<std::recursive_mutex> lock(status_mutex);
    return status.ready != 0;
}

bool AIStatus::set_workmode(unsigned char main_mode, unsigned char sub_mode, bool preset_triggered) {
    return WorkModeManager::Instance()->set_mode_sync(static_cast<WorkModeEnum>(main_mode), sub_mode,
                                                      preset_triggered, false, nullptr);
}

bool AIStatus::set_workmode(unsigned char, unsigned char, const std::function<void()>&,
                            const std::function<void()>&) {
    return false;
}

bool AIStatus::set_view(bool landscape) {
    // The frame reader is set first, then the stored orientation; the result is always true.
    singleton_FrameReader()->set_view_mode(landscape);
    AiOptions::Instance().set_landscape_or_portrait(landscape, false);
    return true;
}

// Copies the record under the lock, then fills main_mode from WorkModeManager, so the answer
// carries the manager's mode rather than the stored field.
Buffer::Ptr AIStatus::get_status_buf() {
    AIDeviceStatus copy;
    {
        std::lock_guard<std::recursive_mutex> lock(status_mutex);
        copy = status;
    }
    copy.main_mode = static_cast<uint8_t>(WorkModeManager::Instance()->get_mode());
    return getBufOfPayload(copy);
}

// The simplified status, 12 bytes:
//
//   byte  content
//   0     the work mode, low byte
//   1     the tracker sub mode
//   2     hand tracking: left_hand
//   3     hand pose: enable_target_selection
//   4     hand pose: enable_zoom
//   5     hand pose: enable_dynamic_zoom
//   6     hand pose: dynamic_zoom_dir
//   7     u16 little-endian: hand pose zoom ratio x 10, truncated, saturated
//   9     controller: the human item's y_trim_mode, low byte
//   10    controller: control_mode, low byte
//   11    gimbal: pan_control_inverted
std::array<uint8_t, AIStatus::kSimplifiedSize> AIStatus::get_simplified_status() const {
    // Zero-initialised so every byte is defined; each option is read through its own get().
    std::array<uint8_t, kSimplifiedSize> out{};
    const WorkModeManager* manager = WorkModeManager::Instance();
    out[0] = static_cast<uint8_t>(manager->get_mode());
    out[1] = manager->get_tracker_sub_mode();
    const AiOptions& options = AiOptions::Instance();
    out[2] = options.hand_tracking_option->get().left_hand ? 1 : 0;
    const auto handpose = options.handpose_option->get();
    out[3] = handpose.enable_target_selection ? 1 : 0;
    out[4] = handpose.enable_zoom ? 1 : 0;
    out[5] = handpose.enable_dynamic_zoom ? 1 : 0;
    out[6] = handpose.dynamic_zoom_dir ? 1 : 0;
    const uint16_t zoom = zoomTenths(handpose.handpose_zoom_ratio);
    // Low byte first: a ratio of 2.5 gives 25, sent as 25 then 0.
    out[7] = static_cast<uint8_t>(zoom & 0xFF);
    out[8] = static_cast<uint8_t>(zoom >> 8);
    const auto controller = options.controller_option->get();
    out[9] = static_cast<uint8_t>(controller.human_controller.y_trim_mode & 0xFF);
    out[10] = static_cast<uint8_t>(controller.control_mode & 0xFF);
    out[11] = options.gimbal_option->get().pan_control_inverted ? 1 : 0;
    return out;
}

Buffer::Ptr AIStatus::get_simplified_status_buf() const {
    return getBufOfPayload(get_simplified_status());
}

void AIStatus::notify_status(int receiver) {
    // Carries the full status record as built by get_status_buf.
    notify(kNotifyStatus, receiver, get_status_buf());
}

void AIStatus::notify_simplified_status(int receiver) {
    notify(kNotifySimplifiedStatus, receiver, get_simplified_status_buf());
}

void AIStatus::notify_target(int receiver) {
    // The no-target payload is one byte, so a size above 1 means a record follows; the notify
    // below goes out in both cases.
    const Buffer::Ptr payload = first_target_payload();
    // Only a target is pushed, bare: no packet header, no private framing.
    if (payload->size() > 1) singleton_AIPrivateServer()->push(payload);
    notify(kNotifyTarget, receiver, payload);
}

void AIStatus::notify_event(unsigned char event, const Buffer::Ptr& data, int receiver) {
    // A null or empty data buffer gives a payload of only the event byte.
    const size_t n = data ? data->size() : 0;
    auto payload = BufferRaw::make(1 + n);
    payload->data()[0] = static_cast<char>(event);
    if (n) std::memcpy(payload->data() + 1, data->data(), n);
    notify(kNotifyEvent, receiver, payload);
}

void AIStatus::notify_ai_ready(int receiver) {
    // A ready signal with no body.
    notify(kNotifyAiReady, receiver, nullptr);
}

void AIStatus::register_handlers() {
    HandlerRegistrar<AIStatus>::run(this, "AIStatus");
}

int serialize_target_size() {
    return kTargetRecordSize;
}

Buffer::Ptr to_buffer(const TargetProperty& prop) {
    auto buf = BufferRaw::make(kTargetRecordSize);
    auto* out = reinterpret_cast<uint8_t*>(buf->data());
    // Zeroed so that a target with no body ROI sends zeros in bytes 0, 3, 4 and in the box.
    std::memset(out, 0, kTargetRecordSize);
    float box[4] = {0, 0, 0, 0};
    // Layout: byte 0 real, 1 alive, 2 face template, 3 set unless the selection is a point, 4
    // cstType low byte, 5-20 x0, y0, x1, y1 as floats in host order.
    if (prop.bodyRoi) {
        out[0] = prop.bodyRoi->real ? 1 : 0;
        out[3] = prop.bodyRoi->selectType != POINT ? 1 : 0;
        out[4] = static_cast<uint8_t>(prop.bodyRoi->cstType & 0xFF);
        const auto& r = prop.bodyRoi->roi;
        box[0] = r.x0;
        box[1] = r.y0;
        box[2] = r.x1;
        box[3] = r.y1;
    }
    out[1] = prop.alive && prop.alive->alive ? 1 : 0;
    out[2] = prop.face && prop.face->feat ? 1 : 0;
    std::memcpy(out + 5, box, sizeof box);
    return buf;
}

Buffer::Ptr first_target_payload() {
    const TargetSnapshot targets = singleton_TargetGroup()->fetch_property(targetupdater::kReader, false);
    // With no target, the payload is a single kNoTarget byte.
    if (targets.empty()) return getBufOfPayload<unsigned char>(kNoTarget);
    // The snapshot is keyed by position; the record is that of the lowest id.
    const TargetProperty* first = &targets.begin()->second;
    for (const auto& entry : targets) {
        // The strict < keeps the earlier entry in snapshot order when two ids are equal.
        if (entry.second.id < first->id) first = &entry.second;
    }
    const Buffer::Ptr record = to_buffer(*first);
    // 1 + 21 = 22 bytes: kHasTarget, then the record.
    auto payload = BufferRaw::make(1 + record->size());
    payload->data()[0] = static_cast<char>(kHasTarget);
    std::memcpy(payload->data() + 1, record->data(), record->size());
    return payload;
}

nlohmann::json to_json(const AIDeviceStatus& status, const AIDeviceVersion& version) {
    nlohmann::json j;
    // Flags go out as the strings "true" and "false", not as JSON booleans; the modes go out as
    // unsigned numbers.
    j["enable"] = text(status.enable != 0);
    j["ready"] = text(status.ready != 0);
    j["enable_refound"] = text(status.enable_refound != 0);
    j["main_mode"] = static_cast<unsigned>(status.main_mode);
    j["sub_mode"] = static_cast<unsigned>(status.sub_mode);
    j["version"] = versionText(version);
    return j;
}

nlohmann::json to_json(const TargetProperty& prop) {
    nlohmann::json j;
    const auto& body = prop.bodyRoi;
    // A target with no body ROI is reported as POINT.
    const SelectType st = body ? body->selectType : POINT;
    j["real"] = text(body && body->real);
    j["alive"] = text(prop.alive && prop.alive->alive);
    j["face_template"] = text(prop.face && prop.face->feat);
    j["st_type"] = st == POINT ? "POINT" : "BBOX";
    // A box selection always reports GOT; otherwise the constraint type's name is used, with HUMAN
    // when there is no body.
    j["cst_type"] = st == BBOX ? std::string("GOT") : getCstTypeName(body ? body->cstType : HUMAN);
    BoundBox<float> r = body ? body->roi : BoundBox<float>();
    char location[160];
    // Centre x, centre y, width, height. Example: a box from 0.2, 0.4 to 0.6, 0.8 prints
    // <0.400000, 0.600000, 0.400000, 0.400000>.
    std::snprintf(location, sizeof location, "<%f, %f, %f, %f>", (r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2,
                  r.x1 - r.x0, r.y1 - r.y0);
    j["location"] = location;
    return j;
}
