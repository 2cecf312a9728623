#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Device/GimbalUtil.h"
#include "kelo_core/Clock.h"
#include "kelo_core/EventPoller.h"

class Camera;
struct PresetData;

// The service's proxy of the pan/tilt gimbal: the last status and version the
// gimbal reported, the watch over its status pushes, the class of its speed,
// the slow-down gains near the pan and pitch limits, and its moves (through
// GimbalUtil).
//
// Owns the watchdog thread "Gimbal", started by the constructor and ended by
// shutdown() or the destructor: every 100 ms on the injectable time source it
// logs an ERROR while the last stored status is older than 300 ms. A 1 s
// Timer (on a pool poller) reclassifies the speed.
//
// Readers of `status` and `version` hold the matching mutex; no method holds
// two of the gimbal's mutexes at once, and the camera's status lock is taken
// only after the gimbal's is released.
class Gimbal {
public:
    // The running mean of the last `capacity` pitch motor angles: the pitch to
    // return to after a target is lost. update() runs on the dispatch thread
    // only (set_status); `mean` may be read from any thread.
    struct PitchRegularObserver {
        explicit PitchRegularObserver(unsigned cap = 200) : capacity(cap) {}
        void update(float x);

        unsigned capacity;
        std::vector<float> samples;
        std::atomic<float> mean{0};
        float sum = 0;
    };

    static constexpr int kWatchdogPeriodMs = 100;
    static constexpr double kStatusMaxAgeMs = 300.0;
    static constexpr float kSpeedTypePeriodS = 1.0f;
    static constexpr size_t kSpeedWindow = 30;
    // A status not yet received has this view, neither horizontal nor vertical.
    static constexpr uint8_t kNoView = 0xFF;

    static Gimbal* Instance();
    // Calls shutdown().
    ~Gimbal();
    Gimbal(const Gimbal&) = delete;
    Gimbal& operator=(const Gimbal&) = delete;

    // Ends the watchdog thread and the speed-type timer; safe to call again,
    // and from any thread but the watchdog. (stop() is the gimbal's motor
    // stop command.)
    void shutdown();

    // Moves and settings: the GimbalUtil commands of the same names.
    void setSpeed(float roll, float pitch, float yaw) { GimbalUtil::SetSpeed(roll, pitch, yaw); }
    void setSpeedTime(float roll, float pitch, float yaw, int roll_ms, int pitch_ms, int yaw_ms) {
        GimbalUtil::SetSpeedTime(roll, pitch, yaw, roll_ms, pitch_ms, yaw_ms);
    }
    void setEulerDegree(float roll, float pitch, float yaw) { GimbalUtil::SetEulerDegree(roll, pitch, yaw); }
    void setMotorDegree(float roll, float pitch, float yaw) { GimbalUtil::SetMotorDegree(roll, pitch, yaw); }
    void setSpeedEulerDegree(float roll_v, float pitch_v, float yaw_v, float roll, float pitch, float yaw) {
        GimbalUtil::SetSpeedEulerDegree(roll_v, pitch_v, yaw_v, roll, pitch, yaw);
    }
    void setSpeedMotorDegree(float roll_v, float pitch_v, float yaw_v, float roll, float pitch, float yaw) {
        GimbalUtil::SetSpeedMotorDegree(roll_v, pitch_v, yaw_v, roll, pitch, yaw);
    }
    void setTimeEulerDegree(float roll, float pitch, float yaw, int t1, int t2, int t3, int t4, int t5,
                            int t6) {
        GimbalUtil::SetTimeEulerDegree(roll, pitch, yaw, t1, t2, t3, t4, t5, t6);
    }
    void setTimeMotorDegree(float roll, float pitch, float yaw, int t1, int t2, int t3, int t4, int t5,
                            int t6) {
        GimbalUtil::SetTimeMotorDegree(roll, pitch, yaw, t1, t2, t3, t4, t5, t6);
    }
    void setSpeedSensitivity(int s) { GimbalUtil::SetSpdSensitivity(s, s, s); }
    void setSpeedInterpolationMode(int mode) { GimbalUtil::SetSpdStepInterPolation(mode); }
    void trimRollAngle(float degrees) { GimbalUtil::TrimRollDeg(degrees); }
    void saveRollAngle() { GimbalUtil::SaveTrimRollDeg(); }
    void exitRollAngle() { GimbalUtil::ExitTrimRollDeg(); }
    void setViewMode(int v) { GimbalUtil::SetView(v > 0); }
    void setYawRange(int range) { GimbalUtil::SetYawRange(range); }
    void reset_factory() { GimbalUtil::Recovery(); }
    void autoCalibrate(int mode) { GimbalUtil::Calibrate(mode); }
    void moveToPosition(float roll, float pitch, float yaw, float seconds) {
        GimbalUtil::TriggerPreset(roll, pitch, yaw, seconds);
    }
    void reset() { GimbalUtil::Reset(); }
    void lock(bool first, bool second, bool third) { GimbalUtil::Lock(first, second, third); }
    void stop() { GimbalUtil::Stop(); }
    void queryStatus() { GimbalUtil::QueryStatus(); }
    void queryVersion() { GimbalUtil::QueryVersion(); }

    // Copies taken under the records' locks.
    GimbalStatus get_status() const;
    GimbalVersion get_version() const;
    GimbalSpeedType get_gst_type() const;
    std::vector<float> get_speed_window() const;

