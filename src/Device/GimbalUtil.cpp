/*
 * Builds and sends the gimbal's command packets and the AI's reports over the local transceiver,
 * and converts the gimbal's status and version records. Angles and speeds go out as little-endian
 * int16 hundredths after range checks; a value out of range or not a number becomes kNoValue
 * instead. sendCommand picks a resend policy by command id. The 32-byte status push is parsed
 * field by field, while version parsing and all serialisation copy struct bytes as they are, which
 * the static_assert ties to little-endian hosts. Also offers status accessors, version and ID
 * strings, speed classification with hysteresis, name lookups and a JSON dump.
 */
#include "Device/GimbalUtil.h"

#include <glog/logging.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Proto/TransceiverLocal.h"
#include "Proto/kelo_proto_util.h"
#include "kelo_core/LittleEndian.h"
#include "kelo_core/LogLimit.h"

// The records are copied byte for byte between the wire and memory.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the gimbal records are little-endian");

namespace {

// Ten int16 values fill bytes 0-19 and twelve state bytes follow, making 32.
constexpr int kStatusPushSize = 32;
constexpr int kStatusFloatCount = 10;

// How a command is sent: resend interval and the most sends in all.
struct SendPolicy {
    // Milliseconds between resends.
    int intervalMs;
    // Total sends, the first one included.
    int maxSends;
};
// The speed commands are streamed by the controllers: a lost one is worth a
// quick retry, a late one is stale after three tries.
constexpr SendPolicy kSpeedPolicy{200, 3};
// A single send for every other command and for every report.
constexpr SendPolicy kDefaultPolicy{500, 1};

// Only the two streamed speed commands get three sends 200 ms apart.
SendPolicy policyOf(int cmdid) {
    return cmdid == GimbalCmd::SET_SPEED || cmdid == GimbalCmd::SET_SPEED_MOTOR_DEGREE ? kSpeedPolicy
                                                                                       : kDefaultPolicy;
}

// Speeds must be strictly below this in magnitude, either direction.
constexpr float kMaxSpeed = 179.0f;
// Angle ranges are half-open [min, max): yaw -180 encodes, yaw 180 becomes kNoValue.
constexpr float kRollMin = -135.0f, kRollMax = 135.0f;
constexpr float kPitchMin = -90.0f, kPitchMax = 90.0f;
constexpr float kYawMin = -180.0f, kYawMax = 180.0f;

// Trim angles travel in tenths: 3.47 degrees becomes 34. Clamping to ±kTrimLimit keeps data clear
// of the two codes below.
constexpr int kTrimScale = 10;
constexpr int kTrimLimit = 120;
constexpr uint8_t kTrimSave = 0x79;  // 121
constexpr uint8_t kTrimExit = 0x87;  // -121

// Hundredths of a value already inside its range (so at most 18000 in size);
// saturated all the same, so that no caller can make the cast overflow.
int16_t hundredths(float v) {
    // The cast truncates toward zero: 12.345 becomes 1234 and -12.345 becomes -1234. Infinity and
    // NaN become kNoValue.
    const float scaled = v * 100.0f;  // single precision, as the gimbal expects
    if (!std::isfinite(scaled)) return GimbalUtil::kNoValue;
    return static_cast<int16_t>(std::clamp(scaled, -32767.0f, 32767.0f));
}

int16_t inRange(float v, float lo, float hi) {
    // Written so that NaN fails the test.
    if (!(v >= lo && v < hi)) return GimbalUtil::kNoValue;
    // Example: a pitch of 45.5 becomes 4550, while 90 becomes kNoValue because the top of the
    // range is excluded.
    return hundredths(v);
}

// Truncated toward zero and saturated to the int32 range; `v` is finite.
int32_t saturatedInt32(double v) {
    // Example: 3e9 maps to INT32_MAX and -3e9 to INT32_MIN; anything in range is truncated toward
    // zero.
    if (v >= static_cast<double>(INT32_MAX)) return INT32_MAX;
    if (v <= static_cast<double>(INT32_MIN)) return INT32_MIN;
    return static_cast<int32_t>(v);
}

void appendInt16(std::string& out, int16_t v) {
    // The uint16 cast keeps the two's-complement bits: -100 goes out as 0xFF9C.
    le::append16(out, static_cast<uint16_t>(v));
}

// The payload type follows whether bytes are attached; the sender is always the AI device.
PacketHeader header(int pktType, bool hasPayload, int receiver, int cmdset, int cmdid) {
    PacketHeader h;
    h.pktType = pktType;
    h.pldType = hasPayload ? PldType::BINARY : PldType::EMPTY;
    h.sender = Device::AI;
    h.receiver = receiver;
    h.cmdset = cmdset;
    h.cmdid = cmdid;
    return h;
}

void send(const PacketHeader& h, const std::string& payload, SendPolicy policy) {
    rpccPacket pkt(h);
    // A packet whose payload string is empty carries no payload buffer at all.
    if (!payload.empty()) pkt.set_payload(BufferRaw::make(payload));
    TransceiverLocal::Instance()->sendKeloPacket(pkt, nullptr, policy.intervalMs, policy.maxSends);
}

// Reports are NON packets in the AI command set, always declared binary and sent once.
void sendReport(int cmdid, int receiver, const std::string& payload) {
    send(header(PktType::NON, true, receiver, CmdSet::AI, cmdid), payload, kDefaultPolicy);
}

std::string oneByte(int v) {
    // Keeps the low 8 bits: -121 becomes 0x87 and 300 becomes 0x2C.
    return std::string(1, static_cast<char>(static_cast<uint8_t>(v)));
}

template <typename Record>
Buffer::Ptr recordBuffer(const Record& r) {
    // The struct's raw bytes, sizeof(Record) of them, padding included.
    return BufferRaw::make(reinterpret_cast<const char*>(&r), sizeof(Record));
}

}  // namespace

