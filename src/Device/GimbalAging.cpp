/*
 * Runs the gimbal's aging test on a thread of its own. start() checks the tunables, marks the
 * gimbal running, clears its result, calls the installed selection hook and launches run(). run()
 * pauses, drives the fixed route of slow constant-speed legs, then sweeps position moves until
 * stopped or a check fails. Outcomes land in the gimbal's aging_result as kDone plus failure bits,
 * and aging_running is the stop flag polled between steps. The shared sleeper lets stop() cut any
 * pause short, and mutex_ keeps start() and stop() from overlapping.
 */
#include "Device/GimbalAging.h"

#include <glog/logging.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "Device/Gimbal.h"
#include "kelo_core/EventPoller.h"
#include "kelo_core/Installed.h"
#include "kelo_util/ParamStore.h"

namespace {

// A function-local static, so the holder exists on first use whatever the order of static
// initialisation.
Installed<std::function<void()>>& selectionHook() {
    static Installed<std::function<void()>> installed;
    return installed;
}

// Calls the hook only when one is installed and it holds a callable; otherwise a start changes
// nothing about the selection.
void runSelectionHook() {
    const auto hook = selectionHook().get();
    if (hook && *hook) (*hook)();
}

}  // namespace

// Replaces any earlier hook; each later start() calls the one installed last.
void GimbalAging::set_selection_hook(std::function<void()> fake_select) {
    selectionHook().set(std::move(fake_select));
}

namespace {

// An axis the move commands leave where it is.
constexpr float kKeepAxis = 1000.0f;
// A speed that leaves the roll alone.
constexpr float kKeepRollSpeed = -1000.0f;

// Milliseconds to cover |distance| at `speed` degrees per second, truncated: 45 degrees at 30
// deg/s gives 1500 ms.
int moveMs(float distance, float speed) {
    return static_cast<int>(std::fabs(distance) / speed * 1000);
}

}  // namespace

// Gives the in-class constexpr array a definition outside the class, which pre-C++17 rules require
// once route() indexes it.
constexpr float GimbalAging::kRoute[GimbalAging::kRoutePoints][2];

// Read once per process into a static built by the lambda, so later store changes are not seen. A
// missing key yields 0, which valid() rejects.
const AgingTunables& AgingTunables::from_param_store() {
    static const AgingTunables tunables = [] {
        const auto store = singleton_ParamStore(true);
        AgingTunables t;
        t.slow_speed = static_cast<float>(store->fetch_single("Gimbal_SlowAGT_speed", 0.0));
        t.slow_delta_speed_th = static_cast<float>(store->fetch_single("Gimbal_SlowAGT_delta_speed_th", 0.0));
        t.pitch_speed = static_cast<float>(store->fetch_single("Gimbal_AGT_Pitch_Spd", 0.0));
        t.pan_speed = static_cast<float>(store->fetch_single("Gimbal_AGT_Pan_Spd", 0.0));
        t.check_interval_factor =
            static_cast<float>(store->fetch_single("Gimbal_AGT_Check_Interval_Factor", 0.0));
        t.check_error = static_cast<float>(store->fetch_single("Gimbal_AGT_Check_Error", 0.0));
        return t;
    }();
    return tunables;
}

// Each comparison is strict, so zero, negatives and NaN all fail.
bool AgingTunables::valid() const {
    return slow_speed > 0 && slow_delta_speed_th > 0 && pitch_speed > 0 && pan_speed > 0 &&
           check_interval_factor > 0 && check_error > 0;
}

// Built on the first call and bound to the process's gimbal for the rest of the process.
GimbalAging& GimbalAging::Instance() {
    static GimbalAging instance(Gimbal::Instance());
    return instance;
}

GimbalAging::GimbalAging(Gimbal* gimbal) : gimbal_(gimbal) {}

// Joining here matters: destroying a joinable std::thread calls std::terminate.
GimbalAging::~GimbalAging() {
    stop();
}

