#include "Device/Gimbal.h"

#include <glog/logging.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <numeric>
#include <string>

#include "Device/AIStatus.h"
#include "Device/Camera.h"
#include "Device/CameraUtil.h"
#include "Device/GimbalInit.h"
#include "Device/HandlerRegistrar.h"
#include "Proto/TransceiverLocal.h"
#include "Proto/kelo_proto_util.h"
#include "Settings/AiOptions.h"
#include "Settings/Preset.h"
#include "kelo_core/EventPoller.h"
#include "kelo_core/LittleEndian.h"
#include "kelo_core/LogLimit.h"
#include "kelo_util/FrameReader.h"
#include "kelo_util/ParamStore.h"

namespace {

// Within this many degrees of a limit a motion toward it is slowed down.
constexpr float kLimitSlowdownDeg = 2.0f;
// Where moveByViewOffset may send the gimbal.
constexpr float kOffsetPanLimit = 179.0f;
constexpr float kOffsetPitchLimit = 45.0f;
constexpr float kOffsetMoveSpeed = 20.0f;

// Read once, on first use: later changes of the store are not seen.
const GimbalSpeedThresholds& speedThresholds() {
    static const GimbalSpeedThresholds thresholds = [] {
        const auto store = singleton_ParamStore(true);
        GimbalSpeedThresholds t;
        t.stable = static_cast<float>(store->fetch_single("Gimbal_ST_STABLE", 0.0));
        t.slow = static_cast<float>(store->fetch_single("Gimbal_ST_SLOW", 0.0));
        t.normal = static_cast<float>(store->fetch_single("Gimbal_ST_NORMAL", 0.0));
        t.fast = static_cast<float>(store->fetch_single("Gimbal_ST_FAST", 0.0));
        return t;
    }();
    return thresholds;
}

// The mounting is vertical (the picture is portrait) for base statuses 20 to 29.
bool isVerticalMount(uint8_t baseStatus) {
    return baseStatus >= 20 && baseStatus <= 29;
}

// sleep_or_wake's pauses, on the injectable time source.
constexpr std::chrono::milliseconds kSleepPause{250};
constexpr std::chrono::milliseconds kWakePause{500};
constexpr int kWakeMoveTimeoutMs = 10000;
constexpr int kInitMoveTimeoutMs = 10000;

// Once per start-up, so never refused for a full queue in practice; said
// loudly if it is, since the gimbal then stays where it is.
void postInitPositioning(const Gimbal::InitPositioning& job, bool portrait) {
    if (!WorkThreadPool::Instance().getPoller()->post([job, portrait] { job(!portrait); }, false))
        LOG(ERROR) << "initial positioning not started: the worker pool is full or stopping";
}

}  // namespace

void Gimbal::PitchRegularObserver::update(float x) {
    while (!samples.empty() && samples.size() >= capacity) {
        sum -= samples.front();
        samples.erase(samples.begin());
    }
    sum += x;
    samples.push_back(x);
    mean.store(sum / static_cast<float>(samples.size()));
}

Gimbal* Gimbal::Instance() {
    static std::shared_ptr<Gimbal> instance(new Gimbal(Camera::Instance()));  // private constructor
    return instance.get();
}

Gimbal::Gimbal(Camera* camera) : camera_(camera) {
    // Made first, the transceiver outlives this object and its threads.
    TransceiverLocal::Instance();
    status.view = kNoView;
    status_clock = std::make_shared<Clock<>>();
    LOG(WARNING) << "Gimbal ctor";
    pitch_observer = std::make_shared<PitchRegularObserver>(200);
    register_handlers();
    gst_timer = std::make_shared<Timer>(
        kSpeedTypePeriodS,
        [this] {
            update_gst_type();
            return true;
        },
        nullptr, true);
    thread = produce_ThreadPtr([this] { watchdogLoop(); }, "Gimbal");
    LOG(WARNING) << "Gimbal Init Successfully.";
}

Gimbal::~Gimbal() {
    shutdown();
}

void Gimbal::shutdown() {
    running.store(false);
    watchdogSleeper_.interrupt();
    pauseSleeper_.interrupt();
    if (thread && thread->joinable()) thread->join();
    // Waits for a running reclassification to return.
    gst_timer.reset();
}

void Gimbal::register_handlers() {
    HandlerRegistrar<Gimbal>::run(this, "Gimbal");
}

// ---- records -----------------------------------------------------------------

GimbalStatus Gimbal::get_status() const {
    std::lock_guard<std::recursive_mutex> lock(status_mutex);
    return status;
}

GimbalVersion Gimbal::get_version() const {
    std::lock_guard<std::recursive_mutex> lock(version_mutex);
    return version;
}

