/*
 * Turns the controller's filtered error into gimbal speed commands and keeps the face-occlusion
 * state. The gain tunables are loaded once per orientation from the parameter stores. `run` flips
 * the error signs to follow the camera's mirror and flip settings, chooses a gain by motion
 * source, and scales it by zoom, clamped scale gain and the soft-start ramp. It then records
 * `last_output`, replaces non-finite speeds by 0 and hands off to `send_and_report`, which leaves
 * axes below the minimum speed alone and clamps the rest. `OccuStatus::update` classifies face
 * motion between consecutive updates into a history, derives a motion flag from it, switches the
 * occlusion mode, and disables the controller task while in occlusion.
 */
#include "TaskFunc/GimbalController.h"

#include <glog/logging.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "Device/Camera.h"
#include "Device/Gimbal.h"
#include "Settings/AiOptions.h"
#include "kelo_util/FrameReader.h"
#include "kelo_util/Logging.h"
#include "kelo_util/ParamCfg.h"
#include "kelo_util/ParamStore.h"

// ---- speed tunables -----------------------------------------------------------

GimbalControllerGainArgs::GimbalControllerGainArgs(const ParamStore& store, float upper_ratio)
    : TeleZoom_Gain_Decay(static_cast<float>(store.fetch_single("TeleZoom_Gain_Decay", 0.0))),
      tele_zoom_slope((TeleZoom_Gain_Decay - 1) / (upper_ratio - 1)),
      Scale_Gain_Factor(static_cast<float>(store.fetch_single("Scale_Gain_Factor", 0.0))),
      Scale_Gain_Min(static_cast<float>(store.fetch_single("Scale_Gain_Min", 0.0))),
      Scale_Gain_Max(static_cast<float>(store.fetch_single("Scale_Gain_Max", 0.0))),
      General_Tsm_Gain(store.fetch_multi("General_Tsm_Gain")) {
    // The check runs when a record is made, so a short gain list stops the process at the first
    // use of the gains.
    CHECK(General_Tsm_Gain.size() >= kMinTsmGains) << "General_Tsm_Gain holds " << General_Tsm_Gain.size()
                                                   << " entries, the speed levels need " << kMinTsmGains;
}

std::shared_ptr<GimbalControllerGainArgs> singleton_GimbalControllerGainArgs(bool landscape) {
    struct Pair {
        std::shared_ptr<GimbalControllerGainArgs> landscape;
        std::shared_ptr<GimbalControllerGainArgs> portrait;
    };
    // A function-local static is initialised once, even under concurrent first calls. The upper
    // zoom ratio and both stores are read only then, so later store changes are not seen.
    static const Pair records = [] {
        const float upper = Camera::Instance()->get_zoomStatus().range;
        auto l = std::make_shared<GimbalControllerGainArgs>(*singleton_ParamStore(true), upper);
        auto p = std::make_shared<GimbalControllerGainArgs>(*singleton_ParamStore(false), upper);
        return Pair{std::move(l), std::move(p)};
    }();
    return landscape ? records.landscape : records.portrait;
}

// The orientation is asked on every call, so a change in the frame reader switches records from
// the next call on.
std::shared_ptr<GimbalControllerGainArgs> singleton_GimbalControllerGainArgs() {
    return singleton_GimbalControllerGainArgs(singleton_FrameReader()->is_landscape());
}

// ---- gimbal speed controller ------------------------------------------------

GimbalController* GimbalController::Instance() {
    // The source lambdas run on each use: controller and gain arguments are fetched afresh every
    // run, while the log switch is read once through `fixed()`.
    static GimbalController* const instance = new GimbalController(Sources{
        [] { return singleton_ControllerArgs(); },
        [] { return singleton_GimbalControllerGainArgs(); },
        [] { return singleton_ParamCfg()->select_single<bool>("LogOptions/showGimbalControl", true, false); },
    });  // kept until the process ends
    return instance;
}

GimbalController::GimbalController(Sources sources) : sources_(std::move(sources)) {}