// Order matters: refusals come before any state changes, and a finished job's thread is joined
// before thread_ is reassigned. `tunables` is captured by value, so the caller's object may go
// away.
bool GimbalAging::start(int type, int seconds, const AgingTunables& tunables) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (active_.load()) {
        LOG(ERROR) << "gimbal aging test already running: start refused.";
        return false;
    }
    if (!tunables.valid()) {
        LOG(ERROR) << "gimbal aging test tunables must be above zero: speed " << tunables.slow_speed
                   << ", delta speed " << tunables.slow_delta_speed_th << ", pitch speed "
                   << tunables.pitch_speed << ", pan speed " << tunables.pan_speed << ", check factor "
                   << tunables.check_interval_factor << ", check error " << tunables.check_error
                   << ": start refused.";
        return false;
    }
    // The last job has ended; its thread only waits to be joined.
    if (thread_.joinable()) thread_.join();
    LOG(WARNING) << "gimbal aging test start: type " << type << ", seconds " << seconds;
    gimbal_->aging_running.store(true);
    gimbal_->aging_result.store(0);
    runSelectionHook();
    // A new sleeper per job, made before the thread, so pause() never sees it replaced while the
    // job runs.
    sleeper_ = std::make_shared<timesource::Sleeper>();
    // Set before the thread exists. Otherwise a job that ended at once could clear active_ before
    // this store set it again, leaving it true forever.
    active_.store(true);
    thread_ = produce_Thread([this, tunables] { run(tunables); }, "GimbalAging");
    return true;
}

// aging_running is cleared first so the job's checks see it, then the pause is cut short, then the
// join waits. The job never takes mutex_, so holding it here cannot deadlock.
void GimbalAging::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    gimbal_->aging_running.store(false);
    if (sleeper_) sleeper_->interrupt();
    if (thread_.joinable()) thread_.join();
}

// The sweep runs only after a completed route. A stop during the first pause or the route writes
// no result, so aging_result stays 0. active_ is cleared last on every path.
void GimbalAging::run(AgingTunables t) {
    if (pause(kStartPauseMs) && route(t)) sweep(t);
    active_.store(false);
}

bool GimbalAging::idle() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !active() || (sleeper_ && sleeper_->parked());
}

bool GimbalAging::pause(int ms) {
    // No lock: start() replaces the sleeper only before the job's thread is
    // made, after the last one was joined; stop() holds the lock while it joins.
    return sleeper_->sleep_for(std::chrono::milliseconds(ms));
}

// Pan is the yaw motor angle. Both angles are read under the gimbal's status mutex so they come
// from the same status.
GimbalAging::Angles GimbalAging::angles() const {
    std::lock_guard<std::recursive_mutex> lock(gimbal_->status_mutex);
    return {gimbal_->status.yaw_motor_d, gimbal_->status.pitch_motor_d};
}

// Records kDone with the failed axes, e.g. both sweep axes give 0x8000|0x40|0x80 = 0x80C0, then
// calls the gimbal's stop(). aging_running is left as is.
void GimbalAging::fail(int bits) {
    gimbal_->aging_result.store(kDone | bits);
    gimbal_->stop();
}

// Writes kDone only while the result is still 0, so a failure already recorded survives the stop.
void GimbalAging::sweepStopped() {
    int none = 0;
    gimbal_->aging_result.compare_exchange_strong(none, kDone);
}

