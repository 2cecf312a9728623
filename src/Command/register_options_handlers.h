#pragma once

#include <utility>

// The registrars of the option command families, which
// register_options_handlers (register_ai_handler.h) calls once at start-up,
// in this order.

// The tracking controller's option: the general commands (32-40, 86, 87).
void register_controller_options_handler();
void register_whiteboard_options_handler();
void register_desktopview_options_handler();
void register_lookdownview_options_handler();
void register_handtracking_options_handler();
void register_face_options_handler();
void register_reid_options_handler();
void register_handpose_options_handler();
// The auto-framing option (208-218).
void register_autoframing_options_handler();
void register_gimbal_options_handler();

// The bounds of one axis of the region limit, ascending, after its lower
// bound is set to `v` (the upper bound now `max`) or its upper bound to `v`
// (the lower bound now `min`).
std::pair<float, float> bounds_after_lower(float v, float max);
std::pair<float, float> bounds_after_upper(float v, float min);
