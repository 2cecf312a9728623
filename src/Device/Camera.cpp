#include "Device/Camera.h"

#include <glog/logging.h>
#include <nanomsg/nn.h>
#include <nanomsg/pubsub.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <mutex>
#include <string>

#include "Device/HandlerRegistrar.h"
#include "Proto/TransceiverLocal.h"
#include "Proto/kelo_proto_util.h"
#include "kelo_core/Clock.h"
#include "kelo_core/EventPoller.h"
#include "kelo_core/IpcPath.h"
#include "kelo_core/LittleEndian.h"
#include "kelo_core/LogLimit.h"

namespace {

constexpr int kPollPeriodMs = 100;
constexpr int kSlowPollEvery = 10;  // status and view once a second
constexpr double kRepeatWindowMs = 100.0;
constexpr float kMinZoomRatio = 1.0f;
constexpr float kMaxZoomRatio = 4.0f;

// What the last zoom commands sent, shared by every caller so that the
// controller's per-frame requests do not flood the camera link.
struct ZoomSuppression {
    std::mutex mutex;
    Clock<> ratioClock;
    int lastSpeed = 0;
    int lastCode = 1000;
    Clock<> stopClock;
    bool stopSent = false;
};

ZoomSuppression& zoomSuppression() {
    static ZoomSuppression state;
    return state;
}

std::atomic<unsigned> g_pollTicks{0};

// A ratio the camera reported, brought into [1, 4]; one that is not a number
// falls back to 1.
float clampRatio(float value) {
    if (std::isnan(value)) return kMinZoomRatio;
    return std::clamp(value, kMinZoomRatio, kMaxZoomRatio);
}

bool allFinite(const CameraZoomStatus& z) {
    for (float v : {z.oratio, z.orange, z.dratio, z.drange, z.ratio, z.range}) {
        if (!std::isfinite(v)) return false;
    }
    return true;
}

bool inRatioRange(float v) {
    return v >= kMinZoomRatio && v <= kMaxZoomRatio;
}

// Crop message, 18 bytes, little-endian:
//   0      u8      0
//   1      u8      flag (0 or 1)
//   2-17   4 x f32 the box x0, y0, x1, y1 (normalised image coordinates)
Buffer::Ptr cropMessage(bool flag, const BoundBox<float>& box) {
    std::string msg;
    le::append8(msg, static_cast<uint8_t>(0));
    le::append8(msg, static_cast<uint8_t>(flag ? 1 : 0));
    for (float v : {box.x0, box.y0, box.x1, box.y1}) le::appendF32(msg, v);
    return BufferRaw::make(msg);
}

std::string boxPayload(const BoundBox<float>& box) {
    std::string p;
    for (float v : {box.x0, box.y0, box.x1, box.y1}) le::appendF32(p, v);
    return p;
}

}  // namespace

Camera* Camera::Instance() {
    static std::shared_ptr<Camera> instance(new Camera());  // private constructor
    return instance.get();
}

Camera::Camera() {
    // Made first, the transceiver outlives this object and its polling thread.
    TransceiverLocal::Instance();
    crop_box.reset(0, 0, 1, 1);
    LOG(WARNING) << "Camera ctor.";
    register_handlers();
    openCropChannel();
    thread = produce_ThreadPtr([this] { pollLoop(); }, "Camera");
    LOG(WARNING) << "Camera Init Successfully.";
}

Camera::~Camera() {
    stop();
    // The crop channel's socket holds the library's bound endpoint.
    if (_nnSock >= 0) nn_close(_nnSock);
    _nnSock = -1;
}

void Camera::stop() {
    pollSleeper_.interrupt();
    if (thread && thread->joinable()) thread->join();
}

void Camera::register_handlers() {
    HandlerRegistrar<Camera>::run(this, "Camera");
}

void Camera::openCropChannel() {
    _nnSock = nn_socket(AF_SP, NN_PUB);
    CHECK(_nnSock >= 0) << nn_strerror(nn_errno());
    const std::string endpoint = ipc_endpoint(kCropChannel);
    prepare_ipc_directory(endpoint);
    // Without the channel only the crop windows are lost; the service goes on.
    // The messaging library aborts on some bind failures, so check first.
    std::string why;
    if (!ipc_endpoint_bindable(endpoint, why)) {
        LOG(ERROR) << "cannot bind the crop channel to " << endpoint << ": " << why;
        return;
    }
    if (nn_bind(_nnSock, endpoint.c_str()) < 0) {
        LOG(ERROR) << "cannot bind the crop channel to " << endpoint << ": " << nn_strerror(nn_errno());
    }
}

