/*
 * Registers the auto-framing option commands 208 to 218: the option's binary form, the work mode
 * as one byte, and four floats, each as a set and get pair. Every row fetches the option through
 * autoFraming at each request.
 */
#include "Command/OptionFrame.h"
#include "Command/register_options_handlers.h"
#include "Settings/AiOptions.h"

namespace {

std::shared_ptr<AiAutoFramingOption> autoFraming() {
    return AiOptions::Instance().auto_framing_option;
}

using Data = AiAutoFramingOption::stData;

// The floats the auto-framing controller computes its crop window from: a
// value that is not a number or not finite is refused, not stored.
template <typename Assign>
OptionCommand setFloat(int id, const char* name, Assign assign) {
    // FiniteF32 makes each row SET-PARSED with a 4-byte minimum: a NaN or infinite value is
    // answered with code 11 before any Call Data line, and the default steps store only the
    // current orientation's settings.
    return set_field_row<optionwire::FiniteF32>(id, name, &autoFraming, assign);
}

}  // namespace

void register_autoframing_options_handler() {
    // The work-mode byte is stored as sent, 0 to 255, with no range check; the GETs answer each
    // field in the bytes it takes in memory.
    register_option_commands({
        get_all_row(208, "AI_OPTION_AUTOFRAMING_GET_ALL", OptionType::AutoFraming),
        set_field_row<optionwire::Byte>(209, "AI_OPTION_AUTOFRAMING_SET_WORK_MODE", &autoFraming,
                                        [](Data& d, uint8_t v) { d.work_mode = v; }),
        get_field_row(210, "AI_OPTION_AUTOFRAMING_GET_WORK_MODE", &autoFraming,
                      [](const Data& d) { return d.work_mode; }),
        setFloat(211, "AI_OPTION_AUTOFRAMING_SET_MAX_CROP_RATIO",
                 [](Data& d, float v) { d.max_crop_ratio = v; }),
        get_field_row(212, "AI_OPTION_AUTOFRAMING_GET_MAX_CROP_RATIO", &autoFraming,
                      [](const Data& d) { return d.max_crop_ratio; }),
        setFloat(213, "AI_OPTION_AUTOFRAMING_SET_CTX_SCALE_MODE",
                 [](Data& d, float v) { d.ctx_padding_factor = v; }),
        get_field_row(214, "AI_OPTION_AUTOFRAMING_GET_CTX_SCALE", &autoFraming,
                      [](const Data& d) { return d.ctx_padding_factor; }),
        setFloat(215, "AI_OPTION_AUTOFRAMING_SET_X_REF", [](Data& d, float v) { d.x_ref = v; }),
        get_field_row(216, "AI_OPTION_AUTOFRAMING_GET_X_REF", &autoFraming,
                      [](const Data& d) { return d.x_ref; }),
        setFloat(217, "AI_OPTION_AUTOFRAMING_SET_Y_REF", [](Data& d, float v) { d.y_ref = v; }),
        get_field_row(218, "AI_OPTION_AUTOFRAMING_GET_Y_REF", &autoFraming,
                      [](const Data& d) { return d.y_ref; }),
    });
}