    // Stores a status the gimbal pushed: the record, its speed and its pitch.
    // The first status stored after the camera reported ready starts the
    // initial positioning, once per process, on the worker pool.
    // Dispatch thread.
    void set_status(const GimbalStatus& newStatus);

    // The initial positioning job, given the orientation of the mounting
    // (true landscape). Start-up installs the one that moves to the gimbal
    // option's init view (see GimbalInit.h); without one nothing moves.
    using InitPositioning = std::function<void(bool landscape)>;
    void set_init_positioning(InitPositioning job);
    // Whether the once-per-process initial positioning has been announced.
    bool init_positioning_done() const { return initAnnounced_.load(); }

    // Sends the gimbal into its sleep pose or wakes it: `pitch_target` at
    // `pitch_speed` degrees per second (on the yaw motor when mounted
    // vertically, 20 <= baseStatus <= 29). Unless `gimbal_ctrl_only`, a sleep
    // switches the AI off (and waits 250 ms) and the following wake switches
    // it on once the gimbal has arrived (and 500 ms more), both on the
    // injectable time source. Returns the expected duration,
    // |pitch - pitch_target| / pitch_speed * time_ratio seconds. A speed of
    // zero or below is refused: ERROR line, nothing moves, 0 returned.
    float sleep_or_wake(bool sleep, bool gimbal_ctrl_only, float pitch_speed, float pitch_target,
                        float time_ratio);
    // Set while a sleep has switched the AI off.
    bool ai_disabled_by_sleep() const { return aiDisabledBySleep_.load(); }
    // Appends the status's pan-and-pitch speed to the window of the last 30.
    void update_speed(const GimbalStatus& s);
    // Reclassifies the speed from the window's mean (the 1 s timer).
    void update_gst_type();

    // Restarts the status age the watchdog checks (the status handler, after
    // each stored push), and reads it.
    void reset_status_clock();
    double status_age_ms() const;
    // The watchdog's one step: logs and returns true when the last status is
    // older than 300 ms.
    bool check_status_age() const;
    // The watchdog's checks so far. While statuses come it wakes about once
    // per 300 ms, not every period: a check that cannot find the status too
    // old is skipped.
    uint64_t watchdog_checks() const { return watchdogChecks_.load(); }

    // (pan gain, pitch gain), each in [0, 1]: a motion toward a limit is
    // scaled down over the last 2 degrees before it and stopped beyond it; a
    // motion away from it is never scaled. The speeds are in the picture's
    // sense, so the camera's mirror and flip turn them round.
    std::pair<float, float> get_limit_gain(float pan_max, float pan_min, float pitch_max, float pitch_min,
                                           float pan_speed, float pitch_speed) const;
    // The gain of one axis at `pos` moving at `speed`, for limits [min, max].
    static float limit_gain(float pos, float min, float max, float speed);

    // Turns the gimbal so that the point (dx, dy), an offset from the
    // picture's centre in picture widths and heights, comes to the centre.
    void moveByViewOffset(float dx, float dy);

    // The aging test (GimbalAging): starts it with the parameter store's
    // tunables, returning at once (false when refused), or stops it.
    bool aging_test(int type, int seconds);
    void aging_stop();

    // Reports the stored status, version or aging-test result to `receiver`.
    void notify_status(int receiver);
    void notify_version(int receiver);
    void notify_test_result(int receiver);
    // Tells the gimbal the pose it takes at power-up (command 43): the
    // preset's roll, pitch and pan.
    void notify_init_preset(const PresetData& preset);
    void notify_init_preset(float roll, float pitch, float pan);

    // Registers the gimbal's command handlers (status and version messages,
    // acknowledges of the gimbal commands).
    void register_handlers();

    std::atomic<bool> running{true};
    std::shared_ptr<std::thread> thread;
    std::shared_ptr<Timer> gst_timer;
    GimbalStatus status;
    mutable std::recursive_mutex status_mutex;
    GimbalVersion version;
    mutable std::recursive_mutex version_mutex;
    std::shared_ptr<PitchRegularObserver> pitch_observer;
    GimbalSpeedType gst_type = GimbalSpeedType::STABLE;
    mutable std::recursive_mutex gst_mutex;
    std::vector<float> speed_window;
    mutable std::recursive_mutex speed_window_mutex;
    std::atomic<int> aging_result{0};
    std::atomic<bool> aging_running{false};
    std::shared_ptr<Clock<>> status_clock;
    mutable std::recursive_mutex clock_mutex;

private:
    explicit Gimbal(Camera* camera);

    void watchdogLoop();
    void announce_init_positioning(const GimbalStatus& s);

    Camera* camera_;
    timesource::Sleeper watchdogSleeper_;
    std::atomic<uint64_t> watchdogChecks_{0};
    // The pauses of sleep_or_wake; interrupted by shutdown.
    timesource::Sleeper pauseSleeper_;
    std::atomic<bool> aiDisabledBySleep_{false};
    std::once_flag initOnce_;
    std::atomic<bool> initAnnounced_{false};
    InitPositioning initPositioning_;
    // The once was used up before a job was installed, on this mounting.
    bool initMissed_ = false;
    bool initMissedPortrait_ = false;
    mutable std::mutex initPositioningMutex_;  // guards the three above
};