// ---- payloads ----------------------------------------------------------------

int16_t GimbalUtil::toRollAngle(float v) {
    return inRange(v, kRollMin, kRollMax);
}
int16_t GimbalUtil::toPitchAngle(float v) {
    return inRange(v, kPitchMin, kPitchMax);
}
int16_t GimbalUtil::toYawAngle(float v) {
    return inRange(v, kYawMin, kYawMax);
}
int16_t GimbalUtil::toSpeed(float v) {
    // Written so that NaN fails the test.
    if (!(std::fabs(v) < kMaxSpeed)) return kNoValue;
    return hundredths(v);
}

// 6 bytes: roll, pitch, yaw angles (int16 hundredths).
std::string GimbalUtil::anglesPayload(float roll, float pitch, float yaw) {
    std::string p;
    // Each axis is checked on its own, so one out-of-range angle becomes kNoValue while the others
    // still encode.
    appendInt16(p, toRollAngle(roll));
    appendInt16(p, toPitchAngle(pitch));
    appendInt16(p, toYawAngle(yaw));
    return p;
}

// 6 bytes: roll, pitch, yaw speeds (int16 hundredths).
std::string GimbalUtil::speedsPayload(float roll, float pitch, float yaw) {
    std::string p;
    for (float v : {roll, pitch, yaw}) appendInt16(p, toSpeed(v));
    return p;
}

// 12 bytes: three speeds, then three angles.
std::string GimbalUtil::speedsAnglesPayload(float roll_v, float pitch_v, float yaw_v, float roll, float pitch,
                                            float yaw) {
    return speedsPayload(roll_v, pitch_v, yaw_v) + anglesPayload(roll, pitch, yaw);
}

// 12 bytes: three speeds, then the three times (ms) as u16, their low 16 bits.
std::string GimbalUtil::speedTimePayload(float roll, float pitch, float yaw, int roll_ms, int pitch_ms,
                                         int yaw_ms) {
    std::string p = speedsPayload(roll, pitch, yaw);
    // Only the low 16 bits of each time survive: 70000 ms is sent as 4464, and -1 as 0xFFFF.
    for (int t : {roll_ms, pitch_ms, yaw_ms}) le::append16(p, static_cast<uint16_t>(t));
    return p;
}

// 18 bytes: three angles, then the six ints as u16 each.
std::string GimbalUtil::timeAnglesPayload(float roll, float pitch, float yaw, int t1, int t2, int t3, int t4,
                                          int t5, int t6) {
    std::string p = anglesPayload(roll, pitch, yaw);
    for (int t : {t1, t2, t3, t4, t5, t6}) le::append16(p, static_cast<uint16_t>(t));
    return p;
}

