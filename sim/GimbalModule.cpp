#include "sim/GimbalModule.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include <glog/logging.h>

#include "kelo_core/LittleEndian.h"
#include "kelo_core/LogLimit.h"
#include "sim/PacketLink.h"

namespace devsim {

namespace {

constexpr int kGimbalCommandSet = 3;

// Command ids of set 3, as the service sends them to the gimbal (and the
// gimbal pushes its status on QueryStatus's id).
enum class GimbalCommand : int {
    QueryStatus = 1,
    SetEulerDegree = 2,
    SetMotorDegree = 3,
    SetSpeed = 4,
    SetSpeedTime = 5,
    SetSpeedEulerDegree = 6,
    Stop = 7,
    SetTimeEulerDegree = 8,
    SetTimeMotorDegree = 9,
    SetSpeedMotorDegree = 10,
    SetView = 32,
    TrimRoll = 33,
    Lock = 34,
    Reset = 35,
    SetSensitivity = 36,
    SetInterpolation = 37,
    Calibrate = 38,
    Recovery = 39,
    SetYawRange = 40,
    SetWorkMode = 42,
    BootPose = 43,
    TriggerPreset = 63,
    QueryVersion = 64,
};

constexpr int kGimbalPayloadSizeInvalid = 11;
constexpr int kNotSupported = -1;
constexpr size_t kStatusRecordSize = 32;

// The int16 that stands for "no value" on an axis.
constexpr int16_t kNoValue = std::numeric_limits<int16_t>::min();
// The two special values of the roll trim byte; others are tenths of a degree.
constexpr int8_t kTrimSave = 121;
constexpr int8_t kTrimExit = -121;
constexpr int kTrimLimit = 120;
constexpr uint8_t kLockMask = 0x07;
constexpr uint8_t kMaxYawRange = 5;

// Halvings of a sub-step in the search for the brake point: 10 ms / 2^40 is
// far below anything the model could tell apart.
constexpr int kBrakePointIterations = 40;

constexpr int kMaxSubSteps = 100000;

constexpr int64_t kPushPeriodNs = static_cast<int64_t>(GimbalModule::kPushPeriodS * 1e9);
static_assert(GimbalModule::kPushPeriodS <= 0.1, "the service's watchdog needs a push every 300 ms");

// The payload each command needs; nullopt for ids the gimbal does not know.
//   2, 3 angles: roll, pitch, yaw i16 | 4 speeds: roll, pitch, yaw i16
//   5 speeds i16 x3, times ms u16 x3 | 6, 10 speeds i16 x3, angles i16 x3
//   8, 9 angles i16 x3, times ms u16 x3, three further u16 (not used)
//   7, 32-35, 37-40, 42 one byte | 36 three bytes
//   43 boot pose: roll, pitch, pan f32 | 63 roll, pitch, yaw x100 i32, time ms i32
// Angles and speeds in hundredths; 0x8000 leaves that axis alone.
std::optional<size_t> gimbalRequiredPayload(int cmdid) {
    switch (static_cast<GimbalCommand>(cmdid)) {
        case GimbalCommand::QueryStatus:
        case GimbalCommand::QueryVersion:
            return 0;
        case GimbalCommand::SetEulerDegree:
        case GimbalCommand::SetMotorDegree:
        case GimbalCommand::SetSpeed:
            return 6;
        case GimbalCommand::SetSpeedTime:
        case GimbalCommand::SetSpeedEulerDegree:
        case GimbalCommand::SetSpeedMotorDegree:
        case GimbalCommand::BootPose:
            return 12;
        case GimbalCommand::SetTimeEulerDegree:
        case GimbalCommand::SetTimeMotorDegree:
            return 18;
        case GimbalCommand::TriggerPreset:
            return 16;
        case GimbalCommand::SetSensitivity:
            return 3;
        case GimbalCommand::Stop:
        case GimbalCommand::SetView:
        case GimbalCommand::TrimRoll:
        case GimbalCommand::Lock:
        case GimbalCommand::Reset:
        case GimbalCommand::SetInterpolation:
        case GimbalCommand::Calibrate:
        case GimbalCommand::Recovery:
        case GimbalCommand::SetYawRange:
        case GimbalCommand::SetWorkMode:
            return 1;
    }
    return std::nullopt;
}

// An angle or speed of an int16 field, nullopt for "no value".
std::optional<double> hundredths(const std::string& p, size_t at) {
    const auto raw = static_cast<int16_t>(le::get16(p, at));
    if (raw == kNoValue) return std::nullopt;
    return raw / 100.0;
}

// TriggerPreset's int32 fields have no marker of their own: a value an int16
// field could not carry (such as the 1000 degrees callers pass for "leave
// alone") leaves the axis alone, like the int16 marker does.
std::optional<double> wideHundredths(const std::string& p, size_t at) {
    const auto raw = static_cast<int32_t>(le::get32(p, at));
    if (raw <= kNoValue || raw > std::numeric_limits<int16_t>::max()) return std::nullopt;
    return raw / 100.0;
}

double milliseconds(const std::string& p, size_t at) {
    return le::get16(p, at) / 1000.0;
}

int16_t saturatedHundredths(double value) {
    const double scaled = std::round(value * 100.0);
    if (!(scaled > std::numeric_limits<int16_t>::min())) return std::numeric_limits<int16_t>::min();
    if (scaled > std::numeric_limits<int16_t>::max()) return std::numeric_limits<int16_t>::max();
    return static_cast<int16_t>(scaled);
}

double sign(double v) {
    return v < 0 ? -1.0 : 1.0;
}

std::array<uint8_t, 64> defaultVersion() {
    std::array<uint8_t, 64> v{};
    const uint8_t versions[4][4] = {{1, 2, 0, 15}, {1, 0, 0, 3}, {1, 0, 0, 3}, {1, 0, 0, 3}};
    for (size_t i = 0; i < 4; ++i) std::copy(versions[i], versions[i] + 4, v.begin() + 4 * i);
    // Serial identifiers: "SIMG" and the controller's number in the last byte.
    for (size_t id = 0; id < 4; ++id) {
        const size_t at = 16 + 12 * id;
        const uint8_t prefix[4] = {'S', 'I', 'M', 'G'};
        std::copy(prefix, prefix + 4, v.begin() + at);
        v[at + 11] = static_cast<uint8_t>(id + 1);
    }
    return v;
}

}  // namespace

GimbalModule::GimbalModule() : version_(defaultVersion()) {
    axes_[0].min = kRollMin;
    axes_[0].max = kRollMax;
    axes_[1].min = kPitchMin;
    axes_[1].max = kPitchMax;
    axes_[2].min = kYawMin;
    axes_[2].max = kYawMax;
}

bool GimbalModule::isGimbalCommand(const SimPacket& in) const {
    return in.receiver == kDevGimbal && in.cmdset == kGimbalCommandSet && in.pktType != kAck;
}

void GimbalModule::setFailing(int cmdid, int code) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (code == 0) {
        failing_.erase(cmdid);
    } else {
        failing_[cmdid] = code;
    }
}

