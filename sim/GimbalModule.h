#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kelo_core/Clock.h"
#include "sim/DeviceModule.h"
#include "sim/KeptRecords.h"

namespace devsim {

// The gimbal's motor controller as the service sees it on the packet link
// (command set 3, device 3): a three-axis pan/tilt/roll model that follows
// the speed and angle commands within an acceleration limit and the angle
// limits, acknowledges every command that asks for it, answers the status
// and version queries, and pushes its 32-byte status every kPushPeriodS of
// stepped time.
//
// Euler and motor angles are the same in the simulator. Each axis moves on
// its own: a command changes only the axes it gives a value for.
//
// handle() and tick() run on the link's thread; the test-facing setters and
// getters may be called from any thread.
class GimbalModule : public DeviceModule {
public:
    // Degrees, or degrees per second.
    struct Axes {
        float roll = 0, pitch = 0, yaw = 0;
    };

    // One gimbal command as received.
    struct Command {
        int cmdid = 0;
        int pktType = 0;
        uint16_t seq = 0;
        std::string payload;
        timesource::TimePoint at;  // when it arrived, on the time source
    };

    // Status push period, seconds of stepped time. The service's watchdog
    // complains after 300 ms without a push, and the link steps modules
    // every 20 ms or so, so this leaves ample room.
    static constexpr double kPushPeriodS = 0.05;
    // How fast an axis may change its speed, degrees per second squared.
    static constexpr double kAccelerationDps2 = 720.0;
    // The speed of the plain angle commands (2, 3) and of Reset, degrees per second.
    static constexpr double kDefaultMoveSpeedDps = 60.0;
    // No axis turns faster than this, whatever the command; degrees per second.
    static constexpr double kMaxSpeedDps = 300.0;
    // Motion is integrated in sub-steps of at most this, seconds. Each is
    // integrated exactly (speed ramps, the end of a timed run, the brake
    // point of an angle move), so one large tick gives the same result as
    // many small ones.
    static constexpr double kMaxSubStepS = 0.01;
    // Mechanical limits, degrees; an axis that reaches one stops there.
    static constexpr float kRollMin = -135.0f, kRollMax = 135.0f;
    static constexpr float kPitchMin = -90.0f, kPitchMax = 90.0f;
    static constexpr float kYawMin = -180.0f, kYawMax = 180.0f;

    GimbalModule();

    std::string name() const override { return "gimbal"; }
    bool handle(const SimPacket& in, PacketLink& link) override;
    // Moves the axes and sends the status pushes that fall due.
    void tick(double dtSeconds, PacketLink& link) override;

    Axes angles() const;
    Axes velocity() const;
    // Puts the axes at these angles, at rest, with no move pending. Angles
    // beyond the limits are kept as given, so that a test can place the
    // gimbal anywhere.
    void setAngles(const Axes& angles);
    // Stops (false) or again starts (true) the status pushes.
    void setPushing(bool on);
    // While off, requests of `cmdid` get no ACK; they are still acted on.
    void setAnswering(int cmdid, bool on);
    // Requests of `cmdid` are acted on and answered with the failure bit and
    // `code` in option 0; code 0 answers them normally again.
    void setFailing(int cmdid, int code);
    void setBaseStatus(uint8_t value);
    void setView(bool vertical);
    void setErrorFlags(uint8_t errFlag1, uint8_t errFlag2);
    void setVersion(const std::array<uint8_t, 64>& version);
    // Status pushes that reached the service's socket so far. A push the
    // service has no room for, or that nobody listens for, is dropped.
    size_t pushCount() const;

    // The last boot pose (command 43): roll, pitch, pan.
    Axes bootPose() const;
    // The 32-byte status record as the next push would carry it.
    std::string statusRecord() const;

    // The gimbal commands received since construction or clearCommands(),
    // oldest first, the newest as many as setKeptCommands() says (kDefaultKeptRecords
    // unless set; 0 keeps none); only those of `cmdid` when it is not -1.
    std::vector<Command> commands(int cmdid = -1) const;
    void clearCommands();
    void setKeptCommands(size_t count);

private:
    // What one axis is doing.
    struct Axis {
        enum class Mode { Speed, Angle };
        double angle = 0;
        double velocity = 0;
        Mode mode = Mode::Speed;
        double commandedSpeed = 0;  // Speed: the speed to run at (0 at rest)
        double runTime = -1;        // Speed: seconds left before stopping; < 0 runs on
        double target = 0;          // Angle: where to go
        double cruiseSpeed = 0;     // Angle: how fast to get there
        float min = 0, max = 0;
    };

    bool isGimbalCommand(const SimPacket& in) const;
    // Changes the state for one command and returns the answer payload; the
    // caller holds mutex_ and has checked the payload's size.
    std::string apply(const SimPacket& in);
    // The three ways to set an axis going; seconds < 0 runs on.
    static void runAt(Axis& axis, double speed, double seconds = -1);
    static void moveTo(Axis& axis, double target, double speed);
    static void moveInTime(Axis& axis, double target, double seconds);
    static void stepAxis(Axis& axis, double seconds);
    // Changes the speed towards `desired` within the acceleration limit and
    // moves by the distance that covers, stopping at a limit.
    static void advance(Axis& axis, double desired, double seconds);
    static void brakeOnto(Axis& axis, double toward, double seconds);
    // Distance and end speed of `seconds` spent changing from v0 towards
    // `desired` at the acceleration limit.
    struct Motion {
        double distance = 0;
        double velocity = 0;
    };
    static Motion motion(double v0, double desired, double seconds);
    // The caller holds mutex_.
    std::string record() const;

    mutable std::mutex mutex_;
    std::array<Axis, 3> axes_;  // roll, pitch, yaw
    bool pushing_ = true;
    int64_t sincePushNs_ = 0;
    std::atomic<size_t> pushes_{0};
    std::vector<int> silent_;
    std::map<int, int> failing_;  // command id -> code of its failed answer
    KeptRecords<Command> commands_;
    std::array<uint8_t, 64> version_{};
    Axes bootPose_;

    // The state bytes of the status record.
    uint8_t lock_ = 0;
    uint8_t baseStatus_ = 0;
    bool vertical_ = false;
    uint8_t calibrate_ = 0;
    uint8_t sysState_ = 0;
    std::array<int8_t, 2> rollBias_{};       // horizontal, vertical view; tenths of a degree
    std::array<int8_t, 2> savedRollBias_{};  // restored when a trim is left unsaved
    uint8_t yawRange_ = 0;
    uint8_t errFlag1_ = 0;
    uint8_t errFlag2_ = 0;
};

}  // namespace devsim