// 1 byte: the angle in tenths, truncated toward zero, clamped to -120..120
// (121 and -121 are the save and exit codes).
bool GimbalUtil::trimRollPayload(float degrees, std::string* payload) {
    // A NaN angle refuses and leaves *payload untouched; infinities clamp to ±120 like any large
    // angle. Example: -20 degrees gives -200, clamped to -120, sent as 0x88.
    if (std::isnan(degrees)) return false;
    // Clamped as a float first, so that a huge angle cannot overflow the cast.
    const float tenths = std::clamp(degrees * static_cast<float>(kTrimScale), static_cast<float>(-kTrimLimit),
                                    static_cast<float>(kTrimLimit));
    *payload = oneByte(static_cast<int>(tenths));
    return true;
}

// 1 byte: the flags in bits 0, 1 and 2.
std::string GimbalUtil::lockPayload(bool first, bool second, bool third) {
    // Example: (true, false, true) gives the byte 5.
    return oneByte((first ? 1 : 0) | (second ? 2 : 0) | (third ? 4 : 0));
}

// 3 bytes: each sensitivity clamped to 0..20.
std::string GimbalUtil::sensitivityPayload(int roll, int pitch, int yaw) {
    std::string p;
    // Example: 25 is sent as 20 and -3 as 0.
    for (int v : {roll, pitch, yaw}) p += oneByte(std::clamp(v, 0, 20));
    return p;
}

// 16 bytes: four int32, roll, pitch and yaw in hundredths, the time in ms.
bool GimbalUtil::triggerPresetPayload(float roll, float pitch, float yaw, float seconds,
                                      std::string* payload) {
    // All four values are checked before anything is built, so a refusal leaves *payload as it
    // was.
    for (float v : {roll, pitch, yaw, seconds}) {
        if (!std::isfinite(v)) return false;
    }
    std::string p;
    // The product is formed in float, then saturated: a yaw of 12.5 becomes 1250, and 2.5 s
    // becomes 2500 ms.
    for (float v : {roll, pitch, yaw}) le::append32(p, static_cast<uint32_t>(saturatedInt32(v * 100.0f)));
    le::append32(p, static_cast<uint32_t>(saturatedInt32(seconds * 1000.0f)));
    *payload = p;
    return true;
}

// ---- commands ----------------------------------------------------------------

void GimbalUtil::sendCommand(int cmdid, int pktType, const std::string& payload) {
    // Every command goes to the gimbal in the GIMBAL command set; an empty payload makes the
    // header EMPTY.
    send(header(pktType, !payload.empty(), Device::GIMBAL, CmdSet::GIMBAL, cmdid), payload, policyOf(cmdid));
}

void GimbalUtil::QueryStatus() {
    sendCommand(GimbalCmd::STATUS, PktType::SYNC_CON, "");
}

void GimbalUtil::SetEulerDegree(float roll, float pitch, float yaw) {
    sendCommand(GimbalCmd::SET_EULER_DEGREE, PktType::SYNC_CON, anglesPayload(roll, pitch, yaw));
}

void GimbalUtil::SetMotorDegree(float roll, float pitch, float yaw) {
    sendCommand(GimbalCmd::SET_MOTOR_DEGREE, PktType::SYNC_CON, anglesPayload(roll, pitch, yaw));
}

void GimbalUtil::SetSpeed(float roll, float pitch, float yaw) {
    sendCommand(GimbalCmd::SET_SPEED, PktType::SYNC_CON, speedsPayload(roll, pitch, yaw));
}

void GimbalUtil::SetSpeedTime(float roll, float pitch, float yaw, int roll_ms, int pitch_ms, int yaw_ms) {
    sendCommand(GimbalCmd::SET_SPEED_TIME, PktType::SYNC_CON,
                speedTimePayload(roll, pitch, yaw, roll_ms, pitch_ms, yaw_ms));
}

void GimbalUtil::SetSpeedEulerDegree(float roll_v, float pitch_v, float yaw_v, float roll, float pitch,
                                     float yaw) {
    sendCommand(GimbalCmd::SET_SPEED_EULER_DEGREE, PktType::SYNC_CON,
                speedsAnglesPayload(roll_v, pitch_v, yaw_v, roll, pitch, yaw));
}

