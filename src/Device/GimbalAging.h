#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "kelo_core/Clock.h"

class Gimbal;

// The tunables of the aging test, read once per process from the landscape
// parameter store (default 0 each). Each is a divisor or a limit, so a value
// of zero or below refuses the start.
struct AgingTunables {
    float slow_speed = 0;  // "Gimbal_SlowAGT_speed": route speed, degrees per second
    float slow_delta_speed_th =
        0;  // "Gimbal_SlowAGT_delta_speed_th": route speed deviation limit, degrees per second
    float pitch_speed = 0;            // "Gimbal_AGT_Pitch_Spd": sweep pitch speed, degrees per second
    float pan_speed = 0;              // "Gimbal_AGT_Pan_Spd": sweep pan speed, degrees per second
    float check_interval_factor = 0;  // "Gimbal_AGT_Check_Interval_Factor": sweep wait, times the move time
    float check_error = 0;            // "Gimbal_AGT_Check_Error": sweep position error limit, degrees

    static const AgingTunables& from_param_store();
    bool valid() const;
};

// The gimbal's factory aging test: a route of slow constant-speed moves whose
// speed is checked from the measured angles, then a sweep of position moves,
// each checked to arrive, until stopped. The result lands in the gimbal's
// `aging_result` (bit 15 set once known, one bit per failed axis), and
// `aging_running` is the stop request any party may clear.
//
// Owns the thread "GimbalAging", one job at a time, started by start() and
// ended by the job itself, by stop() or by the destructor. Its pauses are on
// the injectable time source and end at once on stop().
class GimbalAging {
public:
    // Result values.
    static constexpr int kDone = 0x8000;
    static constexpr int kRouteStartPan = 0x1;
    static constexpr int kRouteStartPitch = 0x2;
    static constexpr int kRouteSpeedPan = 0x08;
    static constexpr int kRouteSpeedPitch = 0x10;
    static constexpr int kSweepPan = 0x40;
    static constexpr int kSweepPitch = 0x80;

    // Fixed by the test's definition.
    static constexpr int kStartPauseMs = 3000;

    // What a start does to the selection (a fake target, so that nobody is
    // followed while the gimbal sweeps). The selection sits above the
    // devices; start-up installs it.
    static void set_selection_hook(std::function<void()> fake_select);
    static constexpr float kRouteMoveSpeed = 30.0f;  // degrees per second
    static constexpr int kRouteMoveFactor = 4;
    static constexpr int kRouteMoveMinMs = 3000;
    static constexpr float kRouteStartTolerance = 0.5f;  // degrees
    static constexpr int kRouteCheckMs = 5000;
    static constexpr float kPanBoundary = 145.0f;   // degrees
    static constexpr float kPitchBoundary = 75.0f;  // degrees
    // The route's points, (pan, pitch) in degrees: 16 steps from each to the next.
    static constexpr int kRoutePoints = 17;
    static constexpr float kRoute[kRoutePoints][2] = {
        {0, 0},   {70, 70}, {140, 0},  {70, -70}, {0, 0},    {-70, 70}, {-140, 0},  {-70, -70}, {0, 0},
        {70, 70}, {140, 0}, {70, -70}, {0, 0},    {-70, 70}, {-140, 0}, {-70, -70}, {0, 0}};

    // The one test of the process's gimbal.
    static GimbalAging& Instance();
    explicit GimbalAging(Gimbal* gimbal);
    // Calls stop().
    ~GimbalAging();
    GimbalAging(const GimbalAging&) = delete;
    GimbalAging& operator=(const GimbalAging&) = delete;

    // Sets `aging_running`, clears `aging_result`, makes the fake target and
    // starts the job; returns at once. `type` and `seconds` are the host's
    // and do not change the sequence. Refused (ERROR line, false, nothing
    // changed) while a job runs or when a tunable is zero or below.
    bool start(int type, int seconds, const AgingTunables& tunables);
    // Clears `aging_running`, ends the job's pause and waits for the job to
    // end. Safe to call again, and when nothing runs; not from the job.
    void stop();
    // Whether a job is between its start and its end.
    bool active() const { return active_.load(); }
    // Whether no job runs or the job waits in a pause that has not ended:
    // between two such moments it acts on what it read at the first.
    bool idle() const;

private:
    struct Angles {
        float pan = 0, pitch = 0;
    };

    void run(AgingTunables t);
    // False when the test ended in the route.
    bool route(const AgingTunables& t);
    void sweep(const AgingTunables& t);
    // False when stopped during the pause.
    bool pause(int ms);
    Angles angles() const;
    void fail(int bits);
    // A stop in the sweep: the test passed unless a failure is recorded.
    void sweepStopped();

    Gimbal* gimbal_;
    // Guards thread_ and sleeper_ against start() and stop() at once; the job
    // never takes it.
    mutable std::mutex mutex_;
    std::thread thread_;
    std::shared_ptr<timesource::Sleeper> sleeper_;
    std::atomic<bool> active_{false};
    // The sweep goes on from where the last run left it. Only the job reads
    // and writes these, and only one job runs at a time.
    float pitchTarget_ = 0, panTarget_ = 0;
    float pitchStep_ = 10, panStep_ = 30;
};