GimbalSpeedType Gimbal::get_gst_type() const {
    std::lock_guard<std::recursive_mutex> lock(gst_mutex);
    return gst_type;
}

std::vector<float> Gimbal::get_speed_window() const {
    std::lock_guard<std::recursive_mutex> lock(speed_window_mutex);
    return speed_window;
}

void Gimbal::set_status(const GimbalStatus& s) {
    {
        // The observer's samples are read by others under the same lock.
        std::lock_guard<std::recursive_mutex> lock(status_mutex);
        status = s;
        pitch_observer->update(s.pitch_motor_d);
    }
    update_speed(s);
    // Statuses before the camera is ready do not use up the once.
    if (camera_->get_status().initReady == 0) return;
    std::call_once(initOnce_, [&] { announce_init_positioning(s); });
}

void Gimbal::set_init_positioning(InitPositioning job) {
    bool missed = false;
    bool portrait = false;
    {
        std::lock_guard<std::mutex> lock(initPositioningMutex_);
        initPositioning_ = job;
        if (job && initMissed_) {
            missed = true;
            portrait = initMissedPortrait_;
            initMissed_ = false;
        }
    }
    // Start-up installs the job right after making the gimbal; on a slow
    // machine the camera's answer and a status can come first. The once is
    // then used up without a job: run it now instead of never.
    if (missed) {
        LOG(WARNING) << "initial positioning installed after the camera was ready: started now";
        postInitPositioning(job, portrait);
    }
}

void Gimbal::announce_init_positioning(const GimbalStatus& s) {
    const bool portrait = isVerticalMount(s.baseStatus);
    LOG(WARNING) << "GimbalInitOnce. for " << (portrait ? "portrait" : "landscape");
    InitPositioning job;
    {
        std::lock_guard<std::mutex> lock(initPositioningMutex_);
        job = initPositioning_;
        if (!job) {
            initMissed_ = true;
            initMissedPortrait_ = portrait;
        }
    }
    if (job) {
        postInitPositioning(job, portrait);
    } else {
        LOG(ERROR) << "no initial positioning installed; the gimbal stays where it is";
    }
    initAnnounced_.store(true);
    LOG(WARNING) << "GimbalInitOnce done.";
}

void move_to_init_position(bool landscape, AiOptions& options) {
    LOG(WARNING) << "Move Gimbal to Init Position.";
    singleton_FrameReader()->set_view_mode(landscape);
    options.set_landscape_or_portrait(landscape, false);
    PresetControlParam param;
    param.gimbal = true;
    param.zoom = true;
    param.crop = false;
    param.base = false;
    param.speed = 50.0f;
    PresetAllowedError tolerance;
    tolerance.pan = 1.0f;
    tolerance.pitch = 1.0f;
    tolerance.ratio = 0.05f;
    tolerance.roll = FLT_MAX;
    tolerance.cx = FLT_MAX;
    tolerance.cy = FLT_MAX;
    tolerance.alpha = FLT_MAX;
    tolerance.base_pitch = FLT_MAX;
    // Not in the background: the job itself waits for the move.
    options.gimbal_option->trigger_init(nullptr, nullptr, param, tolerance, kInitMoveTimeoutMs, false);
}

// ---- sleep and wake --------------------------------------------------------

