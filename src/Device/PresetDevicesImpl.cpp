/*
 * Fills a PresetDevices table with lambdas and hands it to set_preset_devices. The preset code can
 * then read poses, zoom and crop and drive the gimbal and camera without knowing either device.
 * Each lambda looks up the Gimbal or Camera instance only when it is called, not when it is
 * installed.
 */
#include "Device/PresetDevicesImpl.h"

#include <mutex>

#include "Device/Camera.h"
#include "Device/Gimbal.h"
#include "Settings/PresetDevices.h"

void install_preset_devices() {
    PresetDevices d;
    d.gimbal_pose = [] {
        const GimbalStatus s = Gimbal::Instance()->get_status();
        PresetPose p;
        // The preset's pan fields take the gimbal's yaw axis, which is its pan axis.
        p.pan_motor = s.yaw_motor_d;
        p.pitch_motor = s.pitch_motor_d;
        p.roll_motor = s.roll_motor_d;
        p.pan_euler = s.yaw_euler_d;
        p.pitch_euler = s.pitch_euler_d;
        p.roll_euler = s.roll_euler_d;
        return p;
    };
    d.move_gimbal = [](float roll, float pitch, float pan, float seconds) {
        Gimbal::Instance()->moveToPosition(roll, pitch, pan, seconds);
    };
    d.zoom_range = [] { return Camera::Instance()->get_zoomStatus().range; };
    d.zoom_ratio = [] { return Camera::Instance()->get_zoomStatus().ratio; };
    d.set_zoom = [](int speed, float ratio, bool force) {
        Camera::Instance()->setZoomRatio(speed, ratio, force);
    };
    d.crop_box = [] {
        Camera* camera = Camera::Instance();
        // The box is read under the camera's crop mutex and returned by value.
        std::lock_guard<std::recursive_mutex> lock(camera->crop_mutex);
        return camera->crop_box;
    };
    d.send_crop = [](bool enable, const BoundBox<float>& box) {
        Camera::Instance()->send_crop_info(enable, box);
    };
    set_preset_devices(std::move(d));
}