// For each of the 16 legs, the gimbal first goes to the leg's start point and must arrive within
// 0.5 degrees. It then runs at constant speed toward the leg's end while the achieved speed is
// checked every kRouteCheckMs.
bool GimbalAging::route(const AgingTunables& t) {
    for (int i = 1; i < kRoutePoints; ++i) {
        const float startPan = kRoute[i - 1][0], startPitch = kRoute[i - 1][1];
        const float targetPan = kRoute[i][0], targetPitch = kRoute[i][1];
        if (!gimbal_->aging_running.load()) return false;

        Angles now = angles();
        // Example: at (pan 10, pitch 5) heading for (0, 0), t0 = max(166, 333) = 333 ms, and wait
        // = max(4 × 333, 3000) = 3000 ms.
        const int t0 = std::max(moveMs(now.pitch - startPitch, kRouteMoveSpeed),
                                moveMs(now.pan - startPan, kRouteMoveSpeed));
        const int wait = std::max(t0 * kRouteMoveFactor, kRouteMoveMinMs);
        gimbal_->setSpeedMotorDegree(kKeepAxis, kRouteMoveSpeed, kRouteMoveSpeed, kKeepAxis, startPitch,
                                     startPan);
        if (!pause(wait)) return false;

        now = angles();
        const bool panMissed = std::fabs(startPan - now.pan) > kRouteStartTolerance;
        const bool pitchMissed = std::fabs(startPitch - now.pitch) > kRouteStartTolerance;
        if (panMissed || pitchMissed) {
            LOG(ERROR) << "move to init position failed. pan = " << now.pan << ", pitch = " << now.pitch
                       << ", after " << wait << " ms. target pan = " << startPan << ", pitch = " << startPitch
                       << ", pan_diff = " << (startPan - now.pan)
                       << ", pitch_diff = " << (startPitch - now.pitch);
            fail((panMissed ? kRouteStartPan : 0) | (pitchMissed ? kRouteStartPitch : 0));
            return false;
        }
        LOG(WARNING) << "Move to init position for this step successfully.";

        now = angles();
        // Each axis is signed toward its target. The leg lasts as long as the shorter axis needs:
        // from (0.3, -0.2) to (70, 70) at 10 deg/s, that is min(6.97, 7.02) = 6.97 s.
        const float s = t.slow_speed;
        const float panSpeed = targetPan > now.pan ? s : -s;
        const float pitchSpeed = targetPitch > now.pitch ? s : -s;
        const double duration = std::min(std::fabs((targetPan - now.pan) / panSpeed),
                                         std::fabs((targetPitch - now.pitch) / pitchSpeed));
        LOG(WARNING) << "current point: (" << now.pan << "," << now.pitch << "), target point: (" << targetPan
                     << "," << targetPitch << "). speed: (" << panSpeed << "," << pitchSpeed
                     << "). time=" << duration;

        Clock<> stepClock;
        gimbal_->setSpeed(kKeepRollSpeed, pitchSpeed, panSpeed);
        Clock<> checkClock;
        float refPan = now.pan, refPitch = now.pitch;
        // The duration is tested before a 5 s pause, so a 6.97 s leg is checked at about 5 s and
        // again at about 10 s.
        while (stepClock.elapsed_s() < duration) {
            if (!gimbal_->aging_running.load()) return false;
            if (!pause(kRouteCheckMs)) return false;
            // The reference advances by commanded speed times elapsed time, and the gap to the
            // measured angle over the elapsed time is the mean speed shortfall. Example: 5 s at 10
            // deg/s puts the reference at +50; a measured +48 gives 2 / 5 = 0.4 deg/s.
            const double e = checkClock.elapsed_s();
            refPan += static_cast<float>(e * panSpeed);
            refPitch += static_cast<float>(e * pitchSpeed);
            now = angles();
            const float panError = refPan - now.pan, pitchError = refPitch - now.pitch;
            const double panDeviation = panError / e, pitchDeviation = pitchError / e;
            LOG(WARNING) << "ref=(" << refPan << "," << refPitch << "), curr=(" << now.pan << "," << now.pitch
                         << "), err=(" << panError << "," << pitchError << "), elapsed " << e
                         << " s, the predicted delta speed for pan is " << panDeviation << ", pitch is "
                         << pitchDeviation;
            const bool panFailed = std::fabs(panDeviation) > t.slow_delta_speed_th;
            const bool pitchFailed = std::fabs(pitchDeviation) > t.slow_delta_speed_th;
            if (panFailed || pitchFailed) {
                LOG(ERROR) << "[Gimbal Slow Aging Test] The predicted delta speed failed.";
                fail((panFailed ? kRouteSpeedPan : 0) | (pitchFailed ? kRouteSpeedPitch : 0));
                return false;
            }
            // The reference is rebased on the measured angles, so each interval is judged alone
            // and errors do not accumulate.
            checkClock.reset();
            refPan = now.pan;
            refPitch = now.pitch;
            // Route points reach 140 pan and 70 pitch, so this catches a leg carried past them. It
            // only ends the checks; the speed stays set.
            if (std::fabs(now.pan) > kPanBoundary || std::fabs(now.pitch) > kPitchBoundary) {
                LOG(WARNING) << "[Gimbal Slow Aging Test] move to boundry. pan = " << now.pan
                             << ", pitch = " << now.pitch;
                break;
            }
        }
        // The gimbal keeps its speed until the next step's first move.
    }
    return true;
}