float Gimbal::sleep_or_wake(bool sleep, bool gimbal_ctrl_only, float pitch_speed, float pitch_target,
                            float time_ratio) {
    // The speed comes from a peer's command; it divides below.
    if (!(pitch_speed > 0.0f)) {
        LOG_LIMITED(ERROR) << "sleep_or_wake refused: speed must be above 0. speed=" << pitch_speed;
        return 0.0f;
    }
    const float pitch = get_status().pitch_euler_d;
    const float duration = std::fabs(pitch - pitch_target) / pitch_speed * time_ratio;
    constexpr float kLeave = 1000.0f;  // the codec's "leave this axis alone"

    if (sleep) {
        if (!gimbal_ctrl_only && !aiDisabledBySleep_.load()) {
            LOG(WARNING) << "Disable AI.";
            AIStatus::Instance()->set_enable(false);
            aiDisabledBySleep_.store(true);
            // Gives the AI time to stop steering before the gimbal turns away.
            pauseSleeper_.sleep_for(kSleepPause);
        }
        const uint8_t base = get_status().baseStatus;
        if (isVerticalMount(base)) {
            // Mounted vertically, the yaw motor tilts the picture; the
            // mounting's side decides the direction.
            const float pan_degree = base % 10 > 3 ? -std::fabs(pitch_target) : std::fabs(pitch_target);
            setSpeedMotorDegree(kLeave, kLeave, pitch_speed, kLeave, kLeave, pan_degree);
            LOG(WARNING) << "sleep, pan_spd=" << pitch_speed << ", pan_degree=" << pan_degree;
        } else {
            setSpeedMotorDegree(kLeave, pitch_speed, kLeave, kLeave, pitch_target, kLeave);
            LOG(WARNING) << "sleep, pitch_spd=" << pitch_speed << ", pitch_degree=" << pitch_target;
        }
        return duration;
    }

    const bool vertical = isVerticalMount(get_status().baseStatus);
    if (vertical) {
        setSpeedMotorDegree(kLeave, kLeave, pitch_speed, kLeave, kLeave, pitch_target);
        LOG(WARNING) << "wake, pan_spd=" << pitch_speed << ", pan_degree=" << pitch_target;
    } else {
        setSpeedMotorDegree(kLeave, pitch_speed, kLeave, kLeave, pitch_target, kLeave);
        LOG(WARNING) << "wake, pitch_spd=" << pitch_speed << ", pitch_degree=" << pitch_target;
    }
    if (!gimbal_ctrl_only && aiDisabledBySleep_.load()) {
        PresetData data;
        data.id = 0;
        data.gimbal_degree_as_euler = false;
        data.pan = data.pitch = data.roll = -1000.0f;
        data.ratio = data.cx = data.cy = data.alpha = data.base_pitch = -1000.0f;
        (vertical ? data.pan : data.pitch) = pitch_target;
        // Made without repair, its camera actions are not set.
        Preset awake(data, false);
        awake.check_self();
        PresetControlParam param;
        param.gimbal = true;
        param.zoom = false;
        param.crop = false;
        param.base = false;
        param.speed = 50.0f;
        PresetAllowedError tolerance;
        tolerance.pan = tolerance.pitch = tolerance.roll = tolerance.ratio = FLT_MAX;
        tolerance.cx = tolerance.cy = tolerance.alpha = tolerance.base_pitch = FLT_MAX;
        (vertical ? tolerance.pan : tolerance.pitch) = 1.0f;
        awake.wait_to_arrived(
            [this] {
                // Lets the gimbal settle before the AI steers again.
                pauseSleeper_.sleep_for(kWakePause);
                LOG(WARNING) << "Enable AI.";
                AIStatus::Instance()->set_enable(true);
            },
            param, tolerance, kWakeMoveTimeoutMs);
        aiDisabledBySleep_.store(false);
    }
    return duration;
}

void Gimbal::update_speed(const GimbalStatus& s) {
    // Roll does not move the picture's centre; only pan and pitch count.
    const double pitch = s.pitch_v;
    const double yaw = s.yaw_v;
    const auto magnitude = static_cast<float>(std::sqrt(pitch * pitch + yaw * yaw));
    std::vector<float> window = get_speed_window();
    window.push_back(magnitude);
    if (window.size() > kSpeedWindow) window.erase(window.begin());
    std::lock_guard<std::recursive_mutex> lock(speed_window_mutex);
    speed_window = std::move(window);
}

void Gimbal::update_gst_type() {
    const std::vector<float> window = get_speed_window();
    if (window.empty()) return;
    const float mean =
        std::accumulate(window.begin(), window.end(), 0.0f) / static_cast<float>(window.size());
    const GimbalSpeedThresholds& thresholds = speedThresholds();
    std::lock_guard<std::recursive_mutex> lock(gst_mutex);
    gst_type = GimbalUtil::classifySpeed(gst_type, mean, thresholds);
}

// ---- the status watchdog -----------------------------------------------------

// The clock is read and restarted under its lock: its start time is wider
// than one machine word on the 32-bit target, so an unguarded read could see
// half a restart.
void Gimbal::reset_status_clock() {
    std::lock_guard<std::recursive_mutex> lock(clock_mutex);
    status_clock->reset();
}

double Gimbal::status_age_ms() const {
    std::lock_guard<std::recursive_mutex> lock(clock_mutex);
    return status_clock->elapsed_ms();
}

bool Gimbal::check_status_age() const {
    if (status_age_ms() <= kStatusMaxAgeMs) return false;
    LOG(ERROR) << "Gimbal Status is not updated. check Gimbal.";
    return true;
}

