#include "Device/Gimbal.h"

#include <glog/logging.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>
#include <string>

#include "Command/register_gimbal_handler.h"
#include "Device/Camera.h"
#include "Device/CameraUtil.h"
#include "Proto/TransceiverLocal.h"
#include "Proto/kelo_proto_util.h"
#include "Settings/Preset.h"
#include "kelo_core/LittleEndian.h"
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
    if (thread && thread->joinable()) thread->join();
    // Waits for a running reclassification to return.
    gst_timer.reset();
}

void Gimbal::register_handlers() {
    register_gimbal_handler(this);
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

// The camera's readiness check and the once-per-process initial positioning
// join here when the options exist.
void Gimbal::set_status(const GimbalStatus& s) {
    {
        std::lock_guard<std::recursive_mutex> lock(status_mutex);
        status = s;
    }
    update_speed(s);
    pitch_observer->update(s.pitch_motor_d);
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
        // Keep the rhythm, but after falling a whole period behind start
        // again from now rather than catching up with a burst.
        due += period;
        const auto now = timesource::now();
        if (due + period <= now) due = now + period;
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