CameraStatus Camera::get_status() const {
    std::lock_guard<std::recursive_mutex> lock(status_mutex);
    return status;
}

CameraZoomStatus Camera::get_zoomStatus() const {
    std::lock_guard<std::recursive_mutex> lock(zoom_mutex);
    return zoomStatus;
}

// ---- polling ---------------------------------------------------------------

void Camera::pollLoop() {
    const auto period = std::chrono::milliseconds(kPollPeriodMs);
    auto due = timesource::now();
    do {
        pollOnce();
        // Keep the rhythm: a poll that ran late is followed at once by the
        // one due next, but after falling a whole period behind start again
        // from now rather than catching up with a burst.
        due += period;
        const auto now = timesource::now();
        if (due + period <= now) due = now + period;
    } while (pollSleeper_.sleep_until(due));
}

void Camera::pollOnce() {
    uint8_t stream = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(status_mutex);
        stream = status.streamStatus;
    }
    if (stream == CameraStatus::kNoStatus) {
        LOG(ERROR) << "Obtain Camera Status, wait ...";
        getCameraStatus();
        return;
    }
    getZoomRatio();
    if (++g_pollTicks % kSlowPollEvery == 0) {
        getCameraStatus();
        getViewType();
    }
}

// ---- records ---------------------------------------------------------------

void Camera::set_status(const CameraStatus& s) {
    // One lock over compare, log and store, so that the change lines of
    // concurrent answers neither interleave nor describe a stale record.
    std::lock_guard<std::recursive_mutex> lock(status_mutex);
    const CameraStatus old = status;
    if (old.fps != s.fps) {
        LOG(WARNING) << "Camera <-> AI fps changed. from " << unsigned{old.fps} << " -> " << unsigned{s.fps};
    }
    if (old.mainWorkMode != s.mainWorkMode || old.subWorkMode != s.subWorkMode) {
        LOG(WARNING) << "Camera workmode changed. from (" << unsigned{old.mainWorkMode} << ","
                     << unsigned{old.subWorkMode} << ") -> (" << unsigned{s.mainWorkMode} << ","
                     << unsigned{s.subWorkMode} << ")";
    }
    if (old.mirror != s.mirror || old.flip != s.flip) {
        LOG(WARNING) << "Camera mirror/flip changed. from (" << unsigned{old.mirror} << ","
                     << unsigned{old.flip} << ") -> (" << unsigned{s.mirror} << "," << unsigned{s.flip}
                     << ")";
    }
    if (old.rotation != s.rotation) {
        LOG(WARNING) << "Camera rotation status changed. from " << unsigned{old.rotation} << " -> "
                     << unsigned{s.rotation};
    }
    if (old.record != s.record) {
        LOG(WARNING) << "Camera record status changed. from " << unsigned{old.record} << " -> "
                     << unsigned{s.record};
    }
    // The first real status ends the status-only polling; say so once.
    if (old.streamStatus == CameraStatus::kNoStatus && s.streamStatus != CameraStatus::kNoStatus) {
        LOG(WARNING) << "Camera status obtained. " << CameraUtil::print(s);
    }
    status = s;
}

void Camera::set_zoomStatus(const CameraZoomStatus& z) {
    // Not-a-number would pass plain comparisons and poison the field-of-view
    // and preset arithmetic, so every value must be finite.
    const bool valid = allFinite(z) && inRatioRange(z.dratio) && inRatioRange(z.ratio);
    std::lock_guard<std::recursive_mutex> lock(zoom_mutex);
    if (valid) {
        zoomStatus = z;
        return;
    }
    LOG_LIMITED(ERROR) << "Camera Zoom invalid: dratio = " << z.dratio << ", ratio = " << z.ratio;
    CameraZoomStatus fallback;
    fallback.dratio = clampRatio(z.dratio);
    fallback.ratio = clampRatio(z.ratio);
    zoomStatus = fallback;
}

