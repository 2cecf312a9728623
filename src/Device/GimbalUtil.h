#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kelo_core/Buffer.h"

// The gimbal's two state records, its speed classes and the commands the
// service sends to the gimbal's motor controller (command set GIMBAL, from AI
// to GIMBAL). Angles are in degrees, speeds in degrees per second, axes always
// in the order roll, pitch, yaw (yaw is the pan axis).

#pragma pack(push, 1)
// The gimbal status as the service keeps and forwards it: 52 bytes,
// little-endian, packed. The field names are the keys of its JSON document.
//
//   byte  width  field
//   0     f32    roll_euler_d    Euler angles
//   4     f32    pitch_euler_d
//   8     f32    yaw_euler_d
//   12    f32    roll_motor_d    motor angles
//   16    f32    pitch_motor_d
//   20    f32    yaw_motor_d
//   24    f32    roll_v          speeds
//   28    f32    pitch_v
//   32    f32    yaw_v
//   36    f32    roll_ref        roll reference angle
//   40    u8     lock            bits 0-2: the three lock flags of command 34
//   41    u8     baseStatus      mounting (gimbal_state_to_string); 1 upside down,
//                                20-29 vertical
//   42    u8     view            0 horizontal, 1 vertical
//   43    u8     calibrate
//   44    u8     sysState
//   45    i8     rollBiasH       roll bias, horizontal view
//   46    i8     rollBiasV       roll bias, vertical view
//   47    2      reserved        carried as received
//   49    u8     yawRange        command 40
//   50    u8     errFlag1
//   51    u8     errFlag2
struct GimbalStatus {
    float roll_euler_d = 0;
    float pitch_euler_d = 0;
    float yaw_euler_d = 0;
    float roll_motor_d = 0;
    float pitch_motor_d = 0;
    float yaw_motor_d = 0;
    float roll_v = 0;
    float pitch_v = 0;
    float yaw_v = 0;
    float roll_ref = 0;
    uint8_t lock = 0;
    uint8_t baseStatus = 0;
    uint8_t view = 0;
    uint8_t calibrate = 0;
    uint8_t sysState = 0;
    int8_t rollBiasH = 0;
    int8_t rollBiasV = 0;
    uint8_t reserved[2] = {};
    uint8_t yawRange = 0;
    uint8_t errFlag1 = 0;
    uint8_t errFlag2 = 0;
};

// The gimbal's version answer (command 64), kept and forwarded as it came:
// 64 bytes.
//
//   byte  width  field
//   0     4      mainVersion       four numbers each
//   4     4      escRollVersion
//   8     4      escPitchVersion
//   12    4      escYawVersion
//   16    12     mainSeqID         serial identifiers
//   28    12     escRollSeqID
//   40    12     escPitchSeqID
//   52    12     escYawSeqID
struct GimbalVersion {
    uint8_t mainVersion[4] = {};
    uint8_t escRollVersion[4] = {};
    uint8_t escPitchVersion[4] = {};
    uint8_t escYawVersion[4] = {};
    uint8_t mainSeqID[12] = {};
    uint8_t escRollSeqID[12] = {};
    uint8_t escPitchSeqID[12] = {};
    uint8_t escYawSeqID[12] = {};
};
#pragma pack(pop)

static_assert(sizeof(GimbalStatus) == 52, "the gimbal status is kept and forwarded as 52 bytes");
static_assert(sizeof(GimbalVersion) == 64, "the gimbal version is 64 bytes on the wire");

// How fast the gimbal moves, classified from its recent speeds (gst_name).
enum class GimbalSpeedType : int { STABLE = 0, SLOW = 1, NORMAL = 2, FAST = 3 };

// The mean speeds (degrees per second) between the speed classes.
struct GimbalSpeedThresholds {
    float stable = 0;  // below: STABLE
    float slow = 0;    // below: SLOW or less
    float normal = 0;  // below: NORMAL or less
    float fast = 0;    // above: FAST
};

