#pragma once

class AiOptions;

// The initial positioning job: the frame reader and every option take the
// orientation of the mounting, then the gimbal moves to the gimbal option's
// init view and this waits for it (up to 10 s). Worker pool.
//
// Kept out of Gimbal.h so that the gimbal's users need not see the settings.
void move_to_init_position(bool landscape, AiOptions& options);
