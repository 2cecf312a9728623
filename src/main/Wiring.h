#pragma once

// Installs what the lower layers reach the higher ones through: the devices'
// command handlers, the presets' devices, the work modes' actions and the
// aging test's selection. Start-up calls it before the first device is made;
// so do tests that make the devices.
void wire_layers();