// Command ids of the gimbal's command set and of the reports to other devices
// (the service's own command set).
struct GimbalCmd {
    enum : int {
        STATUS = 1,
        SET_EULER_DEGREE = 2,
        SET_MOTOR_DEGREE = 3,
        SET_SPEED = 4,
        SET_SPEED_TIME = 5,
        SET_SPEED_EULER_DEGREE = 6,
        STOP = 7,
        SET_TIME_EULER_DEGREE = 8,
        SET_TIME_MOTOR_DEGREE = 9,
        SET_SPEED_MOTOR_DEGREE = 10,
        SET_VIEW = 32,
        TRIM_ROLL = 33,
        LOCK = 34,
        RESET = 35,
        SET_SPEED_SENSITIVITY = 36,
        SET_SPEED_INTERPOLATION = 37,
        CALIBRATE = 38,
        RECOVERY = 39,
        SET_YAW_RANGE = 40,
        SET_WORK_MODE = 42,
        INIT_PRESET = 43,
        TRIGGER_PRESET = 63,
        VERSION = 64,
    };
};

struct GimbalReport {
    enum : int { TEST_RESULT = 387, STATUS = 409, VERSION = 413 };
};

// Stateless builders of the gimbal commands and reports, and helpers of the
// records. May be called from any thread.
//
// An angle or speed travels as int16 hundredths (times 100, truncated toward
// zero). kNoValue means "leave this axis alone": it is sent for a value
// outside its field's range and for one that is not finite, and callers pass
// 1000 for an axis they do not move. Ranges: speeds |v| < 179; roll
// -135 <= v < 135; pitch -90 <= v < 90; yaw -180 <= v < 180.
//
// The speed commands (SetSpeed, SetSpeedMotorDegree) are resent every 200 ms,
// three sends at most, until acknowledged; every other command and report
// goes out once and waits 500 ms for its acknowledge.
class GimbalUtil {
public:
    static constexpr int16_t kNoValue = INT16_MIN;
    // Passed by callers for an axis they leave alone; outside every range.
    static constexpr float kLeaveAxis = 1000.0f;

    static void QueryStatus();
    static void SetEulerDegree(float roll, float pitch, float yaw);
    static void SetMotorDegree(float roll, float pitch, float yaw);
    static void SetSpeed(float roll, float pitch, float yaw);
    static void SetSpeedTime(float roll, float pitch, float yaw, int roll_ms, int pitch_ms, int yaw_ms);
    static void SetSpeedEulerDegree(float roll_v, float pitch_v, float yaw_v, float roll, float pitch,
                                    float yaw);
    static void Stop();
    // t4-t6: every caller passes a tenth of t1-t3.
    static void SetTimeEulerDegree(float roll, float pitch, float yaw, int t1, int t2, int t3, int t4, int t5,
                                   int t6);
    static void SetTimeMotorDegree(float roll, float pitch, float yaw, int t1, int t2, int t3, int t4, int t5,
                                   int t6);
    static void SetSpeedMotorDegree(float roll_v, float pitch_v, float yaw_v, float roll, float pitch,
                                    float yaw);
    static void SetView(bool vertical);
    // Tenths of a degree, clamped to +-12.0; an angle that is not a number
    // is refused (logged, nothing sent).
    static void TrimRollDeg(float degrees);
    static void SaveTrimRollDeg();
    static void ExitTrimRollDeg();
    static void Lock(bool first, bool second, bool third);
    static void Reset();
    static void SetSpdSensitivity(int roll, int pitch, int yaw);
    static void SetSpdStepInterPolation(int mode);
    static void Calibrate(int mode);
    static void Recovery();
    static void SetYawRange(int range);
    static void SetGimbalWorkMode(int mode);
    // Angles in hundredths and the time in milliseconds as int32, saturated
    // to the int32 range; a value that is not finite refuses the move
    // (logged, nothing sent).
    static void TriggerPreset(float roll, float pitch, float yaw, float seconds);
    static void QueryVersion();

