#include "Command/register_options_handlers.h"

#include "Command/register_ai_handler.h"

// Families whose commands the service does not serve yet register nothing.
void register_whiteboard_options_handler() {}
void register_desktopview_options_handler() {}
void register_lookdownview_options_handler() {}
void register_handtracking_options_handler() {}
void register_face_options_handler() {}
void register_reid_options_handler() {}
void register_handpose_options_handler() {}

void register_options_handlers() {
    register_controller_options_handler();
    register_whiteboard_options_handler();
    register_desktopview_options_handler();
    register_lookdownview_options_handler();
    register_handtracking_options_handler();
    register_face_options_handler();
    register_reid_options_handler();
    register_handpose_options_handler();
    register_autoframing_options_handler();
    register_gimbal_options_handler();
}
