#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "Device/CameraUtil.h"
#include "kelo_core/BoundBox.h"
#include "kelo_core/Buffer.h"
#include "kelo_core/Clock.h"

// The service's proxy of the camera process: the last camera and zoom status
// the camera reported, its commands, rate-limited zoom commands and the crop
// channel (a publish socket the camera process subscribes to).
//
// Owns the polling thread "Camera", started by the constructor and stopped by
// stop() or the destructor. The polling runs on the injectable time source.
// Until the camera has answered a status, the thread asks for
// the status every 100 ms; then it asks for the zoom status every 100 ms and
// for the status and the view type every second. The answers come back as
// packets and are stored by the camera's command handlers.
//
// Readers of `status`, `zoomStatus` and `crop_box` hold the matching mutex.
class Camera {
public:
    static Camera* Instance();
    // Calls stop().
    ~Camera();
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    bool is_landscape() const { return landscape.load(); }
    // Copies taken under the records' locks.
    CameraStatus get_status() const;
    CameraZoomStatus get_zoomStatus() const;

    // Called by the command handlers with the camera's answers and pushes.
    void set_status(const CameraStatus& newStatus);
    // A record with a non-finite value, or a dratio or ratio outside [1, 4],
    // is replaced by the default record with the ratios clamped (or 1 when
    // not a number), and logged.
    void set_zoomStatus(const CameraZoomStatus& newZoom);
    void set_landscape(bool value);

    // Asks the camera for `ratio` (clamped to [1, range]) at `speed`. An
    // unforced request equal to the last one within 100 ms, with no stop in
    // between, is dropped.
    void setZoomRatio(int speed, float ratio, bool force);
    // A repeated unforced stop within 100 ms is dropped.
    void stopZoom(bool force);
    // setZoomRatio on a worker-pool thread after `delay_ms`; returns at once.
    void setZoomRatioWithDelay(int delay_ms, int speed, float ratio, bool force);

    void getCameraStatus() { CameraUtil::GetCameraStatus(); }
    void getZoomRatio() { CameraUtil::GetZoomRatio(); }
    // The poll thread sleeps towards a poll not yet due. Tests on manual time
    // wait for it before they move the clock, so that a step of the clock
    // always meets the thread asleep and the rhythm is the clock's alone.
    bool poll_parked() { return pollSleeper_.parked(); }
    void getViewType() { CameraUtil::GetViewType(); }
    void startRecord() { CameraUtil::StartRecord(); }
    void stopRecord() { CameraUtil::StopRecord(); }
    void snapshot(int mode) { CameraUtil::Snapshot(mode); }
    void setDigitalZoom(float ratio, int speed) { CameraUtil::SetDigitalZoom(ratio, speed); }
    void setMirror(bool mirror) { CameraUtil::SetCameraMirror(mirror); }
    void setFlip(bool flip) { CameraUtil::SetCameraFlip(flip); }
    void setMirrorAndFlip(bool mirror, bool flip) { CameraUtil::SetCameraMirrorAndFlip(mirror, flip); }
    void setRotation(int rotation) { CameraUtil::SetCameraRotation(rotation); }
    void reportError(int error) { CameraUtil::ReportError(error); }
    void notifyLocalTokenEmpty() { CameraUtil::NotifyLocalTokenEmpty(); }

    // Notifications of the camera's own commands (NON).
    void send_white_board_crop_info(const BoundBox<float>& box) const;
    void send_target_part_crop_roi(const BoundBox<float>& box);
    void send_gv_roi_ref(const BoundBox<float>& box, bool flag);
    void notify_boot_init_ratio(float ratio);

    // Publishes the 18-byte crop message on the crop channel.
    void send_crop_info(bool flag, const BoundBox<float>& box) const;
    void send_msg_by_ipc(const Buffer::Ptr& buf) const;

    // Registers the camera's command handlers (status, zoom and view answers).
    void register_handlers();

    // Ends the polling and joins its thread; safe to call again, and from
    // any thread but the polling one.
    void stop();

    // The crop channel's address before VORDA_IPC_DIR moves it.
    static constexpr const char* kCropChannel = "ipc:///log/ai_camera_ipc_channel";

    CameraStatus status;
    mutable std::recursive_mutex status_mutex;
    CameraZoomStatus zoomStatus;
    mutable std::recursive_mutex zoom_mutex;
    BoundBox<float> crop_box;
    mutable std::recursive_mutex crop_mutex;
    std::atomic<bool> landscape{true};
    std::atomic<bool> zoom_stopped{true};
    int _nnSock = -1;
    // The zoom ratio the user last set on the camera (the camera reports it,
    // command 477); the work-mode changes restore it.
    std::atomic<float> manual_zoom_ratio{1.0f};

private:
    Camera();

    timesource::Sleeper pollSleeper_;
    std::shared_ptr<std::thread> thread;

    void pollLoop();
    void pollOnce();
    void openCropChannel();
};
