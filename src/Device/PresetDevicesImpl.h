#pragma once

// Hands the presets the process-wide gimbal and camera; called once at
// start-up, before the first preset moves.
void install_preset_devices();