const GimbalController::Fixed& GimbalController::fixed() {
    // The first caller fills `fixed_`, concurrent callers wait, and later configuration changes of
    // these three values are ignored.
    std::call_once(fixedOnce_, [this] {
        const auto args = sources_.controller_args();
        fixed_.min_speed = args->gimbal_min_speed;
        fixed_.hold_when_stable = args->send_gimbal_packet_when_stable;
        fixed_.show_control_log = sources_.show_control_log();
    });
    return fixed_;
}

// The time constant and the clock change under one lock. The clock's pending start is taken by the
// next read at a frame, so the first speed step after a restart sees t = 0 and a factor of 0.
void GimbalController::restart_soft_start(float tau) {
    std::lock_guard<std::mutex> lock(soft_start_mutex);
    soft_start_tau.store(tau);
    soft_start_clock.reset_at_next_frame();
    soft_start_on.store(true);
}

double GimbalController::soft_start_elapsed_s(int64_t frame_us) const {
    std::lock_guard<std::mutex> lock(soft_start_mutex);
    return soft_start_clock.elapsed_s(frame_us);
}

// Reads t and tau under the same lock so that they belong to one restart.
float GimbalController::soft_start_factor(int64_t frame_us) const {
    double t = 0;
    float tau = 0;
    {
        std::lock_guard<std::mutex> lock(soft_start_mutex);
        t = soft_start_clock.elapsed_s(frame_us);
        tau = soft_start_tau.load();
    }
    // exp(-2t / 0) is not a number at t = 0: a zero time constant means no ramp.
    if (!(tau > 0)) return 1.0f;
    const double e = std::exp(-2.0 * t / tau);
    // (1 - e) / (1 + e) with e = exp(-2t/tau) is tanh(t/tau). Example: tau = 1 s, t = 1 s gives e
    // ≈ 0.135 and a factor ≈ 0.762; at t = 3 s it is ≈ 0.995.
    return static_cast<float>((1 - e) / (1 + e));
}

CtrlOutput GimbalController::get_last_output() const {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return last_output;
}