// Targets follow a triangle wave: pan steps 30 and reverses once past ±100, so it reaches ±120;
// pitch steps 10 and reverses past ±45, so it reaches ±50. A fresh instance starts at (30, 10). A
// pass loops on, and only a stop or a failure returns.
void GimbalAging::sweep(const AgingTunables& t) {
    while (true) {
        if (!gimbal_->aging_running.load()) {
            sweepStopped();
            return;
        }
        if (pitchTarget_ > 45) pitchStep_ = -10;
        if (pitchTarget_ < -45) pitchStep_ = 10;
        if (panTarget_ > 100) panStep_ = -30;
        if (panTarget_ < -100) panStep_ = 30;
        panTarget_ += panStep_;
        pitchTarget_ += pitchStep_;

        Angles now = angles();
        // Example: from (0, 0) to (30, 10) with pan 20 and pitch 10 deg/s, moveTime = max(1000,
        // 1500) = 1500 ms; a factor of 1.5 makes the wait 2250 ms.
        const int moveTime = std::max(moveMs(now.pitch - pitchTarget_, t.pitch_speed),
                                      moveMs(now.pan - panTarget_, t.pan_speed));
        LOG(WARNING) << "Aging Test: set pitch to " << pitchTarget_ << ", now pitch is " << now.pitch;
        LOG(WARNING) << "Aging Test: set pan to " << panTarget_ << ", now pan is " << now.pan;
        gimbal_->setSpeedMotorDegree(kKeepAxis, t.pitch_speed, t.pan_speed, kKeepAxis, pitchTarget_,
                                     panTarget_);
        const int wait = static_cast<int>(moveTime * t.check_interval_factor);
        // A wait that truncates to 0 skips the pause and checks at once; a stop is then seen at
        // the top of the next loop.
        if (wait >= 1 && !pause(wait)) {
            sweepStopped();
            return;
        }

        now = angles();
        const float panError = std::fabs(now.pan - panTarget_);
        const float pitchError = std::fabs(now.pitch - pitchTarget_);
        LOG(WARNING) << "[Gimbal Aging Test] Pan Error = " << panError << ", Pitch Error = " << pitchError;
        const bool panFailed = panError > t.check_error;
        const bool pitchFailed = pitchError > t.check_error;
        if (panFailed) {
            LOG(ERROR) << "Aging Test Failed: set pan to " << panTarget_ << ", now pan is " << now.pan
                       << ", after operation time " << wait << " ms.";
        }
        if (pitchFailed) {
            LOG(ERROR) << "Aging Test Failed: set pitch to " << pitchTarget_ << ", now pitch is " << now.pitch
                       << ", after operation time " << wait << " ms.";
        }
        // The failure path returns without sweepStopped(), because fail() has already stored kDone
        // with the bits.
        if (panFailed || pitchFailed) {
            fail((panFailed ? kSweepPan : 0) | (pitchFailed ? kSweepPitch : 0));
            return;
        }
    }
}

// `type` and `seconds` pass through unused by the sequence; false means the start was refused.
bool Gimbal::aging_test(int type, int seconds) {
    return GimbalAging::Instance().start(type, seconds, AgingTunables::from_param_store());
}

void Gimbal::aging_stop() {
    GimbalAging::Instance().stop();
}
