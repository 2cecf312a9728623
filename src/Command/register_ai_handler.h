#pragma once

// The registrars of the command set's handlers, called once by start-up in
// this order.

// AI aux (256-258), test (384-387), user (288) and action (16-21) commands.
void register_ai_other_handlers();
// The host's direct gimbal (400-412) and camera (416-423) commands.
void register_aux_handlers();
// The option commands.
void register_options_handlers();