void GimbalUtil::Stop() {
    // The one-byte payload 1 is the whole request, as in Reset().
    sendCommand(GimbalCmd::STOP, PktType::SYNC_CON, oneByte(1));
}

void GimbalUtil::SetTimeEulerDegree(float roll, float pitch, float yaw, int t1, int t2, int t3, int t4,
                                    int t5, int t6) {
    sendCommand(GimbalCmd::SET_TIME_EULER_DEGREE, PktType::SYNC_CON,
                timeAnglesPayload(roll, pitch, yaw, t1, t2, t3, t4, t5, t6));
}

void GimbalUtil::SetTimeMotorDegree(float roll, float pitch, float yaw, int t1, int t2, int t3, int t4,
                                    int t5, int t6) {
    sendCommand(GimbalCmd::SET_TIME_MOTOR_DEGREE, PktType::SYNC_CON,
                timeAnglesPayload(roll, pitch, yaw, t1, t2, t3, t4, t5, t6));
}

void GimbalUtil::SetSpeedMotorDegree(float roll_v, float pitch_v, float yaw_v, float roll, float pitch,
                                     float yaw) {
    sendCommand(GimbalCmd::SET_SPEED_MOTOR_DEGREE, PktType::SYNC_CON,
                speedsAnglesPayload(roll_v, pitch_v, yaw_v, roll, pitch, yaw));
}

void GimbalUtil::SetView(bool vertical) {
    sendCommand(GimbalCmd::SET_VIEW, PktType::SYNC_CON, oneByte(vertical ? 1 : 0));
}

void GimbalUtil::TrimRollDeg(float degrees) {
    std::string p;
    if (!trimRollPayload(degrees, &p)) {
        // Nothing is sent for a NaN angle; the error goes through LOG_LIMITED.
        LOG_LIMITED(ERROR) << "TrimRollDeg refused: the angle " << degrees << " is not a number.";
        return;
    }
    sendCommand(GimbalCmd::TRIM_ROLL, PktType::SYNC_CON, p);
}

void GimbalUtil::SaveTrimRollDeg() {
    // 121 and -121 lie outside the ±120 that trimRollPayload can produce, so these bytes are never
    // taken for an angle.
    sendCommand(GimbalCmd::TRIM_ROLL, PktType::SYNC_CON, oneByte(kTrimSave));
}

void GimbalUtil::ExitTrimRollDeg() {
    sendCommand(GimbalCmd::TRIM_ROLL, PktType::SYNC_CON, oneByte(kTrimExit));
}

void GimbalUtil::Lock(bool first, bool second, bool third) {
    sendCommand(GimbalCmd::LOCK, PktType::SYNC_CON, lockPayload(first, second, third));
}

void GimbalUtil::Reset() {
    sendCommand(GimbalCmd::RESET, PktType::SYNC_CON, oneByte(1));
}

void GimbalUtil::SetSpdSensitivity(int roll, int pitch, int yaw) {
    sendCommand(GimbalCmd::SET_SPEED_SENSITIVITY, PktType::SYNC_CON, sensitivityPayload(roll, pitch, yaw));
}

void GimbalUtil::SetSpdStepInterPolation(int mode) {
    // The mode is clamped to 0..2 and the yaw range below to 0..5. Calibrate and work mode pass
    // their low byte unclamped.
    sendCommand(GimbalCmd::SET_SPEED_INTERPOLATION, PktType::SYNC_CON, oneByte(std::clamp(mode, 0, 2)));
}

void GimbalUtil::Calibrate(int mode) {
    sendCommand(GimbalCmd::CALIBRATE, PktType::SYNC_CON, oneByte(mode));
}

// 1 is the factory recovery.
void GimbalUtil::Recovery() {
    sendCommand(GimbalCmd::RECOVERY, PktType::SYNC_CON, oneByte(1));
}

void GimbalUtil::SetYawRange(int range) {
    sendCommand(GimbalCmd::SET_YAW_RANGE, PktType::SYNC_CON, oneByte(std::clamp(range, 0, 5)));
}