bool GimbalModule::handle(const SimPacket& in, PacketLink& link) {
    if (!isGimbalCommand(in)) return false;
    SimPacket answer = makeAck(in);
    bool silent = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        commands_.add({in.cmdid, in.pktType, in.seq, in.payload, timesource::now()});
        silent = std::find(silent_.begin(), silent_.end(), in.cmdid) != silent_.end();
        const std::optional<size_t> required = gimbalRequiredPayload(in.cmdid);
        int refusal = 0;
        if (!required) {
            refusal = kNotSupported;
        } else if (in.payload.size() < *required) {
            refusal = kGimbalPayloadSizeInvalid;
        } else {
            answer.payload = apply(in);
            const auto failing = failing_.find(in.cmdid);
            if (failing != failing_.end()) {
                refusal = failing->second;
                answer.payload.clear();
            }
        }
        if (refusal != 0) {
            LOG_LIMITED(WARNING) << logLine(in, refusal == kNotSupported ? "unknown gimbal command, refused"
                                                : refusal == kPayloadSizeInvalid
                                                    ? "payload size invalid, refused"
                                                    : "failed as asked");
            answer.failed = true;
            std::string code;
            le::append16(code, static_cast<uint16_t>(refusal));
            answer.options.insert(answer.options.begin(), {kOptError, code});
        }
    }
    if (!answer.payload.empty()) answer.pldType = kPayloadBinary;
    if (expectsAck(in.pktType) && !silent) link.send(answer);
    return true;
}

