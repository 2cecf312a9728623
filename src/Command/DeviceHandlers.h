#pragma once

// Hands the camera, the gimbal and the AI status the registrars of their
// command handlers; called once at start-up, before the first of them is made.
void install_device_handlers();