void GimbalUtil::SetGimbalWorkMode(int mode) {
    sendCommand(GimbalCmd::SET_WORK_MODE, PktType::SYNC_CON, oneByte(mode));
}

void GimbalUtil::TriggerPreset(float roll, float pitch, float yaw, float seconds) {
    std::string p;
    if (!triggerPresetPayload(roll, pitch, yaw, seconds, &p)) {
        LOG_LIMITED(ERROR) << "TriggerPreset refused: roll " << roll << ", pitch " << pitch << ", yaw " << yaw
                           << ", time " << seconds << " s: every value must be a finite number.";
        return;
    }
    sendCommand(GimbalCmd::TRIGGER_PRESET, PktType::SYNC_CON, p);
}

void GimbalUtil::QueryVersion() {
    sendCommand(GimbalCmd::VERSION, PktType::SYNC_CON, "");
}

// ---- reports -----------------------------------------------------------------

// 2 bytes: the result as int16.
void GimbalUtil::NotifyTestResult(int result, int receiver) {
    std::string p;
    // Only the low 16 bits survive; an aging result such as 0x80C0 fits.
    le::append16(p, static_cast<uint16_t>(result));
    sendReport(GimbalReport::TEST_RESULT, receiver, p);
}

void GimbalUtil::NotifyStatus(const GimbalStatus& status, int receiver) {
    // This sends the raw GimbalStatus struct bytes, not the 32-byte push layout that
    // StatusParseFromString reads.
    sendReport(GimbalReport::STATUS, receiver, StatusSerializeAsString(status)->toString());
}

void GimbalUtil::NotifyVersion(const GimbalVersion& version, int receiver) {
    sendReport(GimbalReport::VERSION, receiver, VersionSerializeAsString(version)->toString());
}

// ---- records -----------------------------------------------------------------

// The status push, 32 bytes, little-endian:
//   0-19   10 x i16  the ten float fields in hundredths, in record order
//   20     u8        lock
//   21     u8        baseStatus
//   22     u8        view: any non-zero value is read as 1 (vertical)
//   23-31  9 bytes   calibrate .. errFlag2, as they are
bool GimbalUtil::StatusParseFromString(const Buffer::Ptr& buf, GimbalStatus* status) {
    // Anything other than exactly 32 bytes, or a null argument, returns false and leaves *status
    // unchanged.
    if (!buf || !status || buf->size() != kStatusPushSize) return false;
    const auto* in = reinterpret_cast<const uint8_t*>(buf->data());
    auto value = [in](int i) {
        // Example: the bytes 0x9C 0xFF read as int16 -100, which gives -1.0 degree.
        return static_cast<float>(static_cast<int16_t>(le::get16(in + 2 * i))) / 100.0f;
    };
    GimbalStatus s;
    s.roll_euler_d = value(0);
    s.pitch_euler_d = value(1);
    s.yaw_euler_d = value(2);
    s.roll_motor_d = value(3);
    s.pitch_motor_d = value(4);
    s.yaw_motor_d = value(5);
    s.roll_v = value(6);
    s.pitch_v = value(7);
    s.yaw_v = value(8);
    s.roll_ref = value(9);
    // The twelve state bytes start at offset 20, right after the ten values.
    const uint8_t* state = in + 2 * kStatusFloatCount;
    s.lock = state[0];
    s.baseStatus = state[1];
    s.view = state[2] != 0 ? 1 : 0;
    s.calibrate = state[3];
    s.sysState = state[4];
    // The biases are signed: 0xFE reads as -2.
    s.rollBiasH = static_cast<int8_t>(state[5]);
    s.rollBiasV = static_cast<int8_t>(state[6]);
    s.reserved[0] = state[7];
    s.reserved[1] = state[8];
    s.yawRange = state[9];
    s.errFlag1 = state[10];
    s.errFlag2 = state[11];
    *status = s;
    return true;
}

bool GimbalUtil::VersionParseFromString(const Buffer::Ptr& buf, GimbalVersion* version) {
    // The size must match the struct exactly; the bytes are then copied as they are.
    if (!buf || !version || buf->size() != static_cast<int>(sizeof(GimbalVersion))) return false;
    std::memcpy(version, buf->data(), sizeof(GimbalVersion));
    return true;
}