std::string GimbalModule::apply(const SimPacket& in) {
    const std::string& p = in.payload;
    switch (static_cast<GimbalCommand>(in.cmdid)) {
        case GimbalCommand::QueryStatus:
            return record();
        case GimbalCommand::QueryVersion:
            return std::string(version_.begin(), version_.end());
        case GimbalCommand::SetEulerDegree:
        case GimbalCommand::SetMotorDegree:
            for (size_t i = 0; i < 3; ++i) {
                if (auto angle = hundredths(p, 2 * i)) moveTo(axes_[i], *angle, kDefaultMoveSpeedDps);
            }
            break;
        case GimbalCommand::SetSpeed:
            for (size_t i = 0; i < 3; ++i) {
                if (auto speed = hundredths(p, 2 * i)) runAt(axes_[i], *speed);
            }
            break;
        case GimbalCommand::SetSpeedTime:
            for (size_t i = 0; i < 3; ++i) {
                if (auto speed = hundredths(p, 2 * i)) runAt(axes_[i], *speed, milliseconds(p, 6 + 2 * i));
            }
            break;
        case GimbalCommand::SetSpeedEulerDegree:
        case GimbalCommand::SetSpeedMotorDegree:
            // The angle decides whether an axis moves; a missing or zero
            // speed would never arrive, so it means the default speed.
            for (size_t i = 0; i < 3; ++i) {
                const auto angle = hundredths(p, 6 + 2 * i);
                if (!angle) continue;
                const auto speed = hundredths(p, 2 * i);
                moveTo(axes_[i], *angle, speed && *speed != 0 ? std::abs(*speed) : kDefaultMoveSpeedDps);
            }
            break;
        case GimbalCommand::Stop:
            for (Axis& axis : axes_) runAt(axis, 0);
            break;
        case GimbalCommand::SetTimeEulerDegree:
        case GimbalCommand::SetTimeMotorDegree:
            for (size_t i = 0; i < 3; ++i) {
                if (auto angle = hundredths(p, 2 * i))
                    moveInTime(axes_[i], *angle, milliseconds(p, 6 + 2 * i));
            }
            break;
        case GimbalCommand::TriggerPreset: {
            const double seconds = std::max<int32_t>(0, static_cast<int32_t>(le::get32(p, 12))) / 1000.0;
            for (size_t i = 0; i < 3; ++i) {
                if (auto angle = wideHundredths(p, 4 * i)) moveInTime(axes_[i], *angle, seconds);
            }
            break;
        }
        case GimbalCommand::SetView:
            vertical_ = p[0] != 0;
            break;
        case GimbalCommand::TrimRoll: {
            // Trimming changes the current view's bias at once; save keeps it,
            // exit returns to the last saved one.
            const auto value = static_cast<int8_t>(p[0]);
            const size_t view = vertical_ ? 1 : 0;
            if (value == kTrimSave) {
                savedRollBias_[view] = rollBias_[view];
            } else if (value == kTrimExit) {
                rollBias_[view] = savedRollBias_[view];
            } else {
                rollBias_[view] = static_cast<int8_t>(std::clamp<int>(value, -kTrimLimit, kTrimLimit));
            }
            break;
        }
        case GimbalCommand::Lock:
            lock_ = static_cast<uint8_t>(p[0]) & kLockMask;
            break;
        case GimbalCommand::Reset:
            for (Axis& axis : axes_) moveTo(axis, 0, kDefaultMoveSpeedDps);
            break;
        case GimbalCommand::Calibrate:
            calibrate_ = static_cast<uint8_t>(p[0]);
            break;
        case GimbalCommand::Recovery:
            lock_ = 0;
            rollBias_ = {};
            savedRollBias_ = {};
            yawRange_ = 0;
            break;
        case GimbalCommand::SetYawRange:
            yawRange_ = std::min(static_cast<uint8_t>(p[0]), kMaxYawRange);
            break;
        case GimbalCommand::BootPose:
            bootPose_ = {le::getF32(p, 0), le::getF32(p, 4), le::getF32(p, 8)};
            break;
        case GimbalCommand::SetSensitivity:
        case GimbalCommand::SetInterpolation:
        case GimbalCommand::SetWorkMode:
            // Tunings of the real motor loop; the model has none to change.
            break;
    }
    return "";
}

