/*
 * Runs the three install steps, then hands GimbalAging a selection hook that calls
 * commif::selection::fake_select on each call.
 */
#include "main/Wiring.h"

#include "Command/DeviceHandlers.h"
#include "Device/GimbalAging.h"
#include "Device/PresetDevicesImpl.h"
#include "Select/TargetSelection.h"
#include "WorkModes/WorkModeTransitions.h"

void wire_layers() {
    install_device_handlers();
    install_preset_devices();
    install_work_mode_actions();
    GimbalAging::set_selection_hook([] { commif::selection::fake_select(); });
}