    // Reports to `receiver` (NON, the service's command set).
    static void NotifyTestResult(int result, int receiver);
    static void NotifyStatus(const GimbalStatus& status, int receiver);
    static void NotifyVersion(const GimbalVersion& version, int receiver);

    // Sends one gimbal command (command set GIMBAL, to the gimbal) with
    // `payload` (none, EMPTY, when empty) under the command's send policy.
    static void sendCommand(int cmdid, int pktType, const std::string& payload);

    // The payloads of the commands above, as they go on the wire.
    static std::string anglesPayload(float roll, float pitch, float yaw);
    static std::string speedsPayload(float roll, float pitch, float yaw);
    static std::string speedsAnglesPayload(float roll_v, float pitch_v, float yaw_v, float roll, float pitch,
                                           float yaw);
    static std::string speedTimePayload(float roll, float pitch, float yaw, int roll_ms, int pitch_ms,
                                        int yaw_ms);
    static std::string timeAnglesPayload(float roll, float pitch, float yaw, int t1, int t2, int t3, int t4,
                                         int t5, int t6);
    // False (payload untouched) when the angle is not a number.
    static bool trimRollPayload(float degrees, std::string* payload);
    static std::string lockPayload(bool first, bool second, bool third);
    static std::string sensitivityPayload(int roll, int pitch, int yaw);
    // False (payload untouched) when a value is not finite.
    static bool triggerPresetPayload(float roll, float pitch, float yaw, float seconds, std::string* payload);

    // The int16 of an angle or speed: kNoValue outside [lo, hi) or when not
    // finite. Speeds use the open range (-179, 179).
    static int16_t toRollAngle(float v);
    static int16_t toPitchAngle(float v);
    static int16_t toYawAngle(float v);
    static int16_t toSpeed(float v);

    // The 32-byte status push: ten int16 hundredths in the order of the float
    // fields, then the twelve state bytes (view read as 0 or 1). False
    // (record untouched) for any other size.
    static bool StatusParseFromString(const Buffer::Ptr& buf, GimbalStatus* status);
    // False (record untouched) unless the buffer holds exactly 64 bytes.
    static bool VersionParseFromString(const Buffer::Ptr& buf, GimbalVersion* version);
    // Exactly 52 and 64 bytes, the records as in memory.
    static Buffer::Ptr StatusSerializeAsString(const GimbalStatus& status);
    static Buffer::Ptr VersionSerializeAsString(const GimbalVersion& version);

    static bool isInverted(const GimbalStatus& s) { return s.baseStatus == 1; }
    static bool isAbnormal(const GimbalStatus& s) { return s.errFlag1 != 0 || s.errFlag2 != 0; }

    // Copy-outs into the caller's array: 3 floats roll, pitch, yaw; the
    // combined forms 6, angles first.
    static void getEulerDegree(const GimbalStatus& s, float* out);
    static void getMotorDegree(const GimbalStatus& s, float* out);
    static void getVelocity(const GimbalStatus& s, float* out);
    static void getEulerDegreeAndVelocity(const GimbalStatus& s, float* out);
    static void getMotorDegreeAndVelocity(const GimbalStatus& s, float* out);

    // Bits 0, 1 and 2.
    static std::vector<bool> getLockStatus(unsigned char flags);

    // "1.2.0.15": the bytes in decimal joined by dots.
    static std::string to_Versionstring(const unsigned char* bytes, unsigned length);
    // "0xa531": the bytes in lower-case hexadecimal without leading zeros.
    static std::string to_SeqIDstring(const unsigned char* bytes, unsigned length);

    // The speed class after `current` for a mean speed: a class changes only
    // when the mean clearly leaves it (see the table in GimbalUtil.cpp).
    static GimbalSpeedType classifySpeed(GimbalSpeedType current, float mean, const GimbalSpeedThresholds& t);
};

std::string gimbal_state_to_string(int baseStatus);
// "" for a value outside the four classes.
std::string gst_name(const GimbalSpeedType& type);

// Both records as one JSON object (keys sorted, two-space indent).
std::string to_json(const GimbalStatus& status, const GimbalVersion& version);