void Camera::set_landscape(bool value) {
    if (landscape.load() != value) landscape.store(value);
}

// ---- zoom ------------------------------------------------------------------

void Camera::setZoomRatio(int speed, float ratio, bool force) {
    if (!std::isfinite(ratio)) {
        LOG(ERROR) << "Set Camera Ratio refused: the ratio " << ratio << " is not a finite number.";
        return;
    }
    const float range = get_zoomStatus().range;
    if (!(range >= kMinZoomRatio)) {
        LOG(ERROR) << "Set Camera Ratio refused: the zoom range " << range << " is below 1.";
        return;
    }
    float r = std::max(ratio, kMinZoomRatio);
    if (ratio > range) r = range;
    const float scaled = r * 1000.0f;
    if (!(scaled < static_cast<float>(INT_MAX))) {
        LOG(ERROR) << "Set Camera Ratio refused: the ratio " << r << " is too large to send.";
        return;
    }
    const int code = static_cast<int>(scaled);

    ZoomSuppression& z = zoomSuppression();
    std::lock_guard<std::mutex> lock(z.mutex);
    const bool repeat = z.ratioClock.elapsed_ms() <= kRepeatWindowMs && !zoom_stopped.load() &&
                        speed == z.lastSpeed && code == z.lastCode;
    if (repeat && !force) return;
    LOG(WARNING) << "Set Camera Ratio: " << ratio << " x.";
    CameraUtil::SetZoomRatio(speed, code);
    zoom_stopped.store(false);
    z.ratioClock.reset();
    z.lastSpeed = speed;
    z.lastCode = code;
}

void Camera::stopZoom(bool force) {
    ZoomSuppression& z = zoomSuppression();
    std::lock_guard<std::mutex> lock(z.mutex);
    const bool repeat = z.stopSent && z.stopClock.elapsed_ms() <= kRepeatWindowMs && zoom_stopped.load();
    if (repeat && !force) return;
    z.stopSent = true;
    z.stopClock.reset();
    zoom_stopped.store(true);
    CameraUtil::StopZoom();
}

void Camera::setZoomRatioWithDelay(int delay_ms, int speed, float ratio, bool force) {
    const bool posted = WorkThreadPool::Instance().getPoller()->async([this, delay_ms, speed, ratio, force] {
        if (delay_ms > 0) timesource::Sleeper().sleep_for(std::chrono::milliseconds(delay_ms));
        setZoomRatio(speed, ratio, force);
    });
    if (!posted)
        LOG_LIMITED(ERROR) << "delayed zoom to " << ratio << "x dropped: the worker pool is full or stopping";
}

// ---- the camera's own notifications and the crop channel --------------------

void Camera::send_white_board_crop_info(const BoundBox<float>& box) const {
    CameraUtil::sendCommand(CameraCmd::WHITE_BOARD_CROP, PktType::NON, boxPayload(box));
}

void Camera::send_target_part_crop_roi(const BoundBox<float>& box) {
    CameraUtil::sendCommand(CameraCmd::TARGET_PART_CROP, PktType::NON, boxPayload(box));
}

// Payload: the box (4 x f32), then one byte 0 or 1.
void Camera::send_gv_roi_ref(const BoundBox<float>& box, bool flag) {
    std::string p = boxPayload(box);
    le::append8(p, static_cast<uint8_t>(flag ? 1 : 0));
    CameraUtil::sendCommand(CameraCmd::GV_ROI_REF, PktType::NON, p);
}

void Camera::notify_boot_init_ratio(float ratio) {
    std::string p;
    le::appendF32(p, ratio);
    CameraUtil::sendCommand(CameraCmd::BOOT_INIT_RATIO, PktType::NON, p);
}

void Camera::send_crop_info(bool flag, const BoundBox<float>& box) const {
    send_msg_by_ipc(cropMessage(flag, box));
}

void Camera::send_msg_by_ipc(const Buffer::Ptr& buf) const {
    if (!buf) {
        LOG(ERROR) << "cannot send msg in camera with ipc. no buffer";
        return;
    }
    const int sent = nn_send(_nnSock, buf->data(), static_cast<size_t>(buf->size()), 0);
    if (sent <= 0) LOG(ERROR) << "cannot send msg in camera with ipc. return " << sent;
}
