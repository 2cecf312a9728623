/*
 * Runs each option family's registrar once, in the fixed sequence below, from the controller's
 * family first to the gimbal's last.
 */
#include "Command/register_options_handlers.h"

#include "Command/register_ai_handler.h"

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
