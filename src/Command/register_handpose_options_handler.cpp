/*
 * Registers the hand-pose gesture commands, ids 193 to 207, on the AiHandposeOption held by
 * AiOptions. Every setter goes through setBoth, which stores the change for both orientations. The
 * getters use the plain get_field_row and read the current value.
 */
#include "Command/OptionFrame.h"
#include "Command/register_options_handlers.h"
#include "Settings/AiOptions.h"

namespace {

using optionwire::F32;
using optionwire::Flag;
using Data = AiHandposeOption::stData;

// Fetched on every call, so the rows follow whichever option object AiOptions holds.
std::shared_ptr<AiHandposeOption> handpose() {
    return AiOptions::Instance().handpose_option;
}

// Gestures act the same way whichever way the camera is turned: every change
// is stored for both orientations.
template <typename Wire, typename Assign>
OptionCommand setBoth(int id, const char* name, Assign assign) {
    // Default steps except for the orientation target; Wire::Value is the decoded payload type
    // that is handed to `assign`.
    SetSteps<typename Wire::Value> steps;
    steps.where = Orientations::Both;
    return set_field_row<Wire>(id, name, &handpose, assign, steps);
}

}  // namespace

void register_handpose_options_handler() {
    // The zoom ratio, 201, travels as an F32; every other setter here takes a Flag.
    register_option_commands({
        setBoth<Flag>(193, "AI_OPTION_HANDPOSE_SET_ENABLED", [](Data& d, bool v) { d.enable = v; }),
        get_field_row(194, "AI_OPTION_HANDPOSE_GET_ENABLED", &handpose,
                      [](const Data& d) { return d.enable; }),
        setBoth<Flag>(195, "AI_OPTION_HANDPOSE_SET_TARGET_SEL_ENABLED",
                      [](Data& d, bool v) { d.enable_target_selection = v; }),
        get_field_row(196, "AI_OPTION_HANDPOSE_GET_TARGET_SEL_ENABLED", &handpose,
                      [](const Data& d) { return d.enable_target_selection; }),
        setBoth<Flag>(197, "AI_OPTION_HANDPOSE_SET_ZOOMING_ENABLED",
                      [](Data& d, bool v) { d.enable_zoom = v; }),
        get_field_row(198, "AI_OPTION_HANDPOSE_GET_ZOOMING_ENABLED", &handpose,
                      [](const Data& d) { return d.enable_zoom; }),
        setBoth<Flag>(199, "AI_OPTION_HANDPOSE_SET_RECORD_ENABLED",
                      [](Data& d, bool v) { d.enable_record = v; }),
        get_field_row(200, "AI_OPTION_HANDPOSE_GET_RECORD_ENABLED", &handpose,
                      [](const Data& d) { return d.enable_record; }),
        setBoth<F32>(201, "AI_OPTION_HANDPOSE_SET_ZOOMING_RATIO",
                     [](Data& d, float v) { d.handpose_zoom_ratio = v; }),
        get_field_row(202, "AI_OPTION_HANDPOSE_GET_ZOOMING_RATIO", &handpose,
                      [](const Data& d) { return d.handpose_zoom_ratio; }),
        setBoth<Flag>(205, "AI_OPTION_HANDPOSE_SET_DYNAMIC_ZOOMING_ENABLED",
                      [](Data& d, bool v) { d.enable_dynamic_zoom = v; }),
        get_field_row(206, "AI_OPTION_HANDPOSE_GET_DYNAMIC_ZOOMING_ENABLED", &handpose,
                      [](const Data& d) { return d.enable_dynamic_zoom; }),
        setBoth<Flag>(207, "AI_OPTION_HANDPOSE_SET_DYNAMIC_ZOOMING_DIR",
                      [](Data& d, bool v) { d.dynamic_zoom_dir = v; }),
    });
}