void Gimbal::watchdogLoop() {
    const auto period = std::chrono::milliseconds(kWatchdogPeriodMs);
    auto due = timesource::now();
    do {
        check_status_age();
        watchdogChecks_.fetch_add(1);
        // Keep the rhythm, but after falling a whole period behind start
        // again from now rather than catching up with a burst.
        due += period;
        const auto now = timesource::now();
        if (due + period <= now) due = now + period;
        // The age grows no faster than time passes, and a status only makes
        // it younger: the checks until it can exceed the limit would all be
        // silent, and are skipped. The ones that log fall on the same rhythm.
        const auto silentFor =
            std::chrono::nanoseconds(static_cast<int64_t>((kStatusMaxAgeMs - status_age_ms()) * 1e6));
        while (due <= now + silentFor) due += period;
    } while (running.load() && watchdogSleeper_.sleep_until(due));
}

// ---- limits and moves --------------------------------------------------------

float Gimbal::limit_gain(float pos, float min, float max, float speed) {
    const bool below = pos < min;
    const bool above = pos > max;
    if (below && above) return speed == 0 ? 1.0f : 0.0f;  // limits crossed: only standing still is safe
    if (below) return speed < 0 ? 0.0f : 1.0f;
    if (above) return speed > 0 ? 0.0f : 1.0f;
    if (pos < min + kLimitSlowdownDeg && speed < 0) return (pos - min) / kLimitSlowdownDeg;
    if (pos > max - kLimitSlowdownDeg && speed > 0) return (max - pos) / kLimitSlowdownDeg;
    return 1.0f;
}

std::pair<float, float> Gimbal::get_limit_gain(float pan_max, float pan_min, float pitch_max, float pitch_min,
                                               float pan_speed, float pitch_speed) const {
    float pan = 0;
    float pitch = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(status_mutex);
        pan = status.yaw_motor_d;
        pitch = status.pitch_motor_d;
    }
    bool mirror = false;
    bool flip = false;
    {
        std::lock_guard<std::recursive_mutex> lock(camera_->status_mutex);
        mirror = camera_->status.mirror != 0;
        flip = camera_->status.flip != 0;
    }
    const float panSpeed = mirror ? -pan_speed : pan_speed;
    const float pitchSpeed = flip ? -pitch_speed : pitch_speed;
    return {limit_gain(pan, pan_min, pan_max, panSpeed), limit_gain(pitch, pitch_min, pitch_max, pitchSpeed)};
}

void Gimbal::moveByViewOffset(float dx, float dy) {
    const float ratio = camera_->get_zoomStatus().ratio;
    LOG(WARNING) << "Camera Ratio: " << ratio;
    const auto fov = CameraUtil::getFovByRatio(ratio, true);
    LOG(WARNING) << "fov:x -> " << fov.first << ", fov:y -> " << fov.second;
    LOG(WARNING) << "dx -> " << dx << ", dy -> " << dy;
    const float panOffset = dx * fov.first;
    const float pitchOffset = dy * fov.second;
    LOG(WARNING) << "PAN OFFSET: " << panOffset << ", PITCH OFFSET: " << pitchOffset;

    float pitch = 0;
    float pan = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(status_mutex);
        pitch = status.pitch_euler_d;
        pan = status.yaw_euler_d;
    }
    // An offset that is not a number stays one, and the codec sends it as
    // "leave this axis alone".
    const float panTarget = std::clamp(pan + panOffset, -kOffsetPanLimit, kOffsetPanLimit);
    const float pitchTarget = std::clamp(pitch + pitchOffset, -kOffsetPitchLimit, kOffsetPitchLimit);
    LOG(WARNING) << "Gimbal Pan: " << pan << " -> " << panTarget << ", Pitch: " << pitch << " -> "
                 << pitchTarget;
    setSpeedEulerDegree(GimbalUtil::kLeaveAxis, kOffsetMoveSpeed, kOffsetMoveSpeed, GimbalUtil::kLeaveAxis,
                        pitchTarget, panTarget);
}

// ---- reports -----------------------------------------------------------------

void Gimbal::notify_status(int receiver) {
    GimbalUtil::NotifyStatus(get_status(), receiver);
}

void Gimbal::notify_version(int receiver) {
    GimbalUtil::NotifyVersion(get_version(), receiver);
}

void Gimbal::notify_test_result(int receiver) {
    GimbalUtil::NotifyTestResult(aging_result.load(), receiver);
}

void Gimbal::notify_init_preset(const PresetData& preset) {
    notify_init_preset(preset.roll, preset.pitch, preset.pan);
}

// 12 bytes: roll, pitch and pan as f32.
void Gimbal::notify_init_preset(float roll, float pitch, float pan) {
    std::string p;
    for (float v : {roll, pitch, pan}) le::appendF32(p, v);
    GimbalUtil::sendCommand(GimbalCmd::INIT_PRESET, PktType::NON, p);
}
