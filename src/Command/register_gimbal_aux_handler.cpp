/*
 * Registers the host's gimbal commands 400 to 412. Each handler copies fixed-offset fields out of
 * the request payload, logs them and makes one call on the Gimbal singleton. Three helper
 * registrars each cover one payload layout (angles, speed plus angles, time plus angles) and take
 * the Gimbal member to call, so another command with one of those layouts needs only one more
 * registration line. The two speed commands pass through signedSpeeds, which reads the gimbal
 * option and the camera and gimbal status. The status and version queries build a 24-byte answer,
 * and 409 only checks acknowledges.
 */
#include <glog/logging.h>

#include <cmath>
#include <cstring>
#include <string>

#include "Command/CommandFrame.h"
#include "Command/register_ai_handler.h"
#include "Device/Camera.h"
#include "Device/Gimbal.h"
#include "Device/GimbalUtil.h"
#include "Settings/AiOptions.h"
#include "kelo_core/LogLimit.h"

// The host's direct gimbal commands: each request becomes one call on the
// gimbal and is answered at once.

namespace {

// Three 4-byte floats, roll, pitch and yaw, at offsets 0, 4 and 8.
constexpr int kAnglesSize = 12;
// Six 4-byte values: three speeds then three times for 403, three speeds then three angles for 404
// and 405, three times then three angles for 406 and 407.
constexpr int kSixValuesSize = 24;
// Layout of 411: the sleep flag at byte 0, the control-only flag at byte 1, then the speed, target
// and ratio floats at 2, 6 and 10, so 1 + 1 + 3 × 4 = 14.
constexpr int kSleepSize = 14;
// Both answers have this length; the status fills 9 × 2 = 18 bytes of it and the last 6 stay zero.
constexpr int kAnswerSize = 24;
// 409 is not a host request here; it is only registered with check_acknowledge.
constexpr int kStatusNotice = 409;

// Copies sizeof(T) bytes starting at offset into a value, so unaligned payload bytes are read
// without a pointer cast; the bytes are taken in host order, and offset plus sizeof(T) must stay
// inside the size the command was registered with.
template <typename T>
T at(std::string_view p, size_t offset) {
    T v{};
    std::memcpy(&v, p.data() + offset, sizeof(T));
    return v;
}

struct Axes {
    float roll, pitch, yaw;
};

// Reads 12 bytes starting at offset; at offset 12 that is bytes 12 to 23, the end of a 24-byte
// payload.
Axes axesAt(std::string_view p, size_t offset) {
    return {at<float>(p, offset), at<float>(p, offset + 4), at<float>(p, offset + 8)};
}

// The speeds the host gives are in the picture's sense: the yaw speed turns
// unless the user inverted pan control, turns again for a mirrored picture,
// and the pitch speed turns for a flipped one. Each state is read under its
// own lock, one after another.
Axes signedSpeeds(Axes v) {
    // Yaw is negated when pan control is not inverted, then negated again for a mirrored picture:
    // with no inversion and no mirror, 10 becomes -10; with no inversion and a mirror, it comes
    // back to 10.
    if (!AiOptions::Instance().gimbal_option->get().pan_control_inverted) v.yaw = -v.yaw;
    const int mirror = Camera::Instance()->get_status().mirror != 0 ? 1 : 0;
    LOG_LIMITED(WARNING) << "camera_mirror: " << mirror << ", pan inv: " << mirror;
    if (mirror) v.yaw = -v.yaw;
    const int inverted = GimbalUtil::isInverted(Gimbal::Instance()->get_status()) ? 1 : 0;
    const int flip = Camera::Instance()->get_status().flip != 0 ? 1 : 0;
    LOG_LIMITED(WARNING) << "gimbal_flip: " << inverted << ", camera_flip: " << flip
                         << ", pitch inv: " << flip;
    // Pitch follows the camera flip alone, so a flipped picture turns 5 into -5; roll is never
    // changed.
    if (flip) v.pitch = -v.pitch;
    return v;
}

// Tenths of a unit in 16 bits. The stored status comes from 16-bit
// hundredths, so every value fits.
int16_t tenths(float v) {
    // Truncates toward zero: 12.34 gives 123 and -5.67 gives -56.
    return static_cast<int16_t>(static_cast<int32_t>(v * 10.0f));
}

// Nine values from one status snapshot: Euler roll, pitch and yaw, motor roll, pitch and yaw, then
// the three speeds, each written as two bytes at offset 2 × i in host byte order.
Buffer::Ptr statusAnswer() {
    const GimbalStatus s = Gimbal::Instance()->get_status();
    const float values[] = {s.roll_euler_d, s.pitch_euler_d, s.yaw_euler_d, s.roll_motor_d, s.pitch_motor_d,
                            s.yaw_motor_d,  s.roll_v,        s.pitch_v,     s.yaw_v};
    auto buf = BufferRaw::make(std::string(kAnswerSize, '\0'));
    for (size_t i = 0; i < 9; ++i) {
        const int16_t t = tenths(values[i]);
        std::memcpy(buf->data() + 2 * i, &t, sizeof(t));
    }
    return buf;
}

// The main version bytes come first, and the sequence id is copied right after them into a
// zero-filled answer.
Buffer::Ptr versionAnswer() {
    const GimbalVersion v = Gimbal::Instance()->get_version();
    auto buf = BufferRaw::make(std::string(kAnswerSize, '\0'));
    std::memcpy(buf->data(), v.mainVersion, sizeof(v.mainVersion));
    std::memcpy(buf->data() + sizeof(v.mainVersion), v.mainSeqID, sizeof(v.mainSeqID));
    return buf;
}

// 411: the wait of the wake is computed from these values, so each must be
// a finite number.
void registerSleepOrWake() {
    // Registered with register_command rather than register_simple_request, so a payload of the
    // right size that holds a non-finite float gets PAYLOAD_INVALID and never reaches the gimbal.
    register_command(411, [](const rpccPacket& pkt) {
        if (!accept_request(pkt, kSleepSize)) return;
        LOG_LIMITED(WARNING) << "AI_GIMBAL_AUX_CTRL_PITCH_FOR_SLEEP_AND_WAKE" << from_sender(pkt);
        const std::string_view p = pkt.payload();
        // Any nonzero byte counts as true, for both flags.
        const bool sleep = p[0] != 0;
        const bool ctrlOnly = p[1] != 0;
        const float speed = at<float>(p, 2);
        const float target = at<float>(p, 6);
        const float ratio = at<float>(p, 10);
        if (!std::isfinite(speed) || !std::isfinite(target) || !std::isfinite(ratio)) {
            LOG_LIMITED(ERROR) << print_packet(pkt, "payload parse failed.");
            answer_request(pkt, AnswerCode::PAYLOAD_INVALID, "");
            return;
        }
        LOG_LIMITED(WARNING) << "Call Data: sleep=" << true_false(sleep)
                             << ", gimbal_ctrl_only=" << true_false(ctrlOnly) << ", pitch_speed=" << speed
                             << ", pitch_target=" << target << ", timr_ratio=" << ratio;
        // The call returns before OK is answered, so the host hears OK only after sleep_or_wake is
        // done.
        Gimbal::Instance()->sleep_or_wake(sleep, ctrlOnly, speed, target, ratio);
        answer_request(pkt, AnswerCode::OK, "");
    });
}

// Shared by 400 and 401. The member pointer picks the Gimbal method, and the lambda captures it by
// value so it is still valid when the request arrives.
void registerAngles(int cmdid, const char* name, void (Gimbal::*move)(float, float, float)) {
    register_simple_request(cmdid, name, kAnglesSize, [move](std::string_view p) {
        const Axes a = axesAt(p, 0);
        LOG_LIMITED(WARNING) << "Call Data: " << a.roll << ", " << a.pitch << ", " << a.yaw;
        (Gimbal::Instance()->*move)(a.roll, a.pitch, a.yaw);
        return nullptr;
    });
}

// Shared by 404 and 405: three speeds at 0, then three angles at 12.
void registerSpeedAngles(int cmdid, const char* name,
                         void (Gimbal::*move)(float, float, float, float, float, float)) {
    register_simple_request(cmdid, name, kSixValuesSize, [move](std::string_view p) {
        const Axes v = axesAt(p, 0);
        const Axes a = axesAt(p, 12);
        LOG_LIMITED(WARNING) << "Call Data: speed=" << v.roll << ", " << v.pitch << ", " << v.yaw
                             << ", degree=" << a.roll << ", " << a.pitch << ", " << a.yaw;
        (Gimbal::Instance()->*move)(v.roll, v.pitch, v.yaw, a.roll, a.pitch, a.yaw);
        return nullptr;
    });
}

void registerTimeAngles(int cmdid, const char* name,
                        void (Gimbal::*move)(float, float, float, int, int, int, int, int, int)) {
    register_simple_request(cmdid, name, kSixValuesSize, [move](std::string_view p) {
        // Each time is passed twice, once as read and once divided by ten: 1234 ms gives 1234 and
        // 123, and -15 gives -15 and -1.
        const int32_t t1 = at<int32_t>(p, 0), t2 = at<int32_t>(p, 4), t3 = at<int32_t>(p, 8);
        const Axes a = axesAt(p, 12);
        LOG_LIMITED(WARNING) << "Call Data: time(ms)=" << t1 << ", " << t2 << ", " << t3
                             << ", degree=" << a.roll << ", " << a.pitch << ", " << a.yaw;
        // Integer division truncates toward zero.
        (Gimbal::Instance()->*move)(a.roll, a.pitch, a.yaw, t1, t2, t3, t1 / 10, t2 / 10, t3 / 10);
        return nullptr;
    });
}

}  // namespace

