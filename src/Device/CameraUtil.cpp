/*
 * Builds the AI's commands to the camera process and converts the camera's records: status to and
 * from raw bytes, zoom ratio to field of view, and status to log text and JSON. Every command goes
 * through sendCommand, which stamps a header from the AI to the camera in the AI command set and
 * hands the packet to the local transceiver. Payload fields are appended little-endian.
 * ParseFromString and SerializeAsString copy CameraStatus byte for byte, so its memory layout is
 * its wire layout; the endianness assertion guards that.
 */
#include "Device/CameraUtil.h"

#include <cmath>
#include <cstring>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Proto/TransceiverLocal.h"
#include "Proto/kelo_proto_util.h"
#include "kelo_core/LittleEndian.h"

// The records are copied byte for byte between the wire and memory.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the camera records are little-endian");

namespace {

// Passed with every command to sendKeloPacket as its interval in milliseconds and its send count.
constexpr int kSendIntervalMs = 500;
constexpr int kMaxSends = 1;

// tan(38.75°) and tan(24.4°): half the lens's wide and narrow angles at 1x.
constexpr float kTanHalfWide = 0.8025848f;
constexpr float kTanHalfNarrow = 0.45362014f;
constexpr double kPi = 3.14159265358979323846;

// The payload type is BINARY only when there are payload bytes, so an empty command such as
// GET_STATUS goes out marked EMPTY.
PacketHeader cameraHeader(int cmdid, int pktType, bool hasPayload) {
    PacketHeader h;
    h.pktType = pktType;
    h.pldType = hasPayload ? PldType::BINARY : PldType::EMPTY;
    h.sender = Device::AI;
    h.receiver = Device::CAMERA;
    h.cmdset = CmdSet::AI;
    h.cmdid = cmdid;
    return h;
}

// Doubles the half angle atan(tanHalf / ratio) and converts it to degrees. For example, ratio 1 on
// the wide side gives atan(0.8025848) = 38.75°, so 77.5°; ratio 2 gives atan(0.4013) ≈ 21.86°, so
// about 43.7°.
float fullAngleDeg(float tanHalf, float ratio) {
    const float half = std::atan(tanHalf / ratio);
    return static_cast<float>(2.0 * static_cast<double>(half) / kPi * 180.0);
}

// Main mode 0 is snap, 1 video, 2 playback and 3 panorama. The sub mode indexes the matching
// table, so (1, 2) reads "Loop Video". A sub mode beyond a table's end yields the "Unknown …" text
// instead of reading past it.
std::string modeText(const CameraStatus& s) {
    static const char* const kSnap[] = {"Single Snap", "Continous Snap", "Burst Snap"};
    static const char* const kVideo[] = {"Normal Video", "SlowMotion Video", "Loop Video", "Timelapse Video"};
    switch (s.mainWorkMode) {
        case 0:
            return s.subWorkMode < 3 ? kSnap[s.subWorkMode] : "Unknown Snap Mode";
        case 1:
            return s.subWorkMode < 4 ? kVideo[s.subWorkMode] : "Unknown Video Mode";
        case 2:
            return "Playback Mode";
        case 3:
            return "Panorama Mode";
        default:
            return "Unknown Mode";
    }
}

}  // namespace

void CameraUtil::sendCommand(int cmdid, int pktType, const std::string& payload) {
    rpccPacket pkt(cameraHeader(cmdid, pktType, !payload.empty()));
    // No payload is attached for an empty string, which matches the EMPTY payload type in the
    // header.
    if (!payload.empty()) pkt.set_payload(BufferRaw::make(payload));
    TransceiverLocal::Instance()->sendKeloPacket(pkt, nullptr, kSendIntervalMs, kMaxSends);
}

void CameraUtil::GetCameraStatus() {
    sendCommand(CameraCmd::GET_STATUS, PktType::SYNC_CON, "");
}
void CameraUtil::StartRecord() {
    sendCommand(CameraCmd::START_RECORD, PktType::SYNC_CON, "");
}
void CameraUtil::StopRecord() {
    sendCommand(CameraCmd::STOP_RECORD, PktType::SYNC_CON, "");
}

void CameraUtil::Snapshot(int mode) {
    std::string p;
    le::append8(p, static_cast<uint8_t>(mode));
    sendCommand(CameraCmd::SNAPSHOT, PktType::SYNC_CON, p);
}

void CameraUtil::SetCameraRotation(int rotation) {
    std::string p;
    le::append8(p, static_cast<uint8_t>(rotation));
    sendCommand(CameraCmd::SET_ROTATION, PktType::SYNC_CON, p);
}

void CameraUtil::SetCameraMirror(bool mirror) {
    std::string p;
    le::append8(p, static_cast<uint8_t>(mirror ? 1 : 0));
    sendCommand(CameraCmd::SET_MIRROR, PktType::SYNC_CON, p);
}

void CameraUtil::SetCameraFlip(bool flip) {
    std::string p;
    le::append8(p, static_cast<uint8_t>(flip ? 1 : 0));
    sendCommand(CameraCmd::SET_FLIP, PktType::SYNC_CON, p);
}

void CameraUtil::SetCameraMirrorAndFlip(bool mirror, bool flip) {
    std::string p;
    le::append8(p, static_cast<uint8_t>(mirror ? 1 : 0));
    le::append8(p, static_cast<uint8_t>(flip ? 1 : 0));
    sendCommand(CameraCmd::SET_MIRROR_AND_FLIP, PktType::SYNC_CON, p);
}

