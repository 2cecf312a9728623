#pragma once

// The bracket of a preset move the host asks for. The pre-action keeps the
// automatic camera control from fighting the move: it switches the gimbal
// controller's output off and stops what the current work mode drives. The
// post-action switches the output on again and, when the preset was missed,
// forces work mode NORMAL.
//
// Moves may overlap (a second one asked for before the first has ended):
// the controller stays off from the first pre-action to the last
// post-action.
void trigger_preset_pre_action();
void trigger_preset_post_action(bool reached);
