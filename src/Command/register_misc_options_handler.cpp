/*
 * Registers the smaller AI option families: whiteboard (96-99), desktop view (112-116), look-down
 * view (117-119), face (160-162) and ReID (176-178). Each family gets a get-all row keyed by
 * option type, plus set and get rows for its switches, all working on option objects fetched from
 * AiOptions. Two rows are built by hand. Row 99 restarts the whiteboard task and stores nothing.
 * Row 115 parses a full named view record before storing it and answers a refused record with a
 * parse failure.
 */
#include "Command/OptionFrame.h"
#include "Command/register_options_handlers.h"
#include "Settings/AiOptions.h"
#include "Settings/Preset.h"
#include "Tasks/TaskWhiteBoard.h"
#include "kelo_core/LogLimit.h"

namespace {

using optionwire::Flag;

// Each accessor reads AiOptions afresh on every call, so no row holds on to an option object.
std::shared_ptr<AiWhiteBoardOption> whiteboard() {
    return AiOptions::Instance().whiteboard_option;
}
std::shared_ptr<AiDesktopViewOption> desktopView() {
    return AiOptions::Instance().desktop_view_option;
}
std::shared_ptr<AiLookdownOption> lookdown() {
    return AiOptions::Instance().lookdown_option;
}
std::shared_ptr<AiFaceOption> face() {
    return AiOptions::Instance().face_option;
}
std::shared_ptr<AiReIDOption> reid() {
    return AiOptions::Instance().reid_option;
}

// The full view record: 37 fixed bytes, the name and its NUL.
constexpr int kFullViewSize = 38;

// 99 restarts the whiteboard task, with laser-spot detection or without; it
// stores nothing.
OptionCommand whiteboardRestart() {
    return request_row(99, "AI_OPTION_WHITEBOARD_INVOKE_FUNC", Flag::kSize,
                       [](std::string_view p, const OptionCommand::Log& log) {
                           bool laser = false;
                           // The decoded flag chooses laser-spot detection; the whiteboard task is
                           // reset directly inside this handler.
                           Flag::decode(p, laser);
                           log(Flag::print(laser));
                           singleton_TaskWhiteBoard()->reset(laser);
                           return SetResult();
                       });
}

// 115 takes the desktop view in its full form, name included; a record the
// reader refuses (no NUL within the payload, a name that is not UTF-8) is
// not stored.
OptionCommand desktopViewSet() {
    OptionCommand c = request_row(
        115, "AI_OPTION_DESKTOPVIEW_SET_PRESET_VIEW", kFullViewSize,
        [](std::string_view p, const OptionCommand::Log& log) {
            PresetData data;
            // parse_once gets the raw bytes and their count; when it refuses, nothing is logged or
            // stored.
            if (!data.parse_once(reinterpret_cast<const uint8_t*>(p.data()), static_cast<int>(p.size()))) {
                // ParseFailed is the only answer in this file other than a default SetResult.
                return SetResult(SetOutcome::ParseFailed);
            }
            log(data.print());
            // Repaired against the device's ranges, its camera actions not set.
            const Preset view(data, true);
            desktopView()->update([&](AiDesktopViewOption::stData& d) { d.view = view; }, true, false);
            return SetResult();
        });
    // Set after the row is built, replacing whatever shape request_row gave it, so the frame
    // handles this row as a parsed setter.
    c.shape = OptionShape::SetParsed;
    return c;
}

}  // namespace

void register_whiteboard_options_handler() {
    // Whiteboard rows 96-99: get-all, the DRC switch and its getter, then the restart.
    register_option_commands({
        get_all_row(96, "AI_OPTION_WHITEBOARD_GET_ALL", OptionType::WhiteBoard),
        set_field_row<Flag>(97, "AI_OPTION_WHITEBOARD_SET_DRC_ENABLED", &whiteboard,
                            [](AiWhiteBoardOption::stData& d, bool v) { d.drc_enable = v; }),
        get_field_row(98, "AI_OPTION_WHITEBOARD_GET_DRC_ENABLED", &whiteboard,
                      [](const AiWhiteBoardOption::stData& d) { return d.drc_enable; }),
        whiteboardRestart(),
    });
}

void register_desktopview_options_handler() {
    register_option_commands({
        get_all_row(112, "AI_OPTION_DESKTOPVIEW_GET_ALL", OptionType::DesktopView),
        set_field_row<Flag>(113, "AI_OPTION_DESKTOPVIEW_SET_DRC_ENABLED", &desktopView,
                            [](AiDesktopViewOption::stData& d, bool v) { d.drc_enable = v; }),
        get_field_row(114, "AI_OPTION_DESKTOPVIEW_GET_DRC_ENABLED", &desktopView,
                      [](const AiDesktopViewOption::stData& d) { return d.drc_enable; }),
        desktopViewSet(),
        [] {
            // Built inline because this row has only a read. It ignores the default flag and
            // always sends the current view in full form through serialize_as_buffer(true).
            OptionCommand c;
            c.id = 116;
            c.name = "AI_OPTION_DESKTOPVIEW_GET_PRESET_VIEW";
            c.read = [](bool) { return desktopView()->get().view.get().serialize_as_buffer(true); };
            return c;
        }(),
    });
}

void register_lookdownview_options_handler() {
    // Look-down rows 117-119: get-all and the hand-tracking switch with its getter.
    register_option_commands({
        get_all_row(117, "AI_OPTION_LOOKDOWN_VIEW_GET_ALL", OptionType::LookdownView),
        set_field_row<Flag>(118, "AI_OPTION_LOOKDOWN_VIEW_SET_HAND_TRACKING_ENABLED", &lookdown,
                            [](AiLookdownOption::stData& d, bool v) { d.hp_tracking_enable = v; }),
        get_field_row(119, "AI_OPTION_LOOKDOWN_VIEW_GET_HAND_TRACKING_ENABLED", &lookdown,
                      [](const AiLookdownOption::stData& d) { return d.hp_tracking_enable; }),
    });
}

void register_face_options_handler() {
    // Face rows 160-162: get-all and the master switch with its getter.
    register_option_commands({
        get_all_row(160, "AI_OPTION_FACE_GET_ALL", OptionType::Face),
        set_field_row<Flag>(161, "AI_OPTION_FACE_SET_MASTER_ENABLED", &face,
                            [](AiFaceOption::stData& d, bool v) { d.master_enable = v; }),
        get_field_row(162, "AI_OPTION_FACE_GET_MASTER_ENABLED", &face,
                      [](const AiFaceOption::stData& d) { return d.master_enable; }),
    });
}

void register_reid_options_handler() {
    // ReID rows 176-178: get-all and the enable switch with its getter.
    register_option_commands({
        get_all_row(176, "AI_OPTION_REID_GET_ALL", OptionType::ReID),
        set_field_row<Flag>(177, "AI_OPTION_REID_SET_ENABLED", &reid,
                            [](AiReIDOption::stData& d, bool v) { d.enable = v; }),
        get_field_row(178, "AI_OPTION_REID_GET_ENABLED", &reid,
                      [](const AiReIDOption::stData& d) { return d.enable; }),
    });
}