void GimbalController::run(CtrlOutput o, int64_t frame_us) {
    const auto g = sources_.gain_args();
    const std::vector<double>& G = g->General_Tsm_Gain;
    float ex = o.ex;
    float ey = o.ey;
    Camera* camera = Camera::Instance();
    {
        const CameraStatus status = camera->get_status();
        // A mirrored or flipped image inverts the error's sign on that axis.
        if (status.mirror) ex = -ex;
        if (status.flip) ey = -ey;
    }

    const float ratio = camera->get_zoomStatus().ratio;
    // Zoom factor 1/ratio up to ratio 2, then held at 0.5: ratio 1.5 gives 0.667, ratio 4 gives
    // 0.5; the two branches meet at 2.
    double zf = ratio <= 2 ? 1.0 / ratio : 0.5;
    // Example: Scale_Gain_Factor 2 and scale 0.3 give 0.6, then clamped into [Scale_Gain_Min,
    // Scale_Gain_Max].
    float sg = o.scale * g->Scale_Gain_Factor;
    if (sg > g->Scale_Gain_Max) {
        sg = g->Scale_Gain_Max;
    } else if (sg < g->Scale_Gain_Min) {
        sg = g->Scale_Gain_Min;
    }

    float pan = 0;
    float tilt = 0;
    if (o.motion_source == 4) {
        // Whiteboard: no ramp and no adaptive gain.
        pan = static_cast<float>(ex * G[1]);
        tilt = static_cast<float>(ey * G[1]);
        const double f = sg * zf;
        pan = static_cast<float>(pan * f);
        tilt = static_cast<float>(tilt * f);
    } else if (o.motion_source == 3) {
        // A hand-tracking speed level that indexes the gain list picks a fixed gain; any other
        // value, e.g. -1, uses the hand tracker's adaptive gains per axis. The ramp applies either
        // way.
        const int i = AiOptions::Instance().hand_tracking_option->get().tracking_speed;
        if (i >= 0 && static_cast<size_t>(i) < G.size()) {
            pan = static_cast<float>(ex * G[i]);
            tilt = static_cast<float>(ey * G[i]);
        } else {
            const auto adapter = singleton_HandTracker_GainAdapter();
            pan = static_cast<float>(static_cast<double>(ex) * adapter->x->gain.load());
            tilt = static_cast<float>(static_cast<double>(ey) * adapter->y->gain.load());
        }
        const double f = sg * zf * soft_start_factor(frame_us);
        pan = static_cast<float>(pan * f);
        tilt = static_cast<float>(tilt * f);
    } else {
        // The level must be 0..4, which the five required gain entries cover. Tilt always uses the
        // adaptive y gain. Pan uses the fixed level gain in part mode or y trim mode 2, else the
        // speed mode's gain when it indexes the list, else the adaptive x gain.
        const int32_t motion_mode_speed_level = sources_.controller_args()->motion_speed_level;
        CHECK(motion_mode_speed_level < 5);
        CHECK(motion_mode_speed_level >= 0);
        const auto adapter = singleton_GainAdapter();
        const double gx = adapter->x->gain.load();
        const double gy = adapter->y->gain.load();
        const auto option = AiOptions::Instance().controller_option->get();
        const int speed_mode = option.speed_mode;
        const int y_trim_mode = option.human_controller.y_trim_mode;
        const int part_mode = option.human_controller.part_mode;
        tilt = static_cast<float>(ey * gy);
        if (part_mode != 0 || y_trim_mode == 2) {
            pan = static_cast<float>(ex * G[motion_mode_speed_level]);
        } else if (speed_mode >= 0 && static_cast<size_t>(speed_mode) < G.size()) {
            pan = static_cast<float>(ex * G[speed_mode]);
        } else {
            pan = static_cast<float>(ex * gx);
        }
        // In part mode the zoom factor is dropped.
        if (part_mode != 0) zf = 1.0;
        const double f = zf * sg * soft_start_factor(frame_us);
        pan = static_cast<float>(pan * f);
        tilt = static_cast<float>(tilt * f);
    }

    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        // The record keeps the speeds as computed, so a non-finite speed shows here even though 0
        // is sent.
        last_output = o;
        last_output.ex = pan;
        last_output.ey = tilt;
    }

    // A speed that is not a number must never reach the gimbal.
    if (!std::isfinite(pan) || !std::isfinite(tilt)) {
        // `exchange` logs once per run of non-finite frames; the next finite frame re-arms the
        // report.
        if (!nonFiniteReported_.exchange(true)) {
            LOG(ERROR) << "Gimbal Control: speed is not a number (panSpd = " << pan << ", pitchSpd = " << tilt
                       << "), taken as 0.";
        }
        if (!std::isfinite(pan)) pan = 0;
        if (!std::isfinite(tilt)) tilt = 0;
    } else {
        nonFiniteReported_.store(false);
    }

    send_and_report(pan, tilt, fixed());
}

