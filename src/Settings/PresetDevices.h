#pragma once

#include <functional>
#include <memory>

#include "kelo_core/BoundBox.h"

// The gimbal's angles as a preset reads them, degrees.
struct PresetPose {
    float pan_motor = 0, pitch_motor = 0, roll_motor = 0;
    float pan_euler = 0, pitch_euler = 0, roll_euler = 0;
};

// What the presets read from and drive on the device. The gimbal and the
// camera sit in the layer above the settings: start-up installs these
// (install_preset_devices) before the first preset moves or reads the
// current position.
struct PresetDevices {
    std::function<PresetPose()> gimbal_pose;
    std::function<void(float roll, float pitch, float pan, float seconds)> move_gimbal;
    // The camera's zoom: its largest ratio and the current one.
    std::function<float()> zoom_range;
    std::function<float()> zoom_ratio;
    std::function<void(int speed, float ratio, bool force)> set_zoom;
    // The camera's crop window, and a new one sent to it.
    std::function<BoundBox<float>()> crop_box;
    std::function<void(bool enable, const BoundBox<float>& box)> send_crop;
};

void set_preset_devices(PresetDevices devices);
// The installed devices; fatal when start-up has not installed them.
std::shared_ptr<const PresetDevices> preset_devices();
