#pragma once

class Gimbal;

// Registers the handlers of the gimbal's command set: its status (1) and
// version (64) messages, which reach `gimbal`, and the checks of the gimbal's
// acknowledges of the commands the service sends it. Called by the gimbal's
// constructor.
void register_gimbal_handler(Gimbal* gimbal);