void GimbalModule::runAt(Axis& axis, double speed, double seconds) {
    axis.mode = Axis::Mode::Speed;
    axis.commandedSpeed = std::clamp(speed, -kMaxSpeedDps, kMaxSpeedDps);
    axis.runTime = seconds;
}

void GimbalModule::moveTo(Axis& axis, double target, double speed) {
    axis.mode = Axis::Mode::Angle;
    axis.target = std::clamp<double>(target, axis.min, axis.max);
    axis.cruiseSpeed = std::min(std::abs(speed), kMaxSpeedDps);
}

// The cruise speed v of a move that accelerates, cruises and brakes at a over
// the distance d in the time T: d = v (T - v / a), the smaller root. When the
// time is too short for that, the axis goes as fast as it can.
void GimbalModule::moveInTime(Axis& axis, double target, double seconds) {
    const double to = std::clamp<double>(target, axis.min, axis.max);
    const double distance = std::abs(to - axis.angle);
    const double a = kAccelerationDps2;
    const double discriminant = a * a * seconds * seconds - 4 * a * distance;
    const double speed =
        seconds > 0 && discriminant >= 0 ? (a * seconds - std::sqrt(discriminant)) / 2 : kMaxSpeedDps;
    moveTo(axis, to, speed);
}

void GimbalModule::tick(double dtSeconds, PacketLink& link) {
    if (!(dtSeconds > 0)) return;
    std::optional<SimPacket> push;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Every step is integrated exactly, so a jump of the time source
        // (hours of a suspended process) may take longer sub-steps: the cap
        // bounds only the work.
        const int steps = static_cast<int>(
            std::clamp(std::ceil(dtSeconds / kMaxSubStepS - 1e-9), 1.0, static_cast<double>(kMaxSubSteps)));
        const double h = dtSeconds / steps;
        for (int s = 0; s < steps; ++s) {
            for (Axis& axis : axes_) stepAxis(axis, h);
        }
        // Push timing in whole nanoseconds, so that steps of 10 ms push
        // exactly every fifth step. A step longer than the period sends one
        // push, not a burst of copies of the same state.
        sincePushNs_ += std::llround(dtSeconds * 1e9);
        const bool due = sincePushNs_ >= kPushPeriodNs;
        // The cadence goes on while pushing is off, so pushes resume on it.
        if (due) sincePushNs_ %= kPushPeriodNs;
        if (due && pushing_) {
            SimPacket p;
            p.pktType = kNon;
            p.pldType = kPayloadBinary;
            p.sender = kDevGimbal;
            p.receiver = kDevAi;
            p.cmdset = kGimbalCommandSet;
            p.cmdid = static_cast<int>(GimbalCommand::QueryStatus);
            p.payload = record();
            push = p;
        }
    }
    if (push) {
        push->seq = link.nextSeq();
        if (link.trySend(*push)) ++pushes_;
    }
}