// Payload: bytes 0-1 speed (u16, its low 16 bits), bytes 2-5 ratio x 1000 (i32).
void CameraUtil::SetZoomRatio(int speed, int ratio) {
    std::string p;
    // The ratio arrives already scaled by 1000, so Camera::setZoomRatio sends 2.5x as 2500, which
    // goes out as the bytes C4 09 00 00.
    le::append16(p, static_cast<uint16_t>(speed));
    le::append32(p, static_cast<uint32_t>(ratio));
    sendCommand(CameraCmd::SET_ZOOM_RATIO, PktType::SYNC_CON, p);
}

void CameraUtil::StopZoom() {
    sendCommand(CameraCmd::STOP_ZOOM, PktType::SYNC_CON, "");
}
void CameraUtil::GetZoomRatio() {
    sendCommand(CameraCmd::GET_ZOOM, PktType::SYNC_CON, "");
}
void CameraUtil::GetViewType() {
    sendCommand(CameraCmd::GET_VIEW_TYPE, PktType::SYNC_CON, "");
}

void CameraUtil::ReportError(int error) {
    std::string p;
    le::append8(p, static_cast<uint8_t>(error));
    sendCommand(CameraCmd::REPORT_ERROR, PktType::SYNC_CON, p);
}

void CameraUtil::NotifyLocalTokenEmpty() {
    sendCommand(CameraCmd::LOCAL_TOKEN_EMPTY, PktType::NON, "");
}

// Payload: bytes 0-3 ratio (f32), bytes 4-7 speed (i32).
void CameraUtil::SetDigitalZoom(float ratio, int speed) {
    std::string p;
    le::appendF32(p, ratio);
    le::append32(p, static_cast<uint32_t>(speed));
    sendCommand(CameraCmd::SET_DIGITAL_ZOOM, PktType::SYNC_CON, p);
}

bool CameraUtil::ParseFromString(const Buffer::Ptr& buf, CameraStatus* status) {
    // Only a buffer of exactly sizeof(CameraStatus) bytes is accepted. A null buffer, a null
    // target or any other size returns false and leaves *status untouched.
    if (!buf || !status || buf->size() != static_cast<int>(sizeof(CameraStatus))) return false;
    std::memcpy(status, buf->data(), sizeof(CameraStatus));
    return true;
}

Buffer::Ptr CameraUtil::SerializeAsString(const CameraStatus& status) {
    // The bytes of the struct are copied as they lie in memory, so the result has exactly
    // sizeof(CameraStatus) bytes.
    return BufferRaw::make(reinterpret_cast<const char*>(&status), sizeof(CameraStatus));
}

std::pair<float, float> CameraUtil::getFovByRatio(float ratio, bool landscape) {
    const float wide = fullAngleDeg(kTanHalfWide, ratio);
    const float narrow = fullAngleDeg(kTanHalfNarrow, ratio);
    // The first value is the horizontal angle: in landscape the wide one, in portrait the narrow
    // one. At ratio 1, landscape gives (77.5, 48.8) and portrait gives (48.8, 77.5).
    return landscape ? std::make_pair(wide, narrow) : std::make_pair(narrow, wide);
}

std::string CameraUtil::print(const CameraStatus& s) {
    std::ostringstream out;
    // Each uint8_t field is widened to unsigned so that the stream prints a number rather than a
    // character.
    out << "Camera Status:\n"
        << "\t[Stream Status]: " << unsigned{s.streamStatus} << "\n"
        << "\t[WorkMode     ]: " << modeText(s) << "\n"
        << "\t[Resolution   ]: " << unsigned{s.width} << "x" << unsigned{s.height} << "\n"
        << "\t[FPS          ]: " << unsigned{s.fps} << "\n"
        << "\t[Record Status]: " << unsigned{s.record} << "\n"
        << "\t[Mirror       ]: " << unsigned{s.mirror} << "\n"
        << "\t[Flip         ]: " << unsigned{s.flip} << "\n"
        << "\t[RotMode      ]: " << unsigned{s.rotation} << "\n";
    return out.str();
}

std::string to_json(const CameraStatus& s, const CameraZoomStatus& z) {
    nlohmann::json j;
    j["mainWorkMode"] = unsigned{s.mainWorkMode};
    j["subWorkMode"] = unsigned{s.subWorkMode};
    j["fps"] = unsigned{s.fps};
    j["width"] = unsigned{s.width};
    j["height"] = unsigned{s.height};
    j["mirror"] = unsigned{s.mirror};
    j["flip"] = unsigned{s.flip};
    j["rotation"] = unsigned{s.rotation};
    j["record"] = unsigned{s.record};
    // The zoom floats are widened to double before they are stored in the JSON.
    j["oratio"] = static_cast<double>(z.oratio);
    j["orange"] = static_cast<double>(z.orange);
    j["dratio"] = static_cast<double>(z.dratio);
    j["drange"] = static_cast<double>(z.drange);
    j["ratio"] = static_cast<double>(z.ratio);
    j["range"] = static_cast<double>(z.range);
    // The output is indented by two spaces, and ensure_ascii is false, so non-ASCII text is
    // written as is rather than escaped.
    return j.dump(2, ' ', false);
}
