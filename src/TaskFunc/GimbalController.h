#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "TaskFunc/ControllerFunc.h"
#include "kelo_core/BoundBox.h"
#include "TaskFunc/FrameStopwatch.h"

class ParamStore;

// The speed tunables of the gimbal controller, one immutable record per
// orientation.
struct GimbalControllerGainArgs {
    // Reads the keys from `store`; `upper_ratio` is the camera's upper zoom
    // ratio. A "General_Tsm_Gain" with fewer than kMinTsmGains entries is
    // fatal: the speed laws index it up to 4.
    GimbalControllerGainArgs(const ParamStore& store, float upper_ratio);

    static constexpr size_t kMinTsmGains = 5;

    float TeleZoom_Gain_Decay;  // "TeleZoom_Gain_Decay"
    // (TeleZoom_Gain_Decay - 1) / (upper zoom ratio - 1) when made.
    float tele_zoom_slope;
    float Scale_Gain_Factor;  // "Scale_Gain_Factor", gain per unit scale
    float Scale_Gain_Min;     // "Scale_Gain_Min"
    float Scale_Gain_Max;     // "Scale_Gain_Max"
    // "General_Tsm_Gain": the speed gain per speed level, degrees per second
    // per unit error.
    std::vector<double> General_Tsm_Gain;
};

// The record of an orientation (true landscape); the first call makes both,
// landscape first. Without an argument, the frame reader's orientation.
std::shared_ptr<GimbalControllerGainArgs> singleton_GimbalControllerGainArgs(bool landscape);
std::shared_ptr<GimbalControllerGainArgs> singleton_GimbalControllerGainArgs();

// The process-wide last stage of camera motion control: turns the filtered
// error of a CtrlOutput into pan and pitch speeds (degrees per second) and
// sends them to the gimbal, one speed command per processed frame.
//
// run() comes from the controller, hand-tracking and whiteboard task
// threads. The soft start and `enabled` are written from other threads
// (selection, work-mode jobs, command handlers): `enabled` and the soft-start
// flags are atomics, and the soft-start clock and time constant are changed
// and read together under a small lock, so that a speed step never sees a
// new time constant with an old clock. `last_output` is guarded by `mutex`.
//
// The soft start runs on the frames' time: a restart starts it at the next
// frame a speed step is made for, and each step reads it at its frame's
// time, so that the ramp depends on the frames alone and not on when the
// threads ran.
class GimbalController {
public:
    // Where the controller takes its tunables. The process-wide controller
    // reads the process's parameter stores and configuration.
    struct Sources {
        std::function<std::shared_ptr<ControllerArgs>()> controller_args;
        std::function<std::shared_ptr<GimbalControllerGainArgs>()> gain_args;
        // "LogOptions/showGimbalControl".
        std::function<bool()> show_control_log;
    };

    // Telemetry series of the pan and pitch speeds.
    static constexpr int kPanSpeedSeries = 1003;
    static constexpr int kPitchSpeedSeries = 1004;
    // The speed value that leaves an axis alone, and the run time of every
    // speed command (ms).
    static constexpr float kNoValue = 200.0f;
    static constexpr int kDurationMs = 250;
    // Largest speed sent, degrees per second.
    static constexpr float kMaxSpeed = 170.0f;

    static GimbalController* Instance();
    explicit GimbalController(Sources sources);
    GimbalController(const GimbalController&) = delete;
    GimbalController& operator=(const GimbalController&) = delete;

    // One speed step, for the frame of time `frame_us` (microseconds of
    // camera time).
    void run(CtrlOutput o, int64_t frame_us);

    // A copy of `last_output` taken under `mutex`.
    CtrlOutput get_last_output() const;

    // Restart of the soft start with time constant `tau` seconds, from the
    // next frame on.
    void restart_soft_start(float tau);
    // Seconds of frame time from the restart to the frame of time `frame_us`.
    double soft_start_elapsed_s(int64_t frame_us) const;
    // tanh(t / T), t = soft_start_elapsed_s(frame_us); 1 when T <= 0.
    float soft_start_factor(int64_t frame_us) const;

    // The last run's record, `ex` and `ey` replaced by the pan and pitch
    // speeds before clamping.
    CtrlOutput last_output;
    mutable std::recursive_mutex mutex;
    // Seconds.
    std::atomic<float> soft_start_tau{1.0f};
    // Set by every restart; nothing clears it.
    std::atomic<bool> soft_start_on{true};
    std::atomic<bool> enabled{true};

private:
    // Read at the first run and kept: the minimum speed, the hold flag and
    // the log switch. (The configuration may not be loaded yet when other
    // parts first restart the soft start.)
    struct Fixed {
        float min_speed = 0;
        bool hold_when_stable = false;
        bool show_control_log = false;
    };
    const Fixed& fixed();
    void send_and_report(float pan, float tilt, const Fixed& k);

    Sources sources_;
    std::once_flag fixedOnce_;
    Fixed fixed_;
    mutable std::mutex soft_start_mutex;
    FrameStopwatch soft_start_clock;
    // A speed that is not a number was reported for the current run of such
    // frames.
    std::atomic<bool> nonFiniteReported_{false};
};

// The process-wide occlusion state: whether the followed face is taken to be
// hidden, from the history of face motion classes. A change of target
// forgets it. The target logic resets it from its own threads, so the
// history and the last face are kept under a small lock.
class OccuStatus {
public:
    static OccuStatus* Instance();
    OccuStatus(const OccuStatus&) = delete;
    OccuStatus& operator=(const OccuStatus&) = delete;

    // Sets `mode` to 1 (and `changed`) unless it is 1.
    void enter_occu_mode(bool& changed);
    // Sets `mode` to 0 (and `changed`) unless it is 0.
    void exit_occu_mode(bool& changed);
    // Forgets the state (the last face is kept) and enables the controller
    // task again when it was disabled.
    void reset();
    // One step of the occlusion rule; the last argument is not used.
    void update(float scale, float scaler_f, bool found_face, const BoundBox<float>& face, float);

    // 1 in the occlusion mode, 0 otherwise.
    std::atomic<int32_t> mode{0};
    std::atomic<bool> has_face{false};
    BoundBox<float> last_face;
    std::atomic<bool> motion{false};
    // Motion classes of the last updates, oldest first, at most kWindow.
    std::vector<int32_t> history;
    std::vector<bool> mode_window;

    static constexpr size_t kWindow = 10;
    // Gimbal speed from which every face counts as still, degrees per second.
    static constexpr float kTurningSpeed = 8.0f;

    // Copies under the lock.
    std::vector<int32_t> get_history() const;
    BoundBox<float> get_last_face() const;

private:
    OccuStatus() = default;
    mutable std::mutex mutex_;
};
