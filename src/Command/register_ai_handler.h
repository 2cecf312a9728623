#pragma once

class AIStatus;
class LatestRequestRunner;

// The registrars of the command set's handlers, called once by start-up in
// this order.

// AI aux (256-258), test (384-387), user (288) and action (16-21) commands.
void register_ai_other_handlers();
// The host's direct gimbal (400-412) and camera (416-423) commands.
void register_aux_handlers();
// The option commands.
void register_options_handlers();

// The host's direct gimbal (400-412) and camera (416-423) commands,
// registered by register_aux_handlers in this order.
void register_ai_gimbal_aux_handler();
void register_ai_camera_aux_handler();

// The AI status commands 1 to 10, answered from `status`: version (1), status
// (2), simplified status (4), target (7), AI enable (9), work mode (10), and
// the checkers of the acknowledges of the notifications 3, 5, 6 and 8. Called
// by the AI status's constructor.
void register_ai_common_handler(AIStatus* status);

// The one runner of work-mode changes on the worker pool: one change runs,
// at most one waits, and a newer request supersedes the waiting one. Command
// 10 and every other way to change the work mode submit to it, so a flood
// from one of them never crowds out the latest wish of another.
LatestRequestRunner& work_mode_runner();