// Example with minimum 0.5: pan 200, tilt 0.2 sends pan 170 and kNoValue for tilt, and the series
// get 170 and 0. When both axes are below the minimum, a hold of all axes is sent only if the hold
// flag and `enabled` are set.
void GimbalController::send_and_report(float pan, float tilt, const Fixed& k) {
    const float m = k.min_speed;
    const auto logServer = singleton_LogServer();
    if (std::fabs(pan) < m && std::fabs(tilt) < m) {
        if (k.hold_when_stable && enabled.load()) {
            Gimbal::Instance()->setSpeedTime(kNoValue, kNoValue, kNoValue, kDurationMs, kDurationMs,
                                             kDurationMs);
        }
        logServer->push_local(kPanSpeedSeries, global_elapsed_ms(), 0);
        logServer->push_local(kPitchSpeedSeries, global_elapsed_ms(), 0);
        return;
    }
    pan = std::clamp(pan, -kMaxSpeed, kMaxSpeed);
    tilt = std::clamp(tilt, -kMaxSpeed, kMaxSpeed);
    const bool panActive = !(std::fabs(pan) < m);
    const bool tiltActive = !(std::fabs(tilt) < m);
    if (k.show_control_log) {
        // An axis that is left alone is logged as "--".
        const auto text = [](bool active, float v) {
            if (!active) return std::string("--");
            char buf[64];
            std::snprintf(buf, sizeof buf, "%f", v);
            return std::string(buf);
        };
        LOG(WARNING) << "Gimbal Control: panSpd = " << text(panActive, pan)
                     << ", pitchSpd = " << text(tiltActive, tilt);
    }
    if (enabled.load()) {
        Gimbal::Instance()->setSpeedTime(kNoValue, tiltActive ? tilt : kNoValue, panActive ? pan : kNoValue,
                                         kDurationMs, kDurationMs, kDurationMs);
    } else {
        // While disabled, nothing reaches the gimbal, but the telemetry series still record the
        // speeds.
        LOG(ERROR) << "GimbalController is disabled.";
    }
    logServer->push_local(kPanSpeedSeries, global_elapsed_ms(), panActive ? pan : 0);
    logServer->push_local(kPitchSpeedSeries, global_elapsed_ms(), tiltActive ? tilt : 0);
}

// ---- occlusion status ---------------------------------------------------------

OccuStatus* OccuStatus::Instance() {
    // The constructor is private, so `make_shared` could not reach it; the object lives until
    // static destruction.
    static const std::shared_ptr<OccuStatus> instance(new OccuStatus());  // private constructor
    return instance.get();
}

// These do not lock: `update` calls them under `mutex_`. `changed` is only ever set, so the caller
// starts it false.
void OccuStatus::enter_occu_mode(bool& changed) {
    if (mode.load() != 1) {
        mode.store(1);
        changed = true;
    }
}

void OccuStatus::exit_occu_mode(bool& changed) {
    if (mode.load() != 0) {
        mode.store(0);
        changed = true;
    }
}

void OccuStatus::reset() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        mode.store(0);
        has_face.store(false);
        motion.store(false);
        history.clear();
        mode_window.clear();
    }
    // The controller task is re-enabled outside the lock.
    const auto controller = controller_task_switch();
    if (controller && !controller->is_enabled()) {
        LOG(WARNING) << "TaskController enabled.";
        controller->enabled(true);
    }
}

std::vector<int32_t> OccuStatus::get_history() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return history;
}

BoundBox<float> OccuStatus::get_last_face() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_face;
}

namespace {

// Read once per process from the landscape store.
struct OccuTunables {
    float enter_scale_min;  // "Occu_Enter_Scale_Min", scale
    float enter_f_min;      // "Occu_Enter_F_Min"
    float motion_drift;     // "Occu_Face_Motion_Drift_th", face widths
    float stable_drift;     // "Occu_Face_Stable_Drift_th", face widths
    float exit_f_max;       // "Occu_Exit_F_Max", not used by the rule
};

// Made once from the landscape store; a missing key reads as 0.
const OccuTunables& occuTunables() {
    static const OccuTunables k = [] {
        const auto store = singleton_ParamStore(true);
        const auto f = [&](const char* key) { return static_cast<float>(store->fetch_single(key, 0.0)); };
        return OccuTunables{f("Occu_Enter_Scale_Min"), f("Occu_Enter_F_Min"), f("Occu_Face_Motion_Drift_th"),
                            f("Occu_Face_Stable_Drift_th"), f("Occu_Exit_F_Max")};
    }();
    return k;
}

}  // namespace