Buffer::Ptr GimbalUtil::StatusSerializeAsString(const GimbalStatus& status) {
    return recordBuffer(status);
}

Buffer::Ptr GimbalUtil::VersionSerializeAsString(const GimbalVersion& version) {
    return recordBuffer(version);
}

// `out` must hold three floats, in roll, pitch, yaw order.
void GimbalUtil::getEulerDegree(const GimbalStatus& s, float* out) {
    out[0] = s.roll_euler_d;
    out[1] = s.pitch_euler_d;
    out[2] = s.yaw_euler_d;
}

void GimbalUtil::getMotorDegree(const GimbalStatus& s, float* out) {
    out[0] = s.roll_motor_d;
    out[1] = s.pitch_motor_d;
    out[2] = s.yaw_motor_d;
}

void GimbalUtil::getVelocity(const GimbalStatus& s, float* out) {
    out[0] = s.roll_v;
    out[1] = s.pitch_v;
    out[2] = s.yaw_v;
}

// `out` must hold six floats, with the velocities after the angles at out + 3.
void GimbalUtil::getEulerDegreeAndVelocity(const GimbalStatus& s, float* out) {
    getEulerDegree(s, out);
    getVelocity(s, out + 3);
}

void GimbalUtil::getMotorDegreeAndVelocity(const GimbalStatus& s, float* out) {
    getMotorDegree(s, out);
    getVelocity(s, out + 3);
}

std::vector<bool> GimbalUtil::getLockStatus(unsigned char flags) {
    // The inverse of lockPayload: bits 0, 1 and 2 in that order.
    return {(flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0};
}

// Example: {1, 2, 30} gives "1.2.30"; a length of 0 gives an empty string.
std::string GimbalUtil::to_Versionstring(const unsigned char* bytes, unsigned length) {
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        if (i > 0) out += '.';
        out += std::to_string(unsigned{bytes[i]});
    }
    return out;
}

std::string GimbalUtil::to_SeqIDstring(const unsigned char* bytes, unsigned length) {
    std::ostringstream out;
    out << "0x" << std::hex;
    // Bytes are written in hex without zero padding: {0x0A, 0xFF} gives "0xaff", and a length of 0
    // gives "0x".
    for (unsigned i = 0; i < length; ++i) out << unsigned{bytes[i]};
    return out.str();
}

// The class follows the mean with hysteresis: it rises as soon as the mean
// passes the next class's lower threshold and falls only once the mean drops
// below the current class's own lower threshold. Comparisons are strict; the
// first rule that holds wins; when none holds the class stays.
//
//   current      rules in order
//   STABLE       > fast: FAST;   > normal: NORMAL; > slow: SLOW
//   SLOW         > fast: FAST;   > normal: NORMAL; < stable: STABLE
//   NORMAL       > fast: FAST;   < stable: STABLE; < slow: SLOW
//   FAST, other  < stable: STABLE; < slow: SLOW;   < normal: NORMAL
GimbalSpeedType GimbalUtil::classifySpeed(GimbalSpeedType current, float mean,
                                          const GimbalSpeedThresholds& t) {
    using T = GimbalSpeedType;
    // Example with thresholds stable 1, slow 5, normal 10, fast 20 and a mean of 3: SLOW stays
    // SLOW, STABLE stays STABLE, and NORMAL drops to SLOW. A NaN mean fails every comparison and
    // keeps the current class.
    switch (current) {
        case T::STABLE:
            if (mean > t.fast) return T::FAST;
            if (mean > t.normal) return T::NORMAL;
            if (mean > t.slow) return T::SLOW;
            return current;
        case T::SLOW:
            if (mean > t.fast) return T::FAST;
            if (mean > t.normal) return T::NORMAL;
            if (mean < t.stable) return T::STABLE;
            return current;
        case T::NORMAL:
            if (mean > t.fast) return T::FAST;
            if (mean < t.stable) return T::STABLE;
            if (mean < t.slow) return T::SLOW;
            return current;
        default:
            if (mean < t.stable) return T::STABLE;
            if (mean < t.slow) return T::SLOW;
            if (mean < t.normal) return T::NORMAL;
            return current;
    }
}

