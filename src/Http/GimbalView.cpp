/*
 * Maps the gimbal route's JSON commands onto the Gimbal singleton: a POST goes to postFrame with
 * the name table and gimbalRunCommand, which sends each of the 22 commands to a handler or an
 * inline call. Handlers read their float members in a fixed order through readFloats, log them and
 * call the gimbal. Millisecond members become ints through truncated, and setSpeedTime first
 * adjusts the pitch and yaw signs through applySignRule, using the gimbal option and the camera's
 * mirror and flip. Each roll-axis command is refused with kRollRemoved. A GET returns the status
 * and version records as JSON text.
 */
#include "Http/GimbalView.h"

#include <glog/logging.h>

#include <cmath>
#include <limits>
#include <mutex>

#include "Device/Camera.h"
#include "Device/Gimbal.h"
#include "Device/GimbalUtil.h"
#include "Http/JsonReaders.h"
#include "Http/RequestFrame.h"
#include "Settings/AiOptions.h"

namespace {

enum class GimbalHttpCmdEnum {
    setSpeed = 0,
    setSpeedTime = 1,
    setEulerDegree = 2,
    setMotorDegree = 3,
    setSpeedEulerDegree = 4,
    setSpeedMotorDegree = 5,
    setTimeEulerDegree = 6,
    setTimeMotorDegree = 7,
    lock = 8,
    reset = 9,
    calibrate = 10,
    resetFactory = 11,
    stop = 12,
    setView = 13,
    trimRollDegree = 14,
    saveTrimRoll = 15,
    exitTrimRoll = 16,
    setSpeedSensitivity = 17,
    setSpeedInterpMode = 18,
    setYawRange = 19,
    startAgingTest = 20,
    stopAgingTest = 21,
};

// What the aging-test start passes; the test does not read them.
constexpr int kAgingType = 0;
constexpr int kAgingValue = 1000000;

// Returned by each roll-axis command: setView, trimRollDegree, saveTrimRoll and exitTrimRoll.
const char* const kRollRemoved = "cannot set in this version: roll is removed.";

const CommandTable<GimbalHttpCmdEnum>& gimbalCommandTable() {
    using C = GimbalHttpCmdEnum;
    // Built once on first use as a function-local static; the names are the command strings the
    // request body carries.
    static const CommandTable<GimbalHttpCmdEnum> table{
        {"setSpeed", C::setSpeed},
        {"setSpeedTime", C::setSpeedTime},
        {"setEulerDegree", C::setEulerDegree},
        {"setMotorDegree", C::setMotorDegree},
        {"setSpeedEulerDegree", C::setSpeedEulerDegree},
        {"setSpeedMotorDegree", C::setSpeedMotorDegree},
        {"setTimeEulerDegree", C::setTimeEulerDegree},
        {"setTimeMotorDegree", C::setTimeMotorDegree},
        {"lock", C::lock},
        {"reset", C::reset},
        {"calibrate", C::calibrate},
        {"resetFactory", C::resetFactory},
        {"stop", C::stop},
        {"setView", C::setView},
        {"trimRollDegree", C::trimRollDegree},
        {"saveTrimRoll", C::saveTrimRoll},
        {"exitTrimRoll", C::exitTrimRoll},
        {"setSpeedSensitivity", C::setSpeedSensitivity},
        {"setSpeedInterpMode", C::setSpeedInterpMode},
        {"setYawRange", C::setYawRange},
        {"startAgingTest", C::startAgingTest},
        {"stopAgingTest", C::stopAgingTest},
    };
    return table;
}

// A time in milliseconds as the gimbal operations take it: the fraction
// dropped toward zero, the int range's bound beyond it, 0 for NaN.
int truncated(double x) {
    // NaN is tested first because every comparison with NaN is false, so without this test it
    // would reach the cast, and converting NaN to int is undefined.
    if (std::isnan(x)) return 0;
    // The int limits are exactly representable as doubles, so each out-of-range value is clamped
    // before the cast; for example 1e12 gives INT_MAX, -2.9 gives -2 and 2.9 gives 2.
    if (x >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    if (x <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    return static_cast<int>(x);
}

// Floats in the value logs print as doubles with the stream's defaults.
double shown(float x) {
    return static_cast<double>(x);
}

// Reads the float members `names` into `out`, in order; the first failing
// member's answer, or null once all were read.
template <size_t N>
webcc::ResponsePtr readFloats(const HttpCommand& command, const char* const (&names)[N], float (&out)[N]) {
    // Reading stops at the first member that fails; later slots of `out` keep whatever they held,
    // and callers return the refusal at once, so those slots are never used.
    for (size_t i = 0; i < N; ++i) {
        if (auto refused = command.read(names[i], getFloatFromJson, &out[i])) return refused;
    }
    return nullptr;
}

webcc::ResponsePtr readMode(const HttpCommand& command, int* mode) {
    return command.read("mode", getIntFromJson, mode);
}

Gimbal* gimbal() {
    return Gimbal::Instance();
}

webcc::ResponsePtr setSpeed(HttpCommand& command) {
    command.announce("HTTP_SET_GIMBAL_SPEED");
    float v[3];
    // The braced list binds to the array reference, so N is deduced as 3 and must match the size
    // of `v`.
    if (auto refused = readFloats(command, {"roll", "pitch", "yaw"}, v)) return refused;
    LOG(WARNING) << "roll/pitch/yaw = " << shown(v[0]) << "/" << shown(v[1]) << "/" << shown(v[2]);
    // Unlike setSpeedTime, these speeds go to the gimbal exactly as read, with no sign rule
    // applied.
    gimbal()->setSpeed(v[0], v[1], v[2]);
    return answerDone();
}

// The pan speed is in the picture's sense: the option and the camera's mirror
// turn it round, the camera's flip turns the pitch speed round. Each setting
// is read on its own, under its own lock.
void applySignRule(float& pitchSpeed, float& yawSpeed) {
    // Worked case: yaw speed 10 with the option off and the mirror on is negated to -10 here and
    // back to 10 below; with the option on and the mirror off it stays 10.
    const bool inverted = AiOptions::Instance().gimbal_option->get().pan_control_inverted;
    if (inverted)
        LOG(WARNING) << "pan control is inverted.";
    else
        yawSpeed = -yawSpeed;

    Camera* camera = Camera::Instance();
    bool mirror = false;
    {
        std::lock_guard<std::recursive_mutex> lock(camera->status_mutex);
        mirror = camera->status.mirror != 0;
    }
    LOG(WARNING) << "camera_mirror: " << (mirror ? 1 : 0) << ", pan inv: " << (mirror ? 1 : 0);
    if (mirror) yawSpeed = -yawSpeed;

    // baseStatus only reaches the log; the pitch sign depends on the camera flip alone.
    uint8_t baseStatus = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(gimbal()->status_mutex);
        baseStatus = gimbal()->status.baseStatus;
    }
    bool flip = false;
    {
        std::lock_guard<std::recursive_mutex> lock(camera->status_mutex);
        flip = camera->status.flip != 0;
    }
    LOG(WARNING) << "gimbal_flip: " << (baseStatus == 1 ? 1 : 0) << ", camera_flip: " << (flip ? 1 : 0)
                 << ", pitch inv: " << (flip ? 1 : 0);
    if (flip) pitchSpeed = -pitchSpeed;
}

webcc::ResponsePtr setSpeedTime(HttpCommand& command) {
    command.announce("HTTP_SET_GIMBAL_SPEEDTIME");
    float v[6];
    if (auto refused =
            readFloats(command, {"rollSpeed", "pitchSpeed", "yawSpeed", "rollMs", "pitchMs", "yawMs"}, v))
        return refused;
    LOG(WARNING) << "roll/pitch/yaw Speed = " << shown(v[0]) << "/" << shown(v[1]) << "/" << shown(v[2])
                 << ", Time(ms) = " << shown(v[3]) << "/" << shown(v[4]) << "/" << shown(v[5]);
    // Only pitch and yaw pass through the sign rule; the roll speed in v[0] is sent as read.
    float pitchSpeed = v[1];
    float yawSpeed = v[2];
    applySignRule(pitchSpeed, yawSpeed);
    // Each time is truncated toward zero, so a yawMs of 1500.7 is sent as 1500.
    gimbal()->setSpeedTime(v[0], pitchSpeed, yawSpeed, truncated(v[3]), truncated(v[4]), truncated(v[5]));
    return answerDone();
}

webcc::ResponsePtr setDegree(HttpCommand& command, bool euler) {
    command.announce(euler ? "HTTP_SET_GIMBAL_EULER_DEGREE" : "HTTP_SET_GIMBAL_MOTOR_DEGREE");
    float v[3];
    if (auto refused = readFloats(command, {"roll", "pitch", "yaw"}, v)) return refused;
    LOG(WARNING) << "roll/pitch/yaw Degree = " << shown(v[0]) << "/" << shown(v[1]) << "/" << shown(v[2]);
    if (euler)
        gimbal()->setEulerDegree(v[0], v[1], v[2]);
    else
        gimbal()->setMotorDegree(v[0], v[1], v[2]);
    return answerDone();
}

webcc::ResponsePtr setSpeedDegree(HttpCommand& command, bool euler) {
    command.announce(euler ? "HTTP_SET_GIMBAL_SPEED_EULER_DEGREE" : "HTTP_SET_GIMBAL_SPEED_MOTOR_DEGREE");
    float v[6];
    if (auto refused = readFloats(
            command, {"rollSpeed", "pitchSpeed", "yawSpeed", "rollDegree", "pitchDegree", "yawDegree"}, v))
        return refused;
    LOG(WARNING) << "roll/pitch/yaw Speed = " << shown(v[0]) << "/" << shown(v[1]) << "/" << shown(v[2])
                 << ", Degree = " << shown(v[3]) << "/" << shown(v[4]) << "/" << shown(v[5]);
    if (euler)
        gimbal()->setSpeedEulerDegree(v[0], v[1], v[2], v[3], v[4], v[5]);
    else
        gimbal()->setSpeedMotorDegree(v[0], v[1], v[2], v[3], v[4], v[5]);
    return answerDone();
}

webcc::ResponsePtr setTimeDegree(HttpCommand& command, bool euler) {
    command.announce(euler ? "HTTP_SET_GIMBAL_TIME_EULER_DEGREE" : "HTTP_SET_GIMBAL_TIME_MOTOR_DEGREE");
    float v[6];
    if (auto refused =
            readFloats(command, {"rollMs", "pitchMs", "yawMs", "rollDegree", "pitchDegree", "yawDegree"}, v))
        return refused;
    LOG(WARNING) << "roll/pitch/yaw Time(ms) = " << shown(v[0]) << "/" << shown(v[1]) << "/" << shown(v[2])
                 << ", Degree = " << shown(v[3]) << "/" << shown(v[4]) << "/" << shown(v[5]);
    // The times, then a tenth of each, the product formed in double.
    const int t[6] = {truncated(v[0]),       truncated(v[1]),       truncated(v[2]),
                      truncated(v[0] * 0.1), truncated(v[1] * 0.1), truncated(v[2] * 0.1)};
    if (euler)
        gimbal()->setTimeEulerDegree(v[3], v[4], v[5], t[0], t[1], t[2], t[3], t[4], t[5]);
    else
        gimbal()->setTimeMotorDegree(v[3], v[4], v[5], t[0], t[1], t[2], t[3], t[4], t[5]);
    return answerDone();
}

webcc::ResponsePtr lock(HttpCommand& command) {
    command.announce("HTTP_GIMBAL_LOCK");
    bool on = false;
    if (auto refused = command.read("lock", getBoolFromJson, &on)) return refused;
    LOG(WARNING) << "lock mode: " << (on ? "true" : "false");
    // One flag locks or unlocks all three axes together.
    gimbal()->lock(on, on, on);
    return answerDone();
}

webcc::ResponsePtr calibrate(HttpCommand& command) {
    command.announce("HTTP_GIMBAL_CALIBRATE");
    int mode = 0;
    if (auto refused = readMode(command, &mode)) return refused;
    LOG(WARNING) << "calibration mode: " << mode;
    // The mode is passed to the gimbal without a range check.
    gimbal()->autoCalibrate(mode);
    return answerDone();
}

// The roll axis and the view switch are gone from this gimbal: the member
// is still read and logged, and the request refused.
webcc::ResponsePtr setView(HttpCommand& command) {
    command.announce("HTTP_SET_GIMBAL_VIEW");
    bool portrait = false;
    // Unlike the other handlers' "mode" members, this one is read as a boolean, so an integer mode
    // may be refused before the roll refusal is reached.
    if (auto refused = command.read("mode", getBoolFromJson, &portrait)) return refused;
    LOG(WARNING) << "set view mode: " << (portrait ? "portrait" : "landscape");
    return answerRefused(kRollRemoved);
}

webcc::ResponsePtr trimRollDegree(HttpCommand& command) {
    command.announce("HTTP_GIMBAL_TRIM_ROLL_DEGREE");
    float degree = 0;
    if (auto refused = command.read("degree", getFloatFromJson, &degree)) return refused;
    LOG(WARNING) << "trim roll degree: " << shown(degree);
    return answerRefused(kRollRemoved);
}

webcc::ResponsePtr speedSensitivity(HttpCommand& command) {
    command.announce("HTTP_SET_GIMBAL_SPEED_SENSITIVITY");
    int mode = 0;
    if (auto refused = readMode(command, &mode)) return refused;
    LOG(WARNING) << "set sensitivity mode: " << mode;
    // The mode goes to the gimbal as read; its meaning is the gimbal's.
    gimbal()->setSpeedSensitivity(mode);
    return answerDone();
}

webcc::ResponsePtr speedInterpMode(HttpCommand& command) {
    command.announce("HTTP_SET_GIMBAL_SPEED_INTERP_MODE");
    int mode = 0;
    if (auto refused = readMode(command, &mode)) return refused;
    LOG(WARNING) << "set interp mode: " << mode;
    gimbal()->setSpeedInterpolationMode(mode);
    return answerDone();
}

// The yaw range is the gimbal's own setting: the request is logged and
// answered, and nothing goes to the gimbal.
webcc::ResponsePtr yawRange(HttpCommand& command) {
    command.announce("HTTP_SET_GIMBAL_YAW_RANGE");
    int mode = 0;
    // The read still refuses a missing or unreadable mode, so only well-formed requests are
    // answered done.
    if (auto refused = readMode(command, &mode)) return refused;
    LOG(WARNING) << "set yaw range mode: " << mode;
    return answerDone();
}

webcc::ResponsePtr gimbalRunCommand(GimbalHttpCmdEnum cmd, HttpCommand& command) {
    using C = GimbalHttpCmdEnum;
    switch (cmd) {
        case C::setSpeed:
            return setSpeed(command);
        case C::setSpeedTime:
            return setSpeedTime(command);
        case C::setEulerDegree:
            return setDegree(command, true);
        case C::setMotorDegree:
            return setDegree(command, false);
        case C::setSpeedEulerDegree:
            return setSpeedDegree(command, true);
        case C::setSpeedMotorDegree:
            return setSpeedDegree(command, false);
        case C::setTimeEulerDegree:
            return setTimeDegree(command, true);
        case C::setTimeMotorDegree:
            return setTimeDegree(command, false);
        case C::lock:
            return lock(command);
        case C::reset:
            command.announce("HTTP_GIMBAL_RESET");
            gimbal()->reset();
            return answerDone();
        case C::calibrate:
            return calibrate(command);
        case C::resetFactory:
            command.announce("HTTP_GIMBAL_RESET_FACTORY");
            gimbal()->reset_factory();
            return answerDone();
        case C::stop:
            command.announce("HTTP_GIMBAL_STOP");
            gimbal()->stop();
            return answerDone();
        case C::setView:
            return setView(command);
        case C::trimRollDegree:
            return trimRollDegree(command);
        case C::saveTrimRoll:
            // saveTrimRoll reads no members and calls nothing on the gimbal.
            return answerRefused(kRollRemoved);
        case C::exitTrimRoll:
            // Leaving a trim the gimbal may still be in is harmless; setting
            // one is what this version no longer offers.
            gimbal()->exitRollAngle();
            // The answer is a refusal even though the exit call above has been made.
            return answerRefused(kRollRemoved);
        case C::setSpeedSensitivity:
            return speedSensitivity(command);
        case C::setSpeedInterpMode:
            return speedInterpMode(command);
        case C::setYawRange:
            return yawRange(command);
        case C::startAgingTest:
            command.announce("HTTP_START_GIMBAL_AGING_TEST");
            // A start while a test runs is refused, and logged, by the test.
            gimbal()->aging_test(kAgingType, kAgingValue);
            // The answer is done even when the test turns the start away, since the handler does
            // not look at the outcome.
            return answerDone();
        case C::stopAgingTest:
            command.announce("HTTP_STOP_GIMBAL_AGING_TEST");
            gimbal()->aging_stop();
            return answerDone();
    }
    // Every case returns, so only a value outside the enumerators reaches this refusal.
    return answerRefused();
}

}  // namespace

webcc::ResponsePtr GimbalView::Handle(webcc::RequestPtr request) {
    return dispatchMethod(*this, request);
}

webcc::ResponsePtr GimbalView::Get(webcc::RequestPtr /*request*/) {
    // Each record under its own lock, one after the other.
    const GimbalStatus status = gimbal()->get_status();
    const GimbalVersion version = gimbal()->get_version();
    // Both records are copies taken before this line, so the JSON is built with no gimbal lock
    // held.
    return answerJsonText(to_json(status, version));
}

webcc::ResponsePtr GimbalView::Post(webcc::RequestPtr request) {
    // The body's command name is looked up in gimbalCommandTable before gimbalRunCommand runs.
    return postFrame(*request, gimbalCommandTable(), gimbalRunCommand);
}