void OccuStatus::update(float scale, float scaler_f, bool found_face, const BoundBox<float>& face, float) {
    const OccuTunables& k = occuTunables();
    float flag = -1;
    float fratio = -1;
    float motions = -1;
    float gspd = -1;
    bool changed = false;
    bool moving = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // With no face, or with the first face after a gap, there is nothing to compare, so the
        // class is -1.
        if (!found_face) {
            has_face.store(false);
            history.push_back(-1);
        } else if (!has_face.load()) {
            history.push_back(-1);
            has_face.store(true);
            last_face = face;
        } else {
            // `motions` is the centre shift in widths of the current face. Example with motion
            // drift 0.1 and a similar size (area ratio inside 0.75..4/3): a shift of 0.25 widths
            // gives class 2, and 0.15 gives 1.
            fratio = face.area() / last_face.area();
            motions = std::hypot(face.cx() - last_face.cx(), face.cy() - last_face.cy()) / face.width();
            const bool similar = 0.75f < fratio && fratio < 1.3333334f;
            int32_t c = 0;
            if (similar && motions > 2 * k.motion_drift) {
                c = 2;
            } else if (similar && k.motion_drift < motions && motions <= 2 * k.motion_drift) {
                c = 1;
            }
            const GimbalStatus s = Gimbal::Instance()->get_status();
            gspd = std::sqrt(s.pitch_v * s.pitch_v + s.yaw_v * s.yaw_v);
            // While the gimbal turns at 8 °/s or more, any apparent face motion counts as 0. When
            // it is slower, a class-0 face that still shifted by the stable drift or more becomes
            // -2, e.g. after a large size change.
            if (gspd >= kTurningSpeed) {
                c = 0;
            } else if (c == 0 && motions >= k.stable_drift) {
                c = -2;
            }
            flag = static_cast<float>(c);
            history.push_back(c);
            const int32_t L = history.back();
            const bool two = history.size() >= 2;
            const int32_t P = two ? history[history.size() - 2] : 0;
            // Hysteresis: motion turns on when the latest class is 2, a 1 follows a positive
            // class, or a class of 0 or below follows a 2. It turns off only after two zeros in a
            // row.
            if (motion.load()) {
                if (L == 0 && (!two || P == 0)) motion.store(false);
            } else if (two && (L == 2 || (L == 1 && P >= 1) || (L <= 0 && P == 2))) {
                motion.store(true);
            }
            has_face.store(true);
            last_face = face;
        }
        // One entry is pushed per update, so dropping the oldest keeps the history at kWindow at
        // most.
        if (history.size() > kWindow) history.erase(history.begin());

        moving = motion.load();
        // Occlusion is left whenever a face is found, motion is on or the scale is below its
        // minimum. It is entered only from mode 0 when scaler_f exceeds its minimum; otherwise the
        // mode stays.
        if (moving || scale < k.enter_scale_min || found_face) {
            exit_occu_mode(changed);
        } else if (mode.load() == 0 && scaler_f > k.enter_f_min) {
            enter_occu_mode(changed);
        }
        mode_window.push_back(mode.load() == 1);
        if (mode_window.size() > kWindow) mode_window.erase(mode_window.begin());
    }

    const auto values = [&](std::ostream& os) -> std::ostream& {
        return os << scaler_f << ", found_face: " << (found_face ? 1 : 0) << ", scale=" << scale
                  << ", motion=" << (moving ? 1 : 0) << ", gspd=" << gspd << ", motions=" << motions
                  << ", flag=" << flag << ", fratio=" << fratio;
    };
    const auto controller = controller_task_switch();
    // The mode is read after the lock is released. The controller task follows it on every update
    // but is logged only when its state actually changes, and entering occlusion logs at error
    // level.
    if (mode.load() == 0) {
        if (controller && !controller->is_enabled()) {
            LOG(WARNING) << "TaskController enabled.";
            controller->enabled(true);
        }
        if (changed) values(LOG(WARNING) << "OCCU Exit: scaler_f=");
    } else {
        if (controller && controller->is_enabled()) {
            LOG(WARNING) << "TaskController disabled.";
            controller->enabled(false);
        }
        if (changed) values(LOG(ERROR) << "OCCU Enter: scaler_f=");
    }
}