void register_ai_gimbal_aux_handler() {
    registerSleepOrWake();
    registerAngles(400, "AI_GIMBAL_AUX_SET_EULER_ANGLE", &Gimbal::setEulerDegree);
    registerAngles(401, "AI_GIMBAL_AUX_SET_MOTOR_ANGLE", &Gimbal::setMotorDegree);
    // Unlike 400 and 401, the speeds are changed to the picture's sense before the call.
    register_simple_request(402, "AI_GIMBAL_AUX_SET_SPEED", kAnglesSize, [](std::string_view p) {
        const Axes v = axesAt(p, 0);
        LOG_LIMITED(WARNING) << "Call Data: " << v.roll << ", " << v.pitch << ", " << v.yaw;
        const Axes s = signedSpeeds(v);
        Gimbal::Instance()->setSpeed(s.roll, s.pitch, s.yaw);
        return nullptr;
    });
    register_simple_request(403, "AI_GIMBAL_AUX_SET_SPEED_TIME", kSixValuesSize, [](std::string_view p) {
        const Axes v = axesAt(p, 0);
        // Here the times follow the speeds, at 12, 16 and 20, the reverse of the time-plus-angle
        // layout of 406 and 407.
        const int32_t t1 = at<int32_t>(p, 12), t2 = at<int32_t>(p, 16), t3 = at<int32_t>(p, 20);
        LOG_LIMITED(WARNING) << "Call Data: speed=" << v.roll << ", " << v.pitch << ", " << v.yaw
                             << ", time(ms)=" << t1 << ", " << t2 << ", " << t3;
        const Axes s = signedSpeeds(v);
        Gimbal::Instance()->setSpeedTime(s.roll, s.pitch, s.yaw, t1, t2, t3);
        return nullptr;
    });
    registerSpeedAngles(404, "AI_GIMBAL_AUX_SET_SPEED_EULER_ANGLE", &Gimbal::setSpeedEulerDegree);
    registerSpeedAngles(405, "AI_GIMBAL_AUX_SET_SPEED_MOTOR_ANGLE", &Gimbal::setSpeedMotorDegree);
    registerTimeAngles(406, "AI_GIMBAL_AUX_SET_TIME_EULER_ANGLE", &Gimbal::setTimeEulerDegree);
    registerTimeAngles(407, "AI_GIMBAL_AUX_SET_TIME_MOTOR_ANGLE", &Gimbal::setTimeMotorDegree);
    // Registered with size 0; the answer comes from the stored gimbal state and does not read the
    // payload.
    register_simple_request(408, "AI_GIMBAL_AUX_GET_STATUS", 0,
                            [](std::string_view) { return statusAnswer(); });
    register_simple_request(410, "AI_GIMBAL_AUX_GET_VERSION", 0,
                            [](std::string_view) { return versionAnswer(); });
    register_command(kStatusNotice, check_acknowledge);
    register_simple_request(412, "AI_GIMBAL_AUX_STOP", 0, [](std::string_view) {
        // Stops the gimbal without reading the payload.
        Gimbal::Instance()->stop();
        return nullptr;
    });
}