void GimbalModule::stepAxis(Axis& axis, double seconds) {
    if (axis.mode == Axis::Mode::Speed) {
        if (axis.runTime >= 0 && axis.runTime < seconds) {
            // The run ends within this step: run for what is left, then brake.
            advance(axis, axis.commandedSpeed, axis.runTime);
            seconds -= axis.runTime;
            axis.runTime = -1;
            axis.commandedSpeed = 0;
        } else if (axis.runTime >= 0) {
            axis.runTime -= seconds;
        }
        advance(axis, axis.commandedSpeed, seconds);
        return;
    }
    // Angle: head for the target at the cruise speed until the point from
    // which braking at the acceleration limit stops on it, then brake. The
    // brake point is found within the step, so that the arrival time does
    // not depend on the step size.
    const double toward = sign(axis.target - axis.angle);
    const double left = toward * (axis.target - axis.angle);
    const double closing = toward * axis.velocity;
    if (closing > 0 && closing * closing >= 2 * kAccelerationDps2 * left) {
        brakeOnto(axis, toward, seconds);
        return;
    }
    // How far the axis would be past the brake point after t seconds of
    // heading for the target; negative while braking can wait.
    auto pastBrakePoint = [&](double t) {
        const Motion m = motion(closing, axis.cruiseSpeed, t);
        const double v = std::max(m.velocity, 0.0);
        return m.distance + v * v / (2 * kAccelerationDps2) - left;
    };
    if (pastBrakePoint(seconds) <= 0) {
        advance(axis, toward * axis.cruiseSpeed, seconds);
        return;
    }
    double before = 0, after = seconds;
    for (int i = 0; i < kBrakePointIterations; ++i) {
        const double mid = (before + after) / 2;
        (pastBrakePoint(mid) <= 0 ? before : after) = mid;
    }
    advance(axis, toward * axis.cruiseSpeed, after);
    brakeOnto(axis, toward, seconds - after);
}

// Brakes so as to stop exactly on the target: at v^2 / 2d = distance left,
// which is the acceleration limit when braking began at the brake point
// (more only when a command asked for a target closer than the axis can stop).
void GimbalModule::brakeOnto(Axis& axis, double toward, double seconds) {
    const double left = toward * (axis.target - axis.angle);
    const double closing = toward * axis.velocity;
    if (left <= 0 || closing <= 0 || 2 * left / closing <= seconds) {
        // Arrives within this step.
        axis.angle = axis.target;
        axis.velocity = 0;
        runAt(axis, 0);
        return;
    }
    const double deceleration = closing * closing / (2 * left);
    const double slower = closing - deceleration * seconds;
    axis.angle += toward * (closing + slower) / 2 * seconds;
    axis.velocity = toward * slower;
}

GimbalModule::Motion GimbalModule::motion(double v0, double desired, double seconds) {
    const double change = desired - v0;
    if (std::abs(change) <= kAccelerationDps2 * seconds) {
        // Reaches the desired speed within the time, then holds it.
        const double ramp = std::abs(change) / kAccelerationDps2;
        return {(v0 + desired) / 2 * ramp + desired * (seconds - ramp), desired};
    }
    const double v1 = v0 + sign(change) * kAccelerationDps2 * seconds;
    return {(v0 + v1) / 2 * seconds, v1};
}

void GimbalModule::advance(Axis& axis, double desired, double seconds) {
    if (seconds <= 0) return;
    const Motion m = motion(axis.velocity, desired, seconds);
    const double from = axis.angle;
    axis.angle += m.distance;
    axis.velocity = m.velocity;
    // A limit stops the axis; one already beyond it (placed there by a test)
    // can only move back.
    if (axis.velocity > 0 && axis.angle > axis.max) {
        axis.angle = std::max<double>(axis.max, from);
        axis.velocity = 0;
    } else if (axis.velocity < 0 && axis.angle < axis.min) {
        axis.angle = std::min<double>(axis.min, from);
        axis.velocity = 0;
    }
}

