/*
 * Answers the option interface: GET returns every AI option as one JSON document, and POST runs
 * one named command against a single option. Each command name is looked up in a table built from
 * kOptionCommandNames, where a row's position gives its OptionHttpCmdEnum value. optionRunCommand
 * then picks one of three handler blocks by the value's range. Handlers announce the command, read
 * request members through the JSON readers and store through the option's update or
 * change_and_sync. They answer 200 or JSON, or 400 at the first member that fails. Both the name
 * table and the range dispatch depend on the enum's order.
 */
#include "Http/OptionView.h"

#include <glog/logging.h>

#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Command/command_handler.h"
#include "Http/JsonReaders.h"
#include "Http/RequestFrame.h"
#include "Settings/AiOptions.h"
#include "Settings/Preset.h"

namespace {

// The view's commands; the value is the command's place in the table below.
enum class OptionHttpCmdEnum {
    // Numbering starts at 0 and runs without gaps. The three blocks lie in order, ending at
    // ControllerRegionViewRenamePreset (16) and HandposeSetActionType (38), and optionRunCommand
    // compares against those two ends. A new command therefore goes inside its block and at the
    // same place in kOptionCommandNames.
    ControllerSetEnabled = 0,
    ControllerSetCtroMode,
    ControllerSetYTrimMode,
    ControllerSetSpeedMode,
    ControllerSetOffsetX,
    ControllerSetOffsetY,
    ControllerSetAutoZoomingEnabled,
    ControllerSetAutoZoomingScale,
    ControllerSetAutoZoomingSpeed,
    ControllerRegionViewListId,
    ControllerRegionViewAddPreset,
    ControllerRegionViewRemovePreset,
    ControllerRegionViewUpdatePreset,
    ControllerRegionViewGetPreset,
    ControllerRegionViewGetAllPresets,
    ControllerRegionViewGetPresetName,
    ControllerRegionViewRenamePreset,
    WhiteBoardSetDrcEnabled,
    DesktopViewSetDrcEnabled,
    DesktopViewSetPresetView,
    LookdownViewSetHandTrackingEnabled,
    HandTrackingSetPanLimitMin,
    HandTrackingSetPanLimitMax,
    HandTrackingSetPitchLimitMin,
    HandTrackingSetPitchLimitMax,
    HandTrackingSetLeftOrRightHand,
    HandTrackingSetTrackingSpeed,
    HandTrackingSetPanEnabled,
    HandTrackingSetPitchEnabled,
    HandTrackingSetSecondsForReset,
    HandTrackingSetPresetView,
    FaceSetMasterEnabled,
    ReIDSetEnabled,
    HandposeSetEnabled,
    HandposeSetTargetSelEnabled,
    HandposeSetZoomEnabled,
    HandposeSetRecordEnabled,
    HandposeSetZoomingRatio,
    HandposeSetActionType,
    AutoFramingSetWorkmode,
    AutoFramingSetMaxCropRatio,
    AutoFramingSetCtxScale,
    AutoFramingSetRefX,
    AutoFramingSetRefY,
    GimbalSetInitPreset,
    GimbalResetInitPreset,
    GimbalTriggerInitPreset,
    GimbalAddPreset,
    GimbalRemovePreset,
    GimbalTriggerPreset,
    GimbalUpdatePreset,
    // The last value is 51. The static_assert below counts the table against it, so a command
    // added after it needs the assert moved too.
    GimbalRenamePreset,
};

// A command's name in "cmd" and the log name it announces, in the order of
// OptionHttpCmdEnum.
struct OptionCommandName {
    // Matched against the request's command name and spelled as clients send it,
    // ControllerSetCtroMode included.
    const char* cmd;
    // Handed to HttpCommand::announce when the command starts.
    const char* logName;
};

// Row n names command n. optionCommandTable numbers the rows by position and announceOption
// indexes by value, so swapping two rows swaps what two names do without any compile error.
constexpr OptionCommandName kOptionCommandNames[] = {
    {"ControllerSetEnabled", "HTTP_OPTION_CONTROLLER_SET_ENABLED"},
    {"ControllerSetCtroMode", "HTTP_OPTION_CONTROLLER_SET_CTRL_MODE"},
    {"ControllerSetYTrimMode", "HTTP_OPTION_CONTROLLER_SET_Y_TRIM_MODE"},
    {"ControllerSetSpeedMode", "HTTP_OPTION_CONTROLLER_SET_SPEED_MODE"},
    {"ControllerSetOffsetX", "HTTP_OPTION_CONTROLLER_SET_OFFSET_X"},
    {"ControllerSetOffsetY", "HTTP_OPTION_CONTROLLER_SET_OFFSET_Y"},
    {"ControllerSetAutoZoomingEnabled", "HTTP_OPTION_CONTROLLER_SET_AUTO_ZOOMING_ENABLED"},
    {"ControllerSetAutoZoomingScale", "HTTP_OPTION_CONTROLLER_SET_AUTO_ZOOMING_SCALE"},
    {"ControllerSetAutoZoomingSpeed", "HTTP_OPTION_CONTROLLER_SET_AUTO_ZOOMING_SPEED"},
    {"ControllerRegionViewListId", "HTTP_OPTION_CONTROLLER_REGION_VIEW_LIST_ID"},
    {"ControllerRegionViewAddPreset", "HTTP_OPTION_CONTROLLER_REGION_VIEW_ADD_PRESET"},
    {"ControllerRegionViewRemovePreset", "HTTP_OPTION_CONTROLLER_REGION_VIEW_REMOVE_PRESET"},
    {"ControllerRegionViewUpdatePreset", "HTTP_OPTION_CONTROLLER_REGION_VIEW_UPDATE_PRESET"},
    {"ControllerRegionViewGetPreset", "HTTP_OPTION_CONTROLLER_REGION_VIEW_GET_PRESET"},
    {"ControllerRegionViewGetAllPresets", "HTTP_OPTION_CONTROLLER_REGION_VIEW_GET_ALL_PRESETS"},
    {"ControllerRegionViewGetPresetName", "HTTP_OPTION_CONTROLLER_REGION_VIEW_GET_PRESET_NAME"},
    {"ControllerRegionViewRenamePreset", "HTTP_OPTION_CONTROLLER_REGION_VIEW_RENAME_PRESET"},
    {"WhiteBoardSetDrcEnabled", "HTTP_OPTION_WHITEBOARD_DRC_ENABLED"},
    {"DesktopViewSetDrcEnabled", "HTTP_OPTION_DESKTOP_VIEW_SET_DRC_ENABLED"},
    {"DesktopViewSetPresetView", "HTTP_OPTION_DESKTOP_VIEW_SET_PRESET_VIEW"},
    {"LookdownViewSetHandTrackingEnabled", "HTTP_OPTION_LOOKDOWN_VIEW_SET_HAND_TRACKING_ENABLED"},
    {"HandTrackingSetPanLimitMin", "HTTP_OPTION_HAND_TRACKING_SET_PAN_LIMIT_MIN"},
    {"HandTrackingSetPanLimitMax", "HTTP_OPTION_HAND_TRACKING_SET_PAN_LIMIT_MAX"},
    {"HandTrackingSetPitchLimitMin", "HTTP_OPTION_HAND_TRACKING_SET_PITCH_LIMIT_MIN"},
    {"HandTrackingSetPitchLimitMax", "HTTP_OPTION_HAND_TRACKING_SET_PITCH_LIMIT_MAX"},
    {"HandTrackingSetLeftOrRightHand", "HTTP_OPTION_HAND_TRACKING_SET_LEFT_OR_RIGHT_HAND"},
    {"HandTrackingSetTrackingSpeed", "HTTP_OPTION_HAND_TRACKING_SET_TRACKING_SPEED"},
    {"HandTrackingSetPanEnabled", "HTTP_OPTION_HAND_TRACKING_SET_PAN_ENABLED"},
    {"HandTrackingSetPitchEnabled", "HTTP_OPTION_HAND_TRACKING_SET_PITCH_ENABLED"},
    {"HandTrackingSetSecondsForReset", "HTTP_OPTION_HAND_TRACKING_SET_SECONDS_FOR_RESET"},
    {"HandTrackingSetPresetView", "HTTP_OPTION_HAND_TRACKING_SET_PRESET_VIEW"},
    {"FaceSetMasterEnabled", "HTTP_OPTION_FACE_MASTER_ENABLED"},
    {"ReIDSetEnabled", "HTTP_OPTION_REID_ENABLED"},
    {"HandposeSetEnabled", "HTTP_OPTION_HANDPOSE_SET_ENABLED"},
    {"HandposeSetTargetSelEnabled", "HTTP_OPTION_HANDPOSE_SET_TARGET_SEL_ENABLED"},
    {"HandposeSetZoomEnabled", "HTTP_OPTION_HANDPOSE_SET_ZOOM_ENABLED"},
    {"HandposeSetRecordEnabled", "HTTP_OPTION_HANDPOSE_SET_RECORD_ENABLED"},
    {"HandposeSetZoomingRatio", "HTTP_OPTION_HANDPOSE_SET_ZOOMING_RATIO"},
    {"HandposeSetActionType", "HTTP_OPTION_HANDPOSE_SET_ACTION_TYPE"},
    {"AutoFramingSetWorkmode", "HTTP_OPTION_AUTO_FRAMING_SET_WORKMODE"},
    {"AutoFramingSetMaxCropRatio", "HTTP_OPTION_AUTO_FRAMING_SET_MAX_CROP_RATIO"},
    {"AutoFramingSetCtxScale", "HTTP_OPTION_AUTO_FRAMING_SET_CTX_SCALE"},
    {"AutoFramingSetRefX", "HTTP_OPTION_AUTO_FRAMING_SET_REF_X"},
    {"AutoFramingSetRefY", "HTTP_OPTION_AUTO_FRAMING_SET_REF_Y"},
    {"GimbalSetInitPreset", "HTTP_OPTION_GIMBAL_SET_INIT_PRESET"},
    {"GimbalResetInitPreset", "HTTP_OPTION_GIMBAL_RESET_INIT_PRESET"},
    {"GimbalTriggerInitPreset", "HTTP_OPTION_GIMBAL_TRIGGER_INIT_PRESET"},
    {"GimbalAddPreset", "HTTP_OPTION_GIMBAL_ADD_PRESET"},
    {"GimbalRemovePreset", "HTTP_OPTION_GIMBAL_REMOVE_PRESET"},
    {"GimbalTriggerPreset", "HTTP_OPTION_GIMBAL_TRIGGER_PRESET"},
    {"GimbalUpdatePreset", "HTTP_OPTION_GIMBAL_UPDATE_PRESET"},
    {"GimbalRenamePreset", "HTTP_OPTION_GIMBAL_RENAME_PRESET"},
};

// Checks the count only; the order between rows and values is kept by hand.
static_assert(sizeof(kOptionCommandNames) / sizeof(kOptionCommandNames[0]) ==
                  static_cast<size_t>(OptionHttpCmdEnum::GimbalRenamePreset) + 1,
              "one name per command");

const CommandTable<OptionHttpCmdEnum>& optionCommandTable() {
    // Filled once, on the first use, under the thread-safe initialization of a function-local
    // static. Afterwards the worker threads share it as a const object.
    static const CommandTable<OptionHttpCmdEnum> table = [] {
        CommandTable<OptionHttpCmdEnum> t;
        int value = 0;
        // value++ gives each row its index: the first row gets 0 and the 52nd row gets 51.
        for (const auto& name : kOptionCommandNames)
            t.emplace(name.cmd, static_cast<OptionHttpCmdEnum>(value++));
        return t;
    }();
    return table;
}

void announceOption(HttpCommand& command, OptionHttpCmdEnum cmd) {
    // Valid for each enum value because the table has one row per value, in the same order.
    command.announce(kOptionCommandNames[static_cast<size_t>(cmd)].logName);
}

// ---- the field command --------------------------------------------------------

bool readOptionValue(const nlohmann::json& value, bool* out) {
    // One overload per field type lets readOptionMember pick the reader from T. Strings have no
    // overload, so names are read through getStringFromJson directly.
    return getBoolFromJson(value, out);
}
bool readOptionValue(const nlohmann::json& value, int* out) {
    return getIntFromJson(value, out);
}
bool readOptionValue(const nlohmann::json& value, float* out) {
    return getFloatFromJson(value, out);
}

// Booleans are logged as words, and floats are widened to double before they reach the log stream.
const char* shownValue(bool value) {
    return value ? "true" : "false";
}
int shownValue(int value) {
    return value;
}
double shownValue(float value) {
    return value;
}

// Reads the member `name` with the reader of T; the 400 answer when it fails.
template <typename T>
webcc::ResponsePtr readOptionMember(const HttpCommand& command, const std::string& name, T* out) {
    // The lambda turns the overload set into one callable, which a template parameter can take
    // where an overloaded name cannot.
    return command.read(
        name, [](const nlohmann::json& v, T* o) { return readOptionValue(v, o); }, out);
}

// The field command: announce, read the member, log the label and the value,
// store, answer 200. Nothing is stored unless the value was read.
template <typename T, typename Store>
webcc::ResponsePtr fieldCommand(HttpCommand& command, OptionHttpCmdEnum cmd, const char* member,
                                const char* label, Store store) {
    announceOption(command, cmd);
    T value{};
    // A non-null response is the 400 answer. Returning it here skips the log line and the store,
    // so a refused request changes nothing.
    if (auto refused = readOptionMember(command, member, &value)) return refused;
    // Example: ctrl_mode 2 logs "ctrl_mode: 2", and a true enable logs "enable: true".
    LOG(WARNING) << label << shownValue(value);
    store(value);
    return answerDone();
}

// The field command that stores through the option's single-step update: a
// copy of the record with the field changed, stored for the current
// orientation and written to the settings file, with no other change landing
// in between.
template <typename T, typename Opt, typename Assign>
webcc::ResponsePtr setOptionField(HttpCommand& command, OptionHttpCmdEnum cmd, const char* member,
                                  const char* label, const std::shared_ptr<Opt>& option, Assign assign) {
    // The references captured here are still alive when used, because fieldCommand calls the store
    // before it returns.
    return fieldCommand<T>(command, cmd, member, label, [&](T value) {
        option->update([&](typename Opt::stData& d) { assign(d, value); }, true, false);
    });
}

// ---- presets from a request ---------------------------------------------------

// Reads an optional member into `out`, which holds its default.
template <typename T>
webcc::ResponsePtr readOptionalMember(const HttpCommand& command, const char* name, T* out) {
    // An absent member leaves the default in place and gives no answer. A present member of a
    // refused type, null included, gives the 400 answer.
    if (command.body().find(name) == command.body().end()) return nullptr;
    return readOptionMember(command, name, out);
}

// The stored (Base64) form of a name from the request; the 400 answer when
// it is longer than a view's name may be.
webcc::ResponsePtr storedName(const std::string& raw, std::string& stored) {
    if (!preset_name_encode(raw, stored)) return answerRefused("name too long.");
    return nullptr;
}

// A preset from the request's members, read in this order from these
// defaults, the first failing member deciding the answer. With an id: "id"
// comes first and is required, and the name, the id's decimal text unless
// "name" is given, is stored as its Base64 text. Without: id -1 and the empty
// name. The result is repaired against the device's ranges, its camera
// actions not set.
webcc::ResponsePtr readRequestPreset(const HttpCommand& command, bool withId, Preset& out) {
    // PresetData is filled field by field below, and each member absent from the request keeps the
    // default set here.
    PresetData data;
    data.id = -1;
    if (withId) {
        // Read before any other member, so a request missing "id" is refused for the id even when
        // its other members are also wrong.
        if (auto refused = readOptionMember(command, "id", &data.id)) return refused;
    }
    data.gimbal_degree_as_euler = false;
    // Angles the request leaves out keep PresetData::kUnset rather than 0.
    data.pan = data.pitch = data.roll = PresetData::kUnset;
    data.ratio = 0.0f;
    data.cx = data.cy = 0.5f;
    data.alpha = 1.0f;
    data.base_pitch = 0.0f;
    // Member names paired with the fields they fill. The loop below reads them in this order, so
    // with two bad members the one listed earlier here decides the answer.
    const std::pair<const char*, float*> numbers[] = {
        {"pan", &data.pan}, {"pitch", &data.pitch}, {"roll", &data.roll},   {"ratio", &data.ratio},
        {"cx", &data.cx},   {"cy", &data.cy},       {"alpha", &data.alpha}, {"base_pitch", &data.base_pitch},
    };
    // The flag is read before the numbers, so a bad flag is reported ahead of any bad number.
    if (auto refused = readOptionalMember(command, "gimbal_degree_as_euler", &data.gimbal_degree_as_euler))
        return refused;
    for (const auto& number : numbers) {
        if (auto refused = readOptionalMember(command, number.first, number.second)) return refused;
    }
    if (withId) {
        // Example: id 7 with no "name" member stores the encoded form of "7".
        std::string name = std::to_string(data.id);
        if (command.body().find("name") != command.body().end()) {
            // Only a JSON string is taken as a name; a numeric name is refused with 400.
            if (auto refused = command.read("name", getStringFromJson, &name)) return refused;
        }
        if (auto refused = storedName(name, data.name)) return refused;
    }
    // out is assigned only here, after every member was read, so a refused request leaves the
    // caller's preset untouched.
    out = Preset(data, true);
    return nullptr;
}

// ---- the controller -----------------------------------------------------------

using ControllerData = AiControllerOption::stData;

// Region views belong to the human item.
constexpr int kHumanItem = 0;

// Fetched again on each call from the AiOptions singleton, so each handler takes it at the time of
// its request.
std::shared_ptr<AiControllerOption> controllerOption() {
    return AiOptions::Instance().controller_option;
}

webcc::ResponsePtr idNotExists() {
    return answerRefused("id not exists.");
}

// Answers {"id": [...]} with the ids of the human item's region views.
webcc::ResponsePtr regionViewIds(HttpCommand& command, OptionHttpCmdEnum cmd) {
    announceOption(command, cmd);
    auto ids = nlohmann::json::array();
    // Ids come in the order the option returns the views; with no views the answer is {"id": []}.
    for (const auto& view : controllerOption()->get_all_presets_of_untracked_views(kHumanItem))
        ids.push_back(view.id);
    return answerJson({{"id", std::move(ids)}});
}

webcc::ResponsePtr regionViewAll(HttpCommand& command, OptionHttpCmdEnum cmd) {
    announceOption(command, cmd);
    auto presets = nlohmann::json::array();
    // Each view appears in its own to_json form, under the key "presets".
    for (const auto& view : controllerOption()->get_all_presets_of_untracked_views(kHumanItem))
        presets.push_back(view.to_json());
    return answerJson({{"presets", std::move(presets)}});
}

// Add, or update (an id not there changes nothing): 200 either way, but for
// a new view beyond the list's bound.
webcc::ResponsePtr regionViewStore(HttpCommand& command, OptionHttpCmdEnum cmd, bool add) {
    announceOption(command, cmd);
    Preset view;
    // The id is required for both add and update, and a refused read returns before the option is
    // touched.
    if (auto refused = readRequestPreset(command, true, view)) return refused;
    if (add) {
        if (!controllerOption()->add_untracked_preset(view.get(), kHumanItem))
            return answerRefused("region view list full.");
    } else {
        controllerOption()->update_untracked_preset(view.get(), kHumanItem);
    }
    return answerDone();
}

// Reads only "id"; any other member is ignored.
webcc::ResponsePtr regionViewRemove(HttpCommand& command, OptionHttpCmdEnum cmd) {
    announceOption(command, cmd);
    int id = 0;
    if (auto refused = readOptionMember(command, "id", &id)) return refused;
    // A false return, taken as no view with this id, answers 400 "id not exists.".
    if (!controllerOption()->remove_untracked_preset(id, kHumanItem)) return idNotExists();
    return answerDone();
}

// A JSON string such as "4" works as an id too, through the int reader's text path.
webcc::ResponsePtr regionViewGet(HttpCommand& command, OptionHttpCmdEnum cmd) {
    announceOption(command, cmd);
    int id = 0;
    if (auto refused = readOptionMember(command, "id", &id)) return refused;
    PresetData view;
    // On success, view holds the stored data with its name still in the stored Base64 form.
    if (!controllerOption()->get_untracked_preset(id, view, kHumanItem)) return idNotExists();
    return answerJson(view.to_json());
}

// The stored (Base64) name itself, not a JSON document, with the JSON media type.
webcc::ResponsePtr regionViewName(HttpCommand& command, OptionHttpCmdEnum cmd) {
    announceOption(command, cmd);
    int id = 0;
    if (auto refused = readOptionMember(command, "id", &id)) return refused;
    std::string name;
    if (!controllerOption()->get_name_of_untracked_view(id, name, kHumanItem)) return idNotExists();
    // A client gets back the text that add, update or rename stored, which it must decode itself.
    return answerJsonText(name);
}

webcc::ResponsePtr regionViewRename(HttpCommand& command, OptionHttpCmdEnum cmd) {
    announceOption(command, cmd);
    int id = 0;
    std::string name;
    // The id is read before the name, so a request missing both is refused for the id.
    if (auto refused = readOptionMember(command, "id", &id)) return refused;
    if (auto refused = command.read("name", getStringFromJson, &name)) return refused;
    std::string stored;
    // Encoded before the rename, so a name that is too long is refused while the old name stays.
    if (auto refused = storedName(name, stored)) return refused;
    if (!controllerOption()->rename_untracked_preset(id, stored, kHumanItem)) return idNotExists();
    return answerDone();
}

webcc::ResponsePtr controllerCommand(OptionHttpCmdEnum cmd, HttpCommand& command) {
    using C = OptionHttpCmdEnum;
    // Fetched once, and every case below uses this pointer.
    const auto option = controllerOption();
    switch (cmd) {
        // Two commands read the member "enable": this one sets the controller's enable, and
        // ControllerSetAutoZoomingEnabled below sets auto_zoom_enable.
        case C::ControllerSetEnabled:
            return setOptionField<bool>(command, cmd, "enable", "enable: ", option,
                                        [](ControllerData& d, bool v) { d.enable = v; });
        // The command keeps its own spelling; its member is "ctrl_mode" and its field is
        // control_mode.
        case C::ControllerSetCtroMode:
            return setOptionField<int>(command, cmd, "ctrl_mode", "ctrl_mode: ", option,
                                       [](ControllerData& d, int v) { d.control_mode = v; });
        case C::ControllerSetYTrimMode:
            // y_trim_mode, offset_x, offset_y and the auto zoom fields live in the
            // human_controller part of the record.
            return setOptionField<int>(command, cmd, "y_trim_mode", "y_trim_mode: ", option,
                                       [](ControllerData& d, int v) { d.human_controller.y_trim_mode = v; });
        case C::ControllerSetSpeedMode:
            return setOptionField<int>(command, cmd, "speed_mode", "speed_mode: ", option,
                                       [](ControllerData& d, int v) { d.speed_mode = v; });
        // offset_x and offset_y are floats, so an integer such as 1 is taken and becomes 1.0.
        case C::ControllerSetOffsetX:
            return setOptionField<float>(command, cmd, "offset_x", "offset_x: ", option,
                                         [](ControllerData& d, float v) { d.human_controller.offset_x = v; });
        case C::ControllerSetOffsetY:
            return setOptionField<float>(command, cmd, "offset_y", "offset_y: ", option,
                                         [](ControllerData& d, float v) { d.human_controller.offset_y = v; });
        case C::ControllerSetAutoZoomingEnabled:
            return setOptionField<bool>(
                command, cmd, "enable", "enable: ", option,
                [](ControllerData& d, bool v) { d.human_controller.auto_zoom_enable = v; });
        // Scale and speed are ints: a float such as 1.5 in the request is refused, while the text
        // "2" is taken.
        case C::ControllerSetAutoZoomingScale:
            return setOptionField<int>(
                command, cmd, "auto_zoom_scale", "auto_zoom_scale: ", option,
                [](ControllerData& d, int v) { d.human_controller.auto_zoom_scale = v; });
        case C::ControllerSetAutoZoomingSpeed:
            return setOptionField<int>(
                command, cmd, "auto_zoom_speed", "auto_zoom_speed: ", option,
                [](ControllerData& d, int v) { d.human_controller.auto_zoom_speed = v; });
        case C::ControllerRegionViewListId:
            return regionViewIds(command, cmd);
        case C::ControllerRegionViewAddPreset:
            return regionViewStore(command, cmd, true);
        case C::ControllerRegionViewRemovePreset:
            return regionViewRemove(command, cmd);
        case C::ControllerRegionViewUpdatePreset:
            return regionViewStore(command, cmd, false);
        case C::ControllerRegionViewGetPreset:
            return regionViewGet(command, cmd);
        case C::ControllerRegionViewGetAllPresets:
            return regionViewAll(command, cmd);
        case C::ControllerRegionViewGetPresetName:
            return regionViewName(command, cmd);
        case C::ControllerRegionViewRenamePreset:
            return regionViewRename(command, cmd);
        // Unreachable through optionRunCommand, which sends only this block's values here; any
        // other value answers 400.
        default:
            break;
    }
    return answerRefused();
}

// ---- the feature options ------------------------------------------------------

// The field command of an option whose data is one field: the field is
// written in place under the option's lock, then the option's settings.
template <typename T, typename Opt, typename Assign>
webcc::ResponsePtr syncOptionField(HttpCommand& command, OptionHttpCmdEnum cmd, const char* member,
                                   const char* label, const std::shared_ptr<Opt>& option, Assign assign) {
    // Used for the whiteboard, look-down, face and ReID options; the others go through
    // setOptionField.
    return fieldCommand<T>(command, cmd, member, label, [&](T value) {
        option->change_and_sync([&](typename Opt::stData& d) { assign(d, value); });
    });
}

// A view from the request's members, with no id and no name, replacing the
// option's whole view, its camera actions included. No value line.
template <typename Opt>
webcc::ResponsePtr setOptionView(HttpCommand& command, OptionHttpCmdEnum cmd,
                                 const std::shared_ptr<Opt>& option) {
    announceOption(command, cmd);
    Preset view;
    // Read without an id, the view carries id -1 and an empty name, and only the Euler flag and
    // the eight number members count.
    if (auto refused = readRequestPreset(command, false, view)) return refused;
    // The whole view field is replaced, so members left out of the request take
    // readRequestPreset's defaults, not the old values.
    option->update([&](typename Opt::stData& d) { d.view = view; }, true, false);
    return answerDone();
}

// Binds a gesture type to an action, adding the type or replacing its
// action. The map holds at most what its binary form can carry: a new type
// beyond that is refused, so that repeated requests cannot grow it without end.
webcc::ResponsePtr handposeActionType(HttpCommand& command, OptionHttpCmdEnum cmd) {
    announceOption(command, cmd);
    int type = 0;
    int action = 0;
    // Both members are required; type is read first and decides the answer when both are bad.
    if (auto refused = readOptionMember(command, "type", &type)) return refused;
    if (auto refused = readOptionMember(command, "action", &action)) return refused;
    LOG(WARNING) << "type: " << type << ", action: " << action;
    bool full = false;
    AiOptions::Instance().handpose_option->update(
        [&](AiHandposeOption::stData& d) {
            // Example: with kMaxEntries types bound, a request for a bound type replaces its
            // action, while a request for a new type sets full and writes nothing.
            const bool known = d.action_map.count(type) != 0;
            full = !known && d.action_map.size() >= static_cast<size_t>(AiHandposeOption::kMaxEntries);
            if (!full) d.action_map[type] = action;
        },
        true, false);
    // full is set inside the function passed to update and read after update returns, so this
    // answer relies on update having run that function by then.
    if (full) return answerRefused("action map full.");
    return answerDone();
}

webcc::ResponsePtr featureCommand(OptionHttpCmdEnum cmd, HttpCommand& command) {
    using C = OptionHttpCmdEnum;
    using Hand = AiHandTrackingOption::stData;
    using Pose = AiHandposeOption::stData;
    // The options singleton, read once; the references below name shared pointers that it holds.
    const AiOptions& options = AiOptions::Instance();
    const auto& hand = options.hand_tracking_option;
    const auto& pose = options.handpose_option;
    switch (cmd) {
        // The whiteboard and look-down switches are written in place by syncOptionField, while the
        // desktop view's switch goes through setOptionField's copy and update.
        case C::WhiteBoardSetDrcEnabled:
            return syncOptionField<bool>(command, cmd, "drc_enabled",
                                         "drc_enabled: ", options.whiteboard_option,
                                         [](AiWhiteBoardOption::stData& d, bool v) { d.drc_enable = v; });
        case C::DesktopViewSetDrcEnabled:
            return setOptionField<bool>(command, cmd, "drc_enabled",
                                        "drc_enabled: ", options.desktop_view_option,
                                        [](AiDesktopViewOption::stData& d, bool v) { d.drc_enable = v; });
        // Replaces the desktop view's whole preset view, as HandTrackingSetPresetView does for
        // hand tracking.
        case C::DesktopViewSetPresetView:
            return setOptionView(command, cmd, options.desktop_view_option);
        case C::LookdownViewSetHandTrackingEnabled:
            return syncOptionField<bool>(
                command, cmd, "hand_tracking_enabled", "hand_tracking_enabled: ", options.lookdown_option,
                [](AiLookdownOption::stData& d, bool v) { d.hp_tracking_enable = v; });
        case C::HandTrackingSetPanLimitMin:
            return setOptionField<float>(command, cmd, "pan_limit_min", "pan_limit_min: ", hand,
                                         [](Hand& d, float v) { d.pan_limit_min = v; });
        case C::HandTrackingSetPanLimitMax:
            return setOptionField<float>(command, cmd, "pan_limit_max", "pan_limit_max: ", hand,
                                         [](Hand& d, float v) { d.pan_limit_max = v; });
        case C::HandTrackingSetPitchLimitMin:
            return setOptionField<float>(command, cmd, "pitch_limit_min", "pitch_limit_min: ", hand,
                                         [](Hand& d, float v) { d.pitch_limit_min = v; });
        case C::HandTrackingSetPitchLimitMax:
            return setOptionField<float>(command, cmd, "pitch_limit_max", "pitch_limit_max: ", hand,
                                         [](Hand& d, float v) { d.pitch_limit_max = v; });
        case C::HandTrackingSetLeftOrRightHand:
            // A true "left_or_right" sets left_hand.
            return setOptionField<bool>(command, cmd, "left_or_right", "left_or_right: ", hand,
                                        [](Hand& d, bool v) { d.left_hand = v; });
        case C::HandTrackingSetTrackingSpeed:
            // tracking_speed is an int: 3.0 as a JSON number is refused, and "3" as text is taken.
            return setOptionField<int>(command, cmd, "tracking_speed", "tracking_speed: ", hand,
                                       [](Hand& d, int v) { d.tracking_speed = v; });
        case C::HandTrackingSetPanEnabled:
            return setOptionField<bool>(command, cmd, "pan_enable", "pan_enable: ", hand,
                                        [](Hand& d, bool v) { d.pan_enable = v; });
        case C::HandTrackingSetPitchEnabled:
            return setOptionField<bool>(command, cmd, "pitch_enable", "pitch_enable: ", hand,
                                        [](Hand& d, bool v) { d.pitch_enable = v; });
        case C::HandTrackingSetSecondsForReset:
            // Stored as outside_seconds_for_reset in a float, so a value such as 2.5 is kept.
            return setOptionField<float>(command, cmd, "seconds_for_reset", "seconds_for_reset: ", hand,
                                         [](Hand& d, float v) { d.outside_seconds_for_reset = v; });
        case C::HandTrackingSetPresetView:
            return setOptionView(command, cmd, hand);
        case C::FaceSetMasterEnabled:
            return syncOptionField<bool>(command, cmd, "master_enable",
                                         "master_enable: ", options.face_option,
                                         [](AiFaceOption::stData& d, bool v) { d.master_enable = v; });
        case C::ReIDSetEnabled:
            return syncOptionField<bool>(command, cmd, "enable", "enable: ", options.reid_option,
                                         [](AiReIDOption::stData& d, bool v) { d.enable = v; });
        // Gestures set over HTTP hold for the orientation in use only.
        case C::HandposeSetEnabled:
            return setOptionField<bool>(command, cmd, "enable", "enable: ", pose,
                                        [](Pose& d, bool v) { d.enable = v; });
        // These three, like HandposeSetEnabled, read the member "enable"; only the command name
        // picks the field.
        case C::HandposeSetTargetSelEnabled:
            return setOptionField<bool>(command, cmd, "enable", "enable: ", pose,
                                        [](Pose& d, bool v) { d.enable_target_selection = v; });
        case C::HandposeSetZoomEnabled:
            return setOptionField<bool>(command, cmd, "enable", "enable: ", pose,
                                        [](Pose& d, bool v) { d.enable_zoom = v; });
        case C::HandposeSetRecordEnabled:
            return setOptionField<bool>(command, cmd, "enable", "enable: ", pose,
                                        [](Pose& d, bool v) { d.enable_record = v; });
        case C::HandposeSetZoomingRatio:
            // The member "ratio" sets handpose_zoom_ratio, and a text value such as "1.5" is taken
            // too.
            return setOptionField<float>(command, cmd, "ratio", "ratio: ", pose,
                                         [](Pose& d, float v) { d.handpose_zoom_ratio = v; });
        case C::HandposeSetActionType:
            return handposeActionType(command, cmd);
        default:
            break;
    }
    return answerRefused();
}

// ---- auto framing and the gimbal's presets ------------------------------------

using FramingData = AiAutoFramingOption::stData;
using GimbalData = AiGimbalOption::stData;

// Both triggers: gimbal angles and zoom at the stored-view speed, arrived
// within a degree of pan and pitch and 0.05 of the ratio, waited for at
// most ten seconds on the worker pool.
constexpr int kOptionMoveTimeoutMs = 10000;

PresetAllowedError optionMoveTolerance() {
    return angle_and_zoom_tolerance(1.0f, 1.0f, 0.05f);
}

std::shared_ptr<AiGimbalOption> gimbalPresetOption() {
    return AiOptions::Instance().gimbal_option;
}

// The plain view: no angle, no zoom, the whole picture; repaired, no actions.
Preset plainInitView() {
    // Id 0 and ratio 1, where readRequestPreset starts the ratio at 0.
    PresetData data;
    data.id = 0;
    data.gimbal_degree_as_euler = false;
    data.pan = data.pitch = data.roll = 0.0f;
    data.ratio = 1.0f;
    data.cx = data.cy = 0.5f;
    data.alpha = 1.0f;
    data.base_pitch = 0.0f;
    return Preset(data, true);
}

// fromRequest picks the source: the request's members for the set command, the plain view for the
// reset.
webcc::ResponsePtr gimbalInitView(HttpCommand& command, OptionHttpCmdEnum cmd, bool fromRequest) {
    announceOption(command, cmd);
    Preset view;
    if (fromRequest) {
        if (auto refused = readRequestPreset(command, false, view)) return refused;
    } else {
        // The reset command reads nothing from the request, so any body members are ignored.
        view = plainInitView();
    }
    // Neither device is told: the view is taken at the next start-up.
    gimbalPresetOption()->update([&](GimbalData& d) { d.init_view = view; }, true, false);
    return answerDone();
}

// Add, or update with the actions reset; what the option made of it is not
// the answer's business, but for a new view beyond the list's bound.
webcc::ResponsePtr gimbalPresetStore(HttpCommand& command, OptionHttpCmdEnum cmd, bool add) {
    announceOption(command, cmd);
    Preset view;
    // A refused member returns before the option is touched, so neither the list nor any preset
    // changes.
    if (auto refused = readRequestPreset(command, true, view)) return refused;
    if (add) {
        if (!gimbalPresetOption()->add_preset(view.get())) return answerRefused("preset list full.");
    } else {
        gimbalPresetOption()->update_preset(view.get(), false);
    }
    return answerDone();
}

// Serves the three commands that name a preset by "id": remove, trigger and rename, with rename as
// the fall-through.
webcc::ResponsePtr gimbalPresetById(HttpCommand& command, OptionHttpCmdEnum cmd) {
    announceOption(command, cmd);
    // The 0 lasts only until the read, since a missing id refuses the request.
    int id = 0;
    if (auto refused = readOptionMember(command, "id", &id)) return refused;
    const auto option = gimbalPresetOption();
    if (cmd == OptionHttpCmdEnum::GimbalRemovePreset) {
        // The answer is 200 whatever the removal did.
        option->remove_preset(id);
        return answerDone();
    }
    if (cmd == OptionHttpCmdEnum::GimbalTriggerPreset) {
        // The pre-action stops what steers the gimbal (and pauses in the
        // modes that had something to stop) before the answer; the arrival
        // wait and the post-action run later on the worker pool.
        option->trigger(id, trigger_preset_pre_action, trigger_preset_post_action, stored_view_move(),
                        optionMoveTolerance(), kOptionMoveTimeoutMs, true);
        // The 200 says the move was started, not that the gimbal arrived.
        return answerDone();
    }
    // Rename example: id 3 with no "name" member stores the encoded "3", as readRequestPreset does
    // for a new preset.
    std::string name = std::to_string(id);
    if (command.body().find("name") != command.body().end()) {
        if (auto refused = command.read("name", getStringFromJson, &name)) return refused;
    }
    std::string stored;
    if (auto refused = storedName(name, stored)) return refused;
    // The rename's outcome is not checked, and 200 follows either way.
    option->rename_preset(id, stored);
    return answerDone();
}

webcc::ResponsePtr gimbalCommand(OptionHttpCmdEnum cmd, HttpCommand& command) {
    using C = OptionHttpCmdEnum;
    // The auto framing record of the options; the five framing commands go through setOptionField.
    const auto& framing = AiOptions::Instance().auto_framing_option;
    switch (cmd) {
        case C::AutoFramingSetWorkmode:
            return setOptionField<int>(command, cmd, "work_mode", "work_mode: ", framing,
                                       [](FramingData& d, int v) { d.work_mode = v; });
        case C::AutoFramingSetMaxCropRatio:
            // The float framing values take integers and text too, so 2 and "2" both store 2.0.
            return setOptionField<float>(command, cmd, "max_crop_ratio", "max_crop_ratio: ", framing,
                                         [](FramingData& d, float v) { d.max_crop_ratio = v; });
        case C::AutoFramingSetCtxScale:
            // The command says CtxScale, but the member and the field are ctx_padding_factor.
            return setOptionField<float>(command, cmd, "ctx_padding_factor", "ctx_padding_factor: ", framing,
                                         [](FramingData& d, float v) { d.ctx_padding_factor = v; });
        case C::AutoFramingSetRefX:
            return setOptionField<float>(command, cmd, "x_ref", "x_ref: ", framing,
                                         [](FramingData& d, float v) { d.x_ref = v; });
        case C::AutoFramingSetRefY:
            return setOptionField<float>(command, cmd, "y_ref", "y_ref: ", framing,
                                         [](FramingData& d, float v) { d.y_ref = v; });
        case C::GimbalSetInitPreset:
            return gimbalInitView(command, cmd, true);
        case C::GimbalResetInitPreset:
            return gimbalInitView(command, cmd, false);
        case C::GimbalTriggerInitPreset:
            // The init view's trigger runs with empty pre- and post-actions, unlike
            // GimbalTriggerPreset, and answers 200 without reading the body.
            announceOption(command, cmd);
            gimbalPresetOption()->trigger_init({}, {}, stored_view_move(), optionMoveTolerance(),
                                               kOptionMoveTimeoutMs, true);
            return answerDone();
        case C::GimbalAddPreset:
            return gimbalPresetStore(command, cmd, true);
        case C::GimbalUpdatePreset:
            return gimbalPresetStore(command, cmd, false);
        // Three commands share one handler, which tells them apart by cmd.
        case C::GimbalRemovePreset:
        case C::GimbalTriggerPreset:
        case C::GimbalRenamePreset:
            return gimbalPresetById(command, cmd);
        default:
            break;
    }
    return answerRefused();
}

// The table's three blocks: the controller, the feature options, auto
// framing and the gimbal.
webcc::ResponsePtr optionRunCommand(OptionHttpCmdEnum cmd, HttpCommand& command) {
    // Scoped enums compare by value: HandTrackingSetPanLimitMin (21) is above 16 and not above 38,
    // so featureCommand runs it, while GimbalAddPreset (47) falls to gimbalCommand.
    if (cmd <= OptionHttpCmdEnum::ControllerRegionViewRenamePreset) return controllerCommand(cmd, command);
    if (cmd <= OptionHttpCmdEnum::HandposeSetActionType) return featureCommand(cmd, command);
    return gimbalCommand(cmd, command);
}

}  // namespace

webcc::ResponsePtr OptionView::Handle(webcc::RequestPtr request) {
    // Delegates the choice of method handler to dispatchMethod, given this view and the request.
    return dispatchMethod(*this, request);
}

webcc::ResponsePtr OptionView::Get(webcc::RequestPtr /*request*/) {
    // The request is not read: the answer is the options' whole JSON, the same for every GET at a
    // given state.
    return answerJson(AiOptions::Instance().to_json());
}

webcc::ResponsePtr OptionView::Post(webcc::RequestPtr request) {
    // postFrame gets the name table and optionRunCommand, whose signature takes the found command
    // and the request's HttpCommand.
    return postFrame(*request, optionCommandTable(), optionRunCommand);
}