std::string gimbal_state_to_string(int baseStatus) {
    // Any code not listed gives "UNKNOWN".
    switch (baseStatus) {
        case 0:
            return "HOR_NORMAL";
        case 1:
            return "HOR_INVERT";
        case 21:
            return "VER_LEFT_FRONT";
        case 22:
            return "VER_LEFT_DOWN";
        case 23:
            return "VER_LEFT_UP";
        case 24:
            return "VER_RIGHT_FRONT";
        case 25:
            return "VER_RIGHT_DOWN";
        case 26:
            return "VER_RIGHT_UP";
        case 31:
            return "HOR_DOWNWARD";
        case 32:
            return "HOR_UPWARD";
        default:
            return "UNKNOWN";
    }
}

std::string gst_name(const GimbalSpeedType& type) {
    // A function-local static: built once, thread-safe.
    static const std::map<GimbalSpeedType, std::string> kNames = {
        {GimbalSpeedType::STABLE, "STABLE"},
        {GimbalSpeedType::SLOW, "SLOW"},
        {GimbalSpeedType::NORMAL, "NORMAL"},
        {GimbalSpeedType::FAST, "FAST"},
    };
    const auto it = kNames.find(type);
    // A type without an entry gives an empty string.
    return it == kNames.end() ? std::string() : it->second;
}

std::string to_json(const GimbalStatus& s, const GimbalVersion& v) {
    nlohmann::json j;
    // Floats are widened to double and byte fields to unsigned or int, so the JSON holds plain
    // numbers. The biases keep their sign.
    j["roll_euler_d"] = static_cast<double>(s.roll_euler_d);
    j["pitch_euler_d"] = static_cast<double>(s.pitch_euler_d);
    j["yaw_euler_d"] = static_cast<double>(s.yaw_euler_d);
    j["roll_motor_d"] = static_cast<double>(s.roll_motor_d);
    j["pitch_motor_d"] = static_cast<double>(s.pitch_motor_d);
    j["yaw_motor_d"] = static_cast<double>(s.yaw_motor_d);
    j["roll_v"] = static_cast<double>(s.roll_v);
    j["pitch_v"] = static_cast<double>(s.pitch_v);
    j["yaw_v"] = static_cast<double>(s.yaw_v);
    j["roll_ref"] = static_cast<double>(s.roll_ref);
    j["lock"] = unsigned{s.lock};
    j["baseStatus"] = unsigned{s.baseStatus};
    j["calibrate"] = unsigned{s.calibrate};
    j["sysState"] = unsigned{s.sysState};
    j["yawRange"] = unsigned{s.yawRange};
    j["errFlag1"] = unsigned{s.errFlag1};
    j["errFlag2"] = unsigned{s.errFlag2};
    j["rollBiasH"] = int{s.rollBiasH};
    j["rollBiasV"] = int{s.rollBiasV};
    // Only 0 reads as "Hor"; any other value is "Vert".
    j["view"] = s.view == 0 ? "Hor" : "Vert";
    // Each array's own sizeof sets how many bytes are formatted.
    j["mainVersion"] = GimbalUtil::to_Versionstring(v.mainVersion, sizeof v.mainVersion);
    j["escRollVersion"] = GimbalUtil::to_Versionstring(v.escRollVersion, sizeof v.escRollVersion);
    j["escPitchVersion"] = GimbalUtil::to_Versionstring(v.escPitchVersion, sizeof v.escPitchVersion);
    j["escYawVersion"] = GimbalUtil::to_Versionstring(v.escYawVersion, sizeof v.escYawVersion);
    j["mainSeqID"] = GimbalUtil::to_SeqIDstring(v.mainSeqID, sizeof v.mainSeqID);
    j["escRollSeqID"] = GimbalUtil::to_SeqIDstring(v.escRollSeqID, sizeof v.escRollSeqID);
    j["escPitchSeqID"] = GimbalUtil::to_SeqIDstring(v.escPitchSeqID, sizeof v.escPitchSeqID);
    j["escYawSeqID"] = GimbalUtil::to_SeqIDstring(v.escYawSeqID, sizeof v.escYawSeqID);
    // Indented by two spaces, with non-ASCII characters left unescaped.
    return j.dump(2, ' ', false);
}
