#pragma once

#include "Settings/PresetDevices.h"

// The presets' devices of a camera at rest, for the settings' own tests:
// the gimbal at zero, no zoom (ratio 1 of 4), the whole view, and moves that
// go nowhere.
inline void install_resting_devices() {
    PresetDevices d;
    d.gimbal_pose = [] { return PresetPose{}; };
    d.move_gimbal = [](float, float, float, float) {};
    d.zoom_range = [] { return 4.0f; };
    d.zoom_ratio = [] { return 1.0f; };
    d.set_zoom = [](int, float, bool) {};
    d.crop_box = [] { return BoundBox<float>(0, 0, 1, 1); };
    d.send_crop = [](bool, const BoundBox<float>&) {};
    set_preset_devices(std::move(d));
}