// The 32-byte status record, little-endian:
//   0  ten int16 in hundredths, saturating: roll, pitch, yaw Euler angle;
//      roll, pitch, yaw motor angle (the same here); roll, pitch, yaw speed;
//      roll reference (the model keeps none: 0)
//   20 lock u8, baseStatus u8, view u8 (1 vertical), calibrate u8, sysState u8
//   25 rollBiasH i8, rollBiasV i8, two reserved bytes (0)
//   29 yawRange u8, errFlag1 u8, errFlag2 u8
std::string GimbalModule::record() const {
    std::string out;
    for (int pass = 0; pass < 2; ++pass) {
        for (const Axis& axis : axes_)
            le::append16(out, static_cast<uint16_t>(saturatedHundredths(axis.angle)));
    }
    for (const Axis& axis : axes_)
        le::append16(out, static_cast<uint16_t>(saturatedHundredths(axis.velocity)));
    le::append16(out, 0);
    le::append8(out, lock_);
    le::append8(out, baseStatus_);
    le::append8(out, vertical_ ? 1 : 0);
    le::append8(out, calibrate_);
    le::append8(out, sysState_);
    le::append8(out, static_cast<uint8_t>(rollBias_[0]));
    le::append8(out, static_cast<uint8_t>(rollBias_[1]));
    out.append(2, '\0');
    le::append8(out, yawRange_);
    le::append8(out, errFlag1_);
    le::append8(out, errFlag2_);
    DCHECK_EQ(out.size(), kStatusRecordSize);
    return out;
}

std::string GimbalModule::statusRecord() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return record();
}

GimbalModule::Axes GimbalModule::angles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {static_cast<float>(axes_[0].angle), static_cast<float>(axes_[1].angle),
            static_cast<float>(axes_[2].angle)};
}

GimbalModule::Axes GimbalModule::velocity() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {static_cast<float>(axes_[0].velocity), static_cast<float>(axes_[1].velocity),
            static_cast<float>(axes_[2].velocity)};
}

void GimbalModule::setAngles(const Axes& angles) {
    std::lock_guard<std::mutex> lock(mutex_);
    const float values[3] = {angles.roll, angles.pitch, angles.yaw};
    for (size_t i = 0; i < 3; ++i) {
        axes_[i].angle = values[i];
        axes_[i].velocity = 0;
        runAt(axes_[i], 0);
    }
}

void GimbalModule::setPushing(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    pushing_ = on;
}

void GimbalModule::setAnswering(int cmdid, bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    silent_.erase(std::remove(silent_.begin(), silent_.end(), cmdid), silent_.end());
    if (!on) silent_.push_back(cmdid);
}

void GimbalModule::setBaseStatus(uint8_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    baseStatus_ = value;
}

void GimbalModule::setView(bool vertical) {
    std::lock_guard<std::mutex> lock(mutex_);
    vertical_ = vertical;
}

void GimbalModule::setErrorFlags(uint8_t errFlag1, uint8_t errFlag2) {
    std::lock_guard<std::mutex> lock(mutex_);
    errFlag1_ = errFlag1;
    errFlag2_ = errFlag2;
}

void GimbalModule::setVersion(const std::array<uint8_t, 64>& version) {
    std::lock_guard<std::mutex> lock(mutex_);
    version_ = version;
}

size_t GimbalModule::pushCount() const {
    return pushes_;
}

GimbalModule::Axes GimbalModule::bootPose() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bootPose_;
}

std::vector<GimbalModule::Command> GimbalModule::commands(int cmdid) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Command> out;
    for (const Command& c : commands_.kept()) {
        if (cmdid == -1 || c.cmdid == cmdid) out.push_back(c);
    }
    return out;
}

void GimbalModule::clearCommands() {
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.clear();
}

void GimbalModule::setKeptCommands(size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.setLimit(count);
}

}  // namespace devsim
