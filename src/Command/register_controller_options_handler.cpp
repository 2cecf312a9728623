#include <glog/logging.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "Command/CommandFrame.h"
#include "Command/OptionFrame.h"
#include "Command/ViewRows.h"
#include "Command/register_options_handlers.h"
#include "Device/Camera.h"
#include "Device/Gimbal.h"
#include "Settings/AiOptions.h"
#include "Settings/Preset.h"
#include "TaskFunc/GimbalController.h"
#include "TaskFunc/HybridController.h"
#include "TaskFunc/ZoomController.h"
#include "Tasks/TaskController.h"
#include "kelo_core/Clock.h"
#include "kelo_core/EventPoller.h"
#include "kelo_core/LogLimit.h"
#include "kelo_util/FrameReader.h"

namespace {

using optionwire::Byte;
using optionwire::Flag;
using optionwire::NumberF32;
using Data = AiControllerOption::stData;
using Item = AiControllerOption::stControllerParam;

std::shared_ptr<AiControllerOption> controller() {
    return AiOptions::Instance().controller_option;
}

// ---- the general commands ---------------------------------------------------

constexpr int kGetAll = 32;
// Switching the control off leaves the gimbal this long to take the last
// speed command before it is stopped.
constexpr std::chrono::milliseconds kStopDelay{200};
// The soft start's time constant after the control is switched on, seconds.
constexpr float kSoftStartTau = 1.0f;
// The part modes: normal, head removal, lower body.
constexpr uint8_t kLastPartMode = 2;

void postDelayedStop() {
    const bool posted = WorkThreadPool::Instance().getPoller()->async([] {
        timesource::Sleeper().sleep_for(kStopDelay);
        Gimbal::Instance()->stop();
    });
    if (!posted) LOG_LIMITED(ERROR) << "delayed gimbal stop dropped: the worker pool is full or stopping";
}

void onEnable(bool enable) {
    if (enable) {
        GimbalController::Instance()->restart_soft_start(kSoftStartTau);
    } else {
        postDelayedStop();
    }
}

bool acceptPartMode(uint8_t mode) {
    if (mode <= kLastPartMode) return true;
    LOG_LIMITED(ERROR) << "Data invalid: " << int(mode);
    return false;
}

// The controller option has no binary form, so its read-all answers that it
// is not supported.
void registerGetAll() {
    register_command(kGetAll, [](const rpccPacket& pkt) {
        if (!accept_request(pkt)) return;
        LOG_LIMITED(WARNING) << "AI_OPTION_CONTROLLER_GET_ALL" << from_sender(pkt);
        answer_request(pkt, AnswerCode::NOT_SUPPORTED, "not support");
    });
}

std::vector<OptionCommand> generalRows() {
    return {
        set_field_row<Flag>(33, "AI_OPTION_CONTROLLER_SET_ENABLE", &controller,
                            [](Data& d, bool v) { d.enable = v; }, {Orientations::Current, {}, onEnable}),
        get_field_row(34, "AI_OPTION_CONTROLLER_GET_ENABLE", &controller,
                      [](const Data& d) { return d.enable; }),
        set_field_row<Byte>(35, "AI_OPTION_CONTROLLER_SET_CTRL_MODE", &controller,
                            [](Data& d, uint8_t v) { d.control_mode = v; },
                            {Orientations::Current, {}, [](uint8_t) { GpcStatus::Instance()->reset(); }}),
        get_field_row(36, "AI_OPTION_CONTROLLER_GET_CTRL_MODE", &controller,
                      [](const Data& d) { return d.control_mode; }),
        set_field_row<Byte>(37, "AI_OPTION_CONTROLLER_SET_SPEED_MODE", &controller,
                            [](Data& d, uint8_t v) { d.speed_mode = v; }),
        get_field_row(38, "AI_OPTION_CONTROLLER_GET_SPEED_MODE", &controller,
                      [](const Data& d) { return d.speed_mode; }),
        set_field_row<Flag>(39, "AI_OPTION_CONTROLLER_SET_AUTO_SHOT", &controller,
                            [](Data& d, bool v) { d.auto_shot = v; }),
        get_field_row(40, "AI_OPTION_CONTROLLER_GET_AUTO_SHOT", &controller,
                      [](const Data& d) { return d.auto_shot; }),
        set_field_row<Byte>(86, "AI_OPTION_CONTROLLER_HUMAN_SET_PART_MODE", &controller,
                            [](Data& d, uint8_t v) { d.human_controller.part_mode = v; },
                            {Orientations::Current, acceptPartMode, {}}),
        get_field_row(87, "AI_OPTION_CONTROLLER_HUMAN_GET_PART_MODE", &controller,
                      [](const Data& d) { return d.human_controller.part_mode; }),
    };
}

// ---- the framing of each kind of subject ------------------------------------

// Offsets beyond this, either way, are taken as this.
constexpr double kOffsetLimit = 0.16;

float clampOffset(float v) {
    const double d = v;
    if (d < -kOffsetLimit) return static_cast<float>(-kOffsetLimit);
    if (d > kOffsetLimit) return static_cast<float>(kOffsetLimit);
    return v;
}

// The zoom speed a stored speed step stands for.
int32_t zoomSpeedOf(uint8_t step) {
    switch (step) {
        case 0:
            return 10;
        case 1:
            return 30;
        default:
            return 50;
    }
}

std::shared_ptr<ZoomController> zoomController(ZoomController::ZoomControllerType type) {
    return singleton_TaskController()->zoom_controllers[type];
}

// One kind of subject: its block of twelve ids (a SET, then its GET, for
// auto zoom on/off, scale, speed, offset x, offset y, trim mode), its name
// in the commands' names, its item of the option and its zoom controller.
struct Kind {
    int first;
    const char* name;
    Item Data::*item;
    ZoomController::ZoomControllerType zoom;
};

// The twelve rows of one kind, in the order they are registered: on/off,
// scale, speed, trim mode, offset x, offset y.
void addKindRows(std::vector<OptionCommand>& rows, const Kind& k) {
    const std::string set = std::string("AI_OPTION_CONTROLLER_SET_") + k.name;
    const std::string get = std::string("AI_OPTION_CONTROLLER_GET_") + k.name;
    const auto item = k.item;
    const auto zoom = k.zoom;

    SetSteps<bool> enableSteps;
    if (zoom == ZoomController::GOT) {
        // The digital zoom of a chosen box goes back to 1 before its auto zoom is off.
        enableSteps.before = [](bool on) {
            if (!on) Camera::Instance()->setDigitalZoom(1.0f, -1);
            return true;
        };
    }
    rows.push_back(set_field_row<Flag>(
        k.first, set + "_AUTO_ZOOMING_ENABLED", &controller,
        [item](Data& d, bool v) { (d.*item).auto_zoom_enable = v; }, enableSteps));
    rows.push_back(get_field_row(k.first + 1, get + "_AUTO_ZOOMING_ENABLED", &controller,
                                 [item](const Data& d) { return (d.*item).auto_zoom_enable; }));

    SetSteps<uint8_t> scaleSteps;
    if (zoom == ZoomController::HUMAN) {
        scaleSteps.after = [](uint8_t v) { zoomController(ZoomController::HUMAN)->set_scale_ref(v); };
    }
    rows.push_back(set_field_row<Byte>(
        k.first + 2, set + "_AUTO_ZOOMING_SCALE", &controller,
        [item](Data& d, uint8_t v) { (d.*item).auto_zoom_scale = v; }, scaleSteps));
    rows.push_back(get_field_row(k.first + 3, get + "_AUTO_ZOOMING_SCALE", &controller,
                                 [item](const Data& d) { return (d.*item).auto_zoom_scale; }));

    SetSteps<uint8_t> speedSteps;
    speedSteps.after = [zoom](uint8_t v) { zoomController(zoom)->zoom_speed.store(zoomSpeedOf(v)); };
    rows.push_back(set_field_row<Byte>(
        k.first + 4, set + "_AUTO_ZOOMING_SPEED", &controller,
        [item](Data& d, uint8_t v) { (d.*item).auto_zoom_speed = v; }, speedSteps));
    rows.push_back(get_field_row(k.first + 5, get + "_AUTO_ZOOMING_SPEED", &controller,
                                 [item](const Data& d) { return (d.*item).auto_zoom_speed; }));

    rows.push_back(set_field_row<Byte>(k.first + 10, set + "_Y_TRIM_MODE", &controller,
                                       [item](Data& d, uint8_t v) { (d.*item).y_trim_mode = v; }));
    rows.push_back(get_field_row(k.first + 11, get + "_Y_TRIM_MODE", &controller,
                                 [item](const Data& d) { return (d.*item).y_trim_mode; }));

    // An offset that is not a number is refused: it would pass the clamp and
    // become the framing offset.
    rows.push_back(
        set_field_row<NumberF32>(k.first + 6, set + "_OFFSET_X", &controller,
                                 [item](Data& d, float v) { (d.*item).offset_x = clampOffset(v); }));
    rows.push_back(get_field_row(k.first + 7, get + "_OFFSET_X", &controller,
                                 [item](const Data& d) { return (d.*item).offset_x; }));
    rows.push_back(
        set_field_row<NumberF32>(k.first + 8, set + "_OFFSET_Y", &controller,
                                 [item](Data& d, float v) { (d.*item).offset_y = clampOffset(v); }));
    rows.push_back(get_field_row(k.first + 9, get + "_OFFSET_Y", &controller,
                                 [item](const Data& d) { return (d.*item).offset_y; }));
}

std::vector<OptionCommand> kindRows() {
    const Kind kKinds[] = {
        {41, "HUMAN", &Data::human_controller, ZoomController::HUMAN},
        {53, "ANIMAL", &Data::animal_controller, ZoomController::ANIMAL},
        {65, "GOT", &Data::got_controller, ZoomController::GOT},
    };
    std::vector<OptionCommand> rows;
    for (const Kind& k : kKinds) addKindRows(rows, k);
    return rows;
}

// ---- region views -----------------------------------------------------------

// Region views and the region limit belong to the human item.
constexpr int kHuman = 0;
// An answer's payload length is a 16-bit field: a list answers at most this many ids.
constexpr size_t kMostListedViews = 16383;

Buffer::Ptr listAnswer() {
    const auto views = controller()->get().human_controller.untracked_views;
    if (views.empty()) return nullptr;
    size_t n = views.size();
    if (n > kMostListedViews) {
        LOG_LIMITED(ERROR) << "region view list of " << n << " views answered with its first "
                           << kMostListedViews;
        n = kMostListedViews;
    }
    auto buf = BufferRaw::make(4 * n);
    for (size_t i = 0; i < n; ++i) {
        const int32_t id = views[i].get().id;
        std::memcpy(buf->data() + 4 * i, &id, sizeof(id));
    }
    return buf;
}

std::vector<OptionCommand> regionViewRows() {
    OptionCommand list;
    list.id = 77;
    list.name = "AI_OPTION_CONTROLLER_REGION_VIEW_LIST";
    list.shape = OptionShape::Get;
    list.read = [](bool) { return listAnswer(); };

    return {
        list,
        // The list is bounded, as the gimbal presets are: a view beyond it is refused.
        request_row(78, "AI_OPTION_CONTROLLER_REGION_VIEW_ADD", kViewRecordSize,
                    [](std::string_view p, const OptionCommand::Log& log) {
                        const PresetData data = view_record_of(p);
                        log_view_record(data, log);
                        return done_or_refused(controller()->add_untracked_preset(data, kHuman));
                    }),
        by_view_id_row(
            79, "AI_OPTION_CONTROLLER_REGION_VIEW_REMOVE",
            [](int32_t id) { return done_or_refused(controller()->remove_untracked_preset(id, kHuman)); }),
        request_row(80, "AI_OPTION_CONTROLLER_REGION_VIEW_UPDATE", kViewRecordSize,
                    [](std::string_view p, const OptionCommand::Log& log) {
                        const PresetData data = view_record_of(p);
                        log_view_record(data, log);
                        return done_or_refused(controller()->update_untracked_preset(data, kHuman));
                    }),
        // No callbacks: the tracking controller keeps running during the move.
        by_view_id_row(88, "AI_OPTION_CONTROLLER_REGION_VIEW_TRIGGER",
                       [](int32_t id) {
                           return done_or_refused(controller()->trigger_untracked_view(
                               id, {}, {}, stored_view_move(), stored_view_tolerance(),
                               kStoredViewMoveTimeoutMs, kHuman, true));
                       }),
        by_view_id_row(81, "AI_OPTION_CONTROLLER_REGION_VIEW_GET",
                       [](int32_t id) {
                           PresetData data;
                           if (!controller()->get_untracked_preset(id, data, kHuman))
                               return SetResult(SetOutcome::Refused);
                           return SetResult(SetOutcome::Done, data.serialize_as_simplified());
                       }),
        request_row(85, "AI_OPTION_CONTROLLER_REGION_VIEW_RENAME", kViewIdSize,
                    [](std::string_view p, const OptionCommand::Log& log) {
                        const int32_t id = view_id_of(p);
                        log(std::to_string(id));
                        std::string name;
                        if (!view_name_of(p, name)) return SetResult(SetOutcome::ParseFailed);
                        return done_or_refused(controller()->rename_untracked_preset(id, name, kHuman));
                    }),
        by_view_id_row(84, "AI_OPTION_CONTROLLER_REGION_VIEW_GET_NAME",
                       [](int32_t id) {
                           PresetData data;
                           if (!controller()->get_untracked_preset(id, data, kHuman))
                               return SetResult(SetOutcome::Refused);
                           // A stored name that is not Base64 reads as no name.
                           std::string raw;
                           if (!preset_name_decode(data.name, raw)) raw.clear();
                           return SetResult(SetOutcome::Done, BufferRaw::make(raw));
                       }),
    };
}

}  // namespace

// ---- region limit -----------------------------------------------------------

// The bounds of one axis after a new lower bound `v`, against the current
// upper bound `max`: the two in ascending order. Values that compare
// unordered give (v, v).
std::pair<float, float> bounds_after_lower(float v, float max) {
    const bool unordered = std::isunordered(v, max);
    return {(v <= max || unordered) ? v : max, (v >= max || unordered) ? v : max};
}

// After a new upper bound `v`, against the current lower bound `min`.
// Unordered values give (min, min).
std::pair<float, float> bounds_after_upper(float v, float min) {
    const bool unordered = std::isunordered(v, min);
    return {v < min ? v : min, (v <= min || unordered) ? min : v};
}

namespace {

using Pair = std::pair<float, float>;

// One bound setter: the new pair of the axis is computed from the value and
// the axis's other bound in the same step as its store.
OptionCommand boundRow(int id, const char* name, const char* axis, float Item::*low, float Item::*high,
                       bool setsLower) {
    OptionCommand c = request_row(
        id, name, 4, [axis, low, high, setsLower](std::string_view p, const OptionCommand::Log& log) {
            // A bound that is not finite would put a NaN or an infinity into both
            // bounds of the axis and the settings file.
            float v = 0;
            if (!optionwire::FiniteF32::decode(p, v)) return SetResult(SetOutcome::ParseFailed);
            log(optionwire::printFloat(v));
            controller()->update(
                [&](Data& d) {
                    Item& item = d.human_controller;
                    const Pair pair =
                        setsLower ? bounds_after_lower(v, item.*high) : bounds_after_upper(v, item.*low);
                    item.*low = pair.first;
                    item.*high = pair.second;
                    LOG_LIMITED(WARNING)
                        << axis << " min = " << pair.first << ", " << axis << " max = " << pair.second;
                },
                true, false);
            return SetResult();
        });
    c.shape = OptionShape::SetParsed;
    return c;
}

// A getter: the stored value for an empty request, else the default of the
// frame reader's orientation.
template <typename Read>
OptionCommand limitGetRow(int id, const char* name, const char* defaultLine, Read read) {
    OptionCommand c;
    c.id = id;
    c.name = name;
    c.shape = OptionShape::GetDefault;
    c.default_line = defaultLine;
    c.read = [read](bool fromDefault) {
        const Item item =
            fromDefault ? controller()->default_val(singleton_FrameReader()->is_landscape()).human_controller
                        : controller()->get().human_controller;
        return read(item);
    };
    return c;
}

template <typename T>
OptionCommand limitValueRow(int id, const char* name, T Item::*field) {
    return limitGetRow(id, name, "get default value.",
                       [field](const Item& item) { return optionwire::answer(item.*field); });
}

std::vector<OptionCommand> regionLimitRows() {
    constexpr bool kLower = true;
    return {
        boundRow(304, "AI_OPTION_CONTROLLER_REGION_LIMIT_SET_PAN_MIN", "pan", &Item::pan_limit_min,
                 &Item::pan_limit_max, kLower),
        limitValueRow(305, "AI_OPTION_CONTROLLER_REGION_LIMIT_GET_PAN_MIN", &Item::pan_limit_min),
        boundRow(306, "AI_OPTION_CONTROLLER_REGION_LIMIT_SET_PAN_MAX", "pan", &Item::pan_limit_min,
                 &Item::pan_limit_max, !kLower),
        limitValueRow(307, "AI_OPTION_CONTROLLER_REGION_LIMIT_GET_PAN_MAX", &Item::pan_limit_max),
        boundRow(308, "AI_OPTION_CONTROLLER_REGION_LIMIT_SET_PITCH_MIN", "pitch", &Item::pitch_limit_min,
                 &Item::pitch_limit_max, kLower),
        limitValueRow(309, "AI_OPTION_CONTROLLER_REGION_LIMIT_GET_PITCH_MIN", &Item::pitch_limit_min),
        boundRow(310, "AI_OPTION_CONTROLLER_REGION_LIMIT_SET_PITCH_MAX", "pitch", &Item::pitch_limit_min,
                 &Item::pitch_limit_max, !kLower),
        limitValueRow(311, "AI_OPTION_CONTROLLER_REGION_LIMIT_GET_PITCH_MAX", &Item::pitch_limit_max),
        set_field_row<optionwire::Flag01>(312, "AI_OPTION_CONTROLLER_REGION_LIMIT_SET_AS", &controller,
                                          [](Data& d, bool v) { d.human_controller.auto_selection = v; }),
        limitValueRow(313, "AI_OPTION_CONTROLLER_REGION_LIMIT_GET_AS", &Item::auto_selection),
        request_row(314, "AI_OPTION_CONTROLLER_REGION_LIMIT_SET_INIT_VIEW", kViewRecordSize,
                    [](std::string_view p, const OptionCommand::Log& log) {
                        const PresetData data = view_record_of(p);
                        log(data.print());
                        // Repaired against the device's ranges, with an empty name and
                        // the camera actions not set.
                        const Preset view(data, true);
                        controller()->update([&](Data& d) { d.human_controller.init_view = view; }, true,
                                             false);
                        return SetResult();
                    }),
        limitGetRow(315, "AI_OPTION_CONTROLLER_REGION_LIMIT_GET_INIT_VIEW", "get default view.",
                    [](const Item& item) { return item.init_view.get().serialize_as_simplified(); }),
        action_row(316, "AI_OPTION_CONTROLLER_REGION_LIMIT_RST_INIT_VIEW",
                   [] { controller()->reset_region_limit_view(kHuman); }),
        action_row(317, "AI_OPTION_CONTROLLER_REGION_LIMIT_TRG_INIT_VIEW",
                   [] {
                       controller()->trigger_region_limit_preset({}, {}, stored_view_move(),
                                                                 stored_view_tolerance(),
                                                                 kStoredViewMoveTimeoutMs, kHuman, true);
                   }),
        action_row(318, "AI_OPTION_CONTROLLER_REGION_LIMIT_RST_PAN_MIN",
                   [] { controller()->reset_region_limit_pan_min(kHuman); }),
        action_row(319, "AI_OPTION_CONTROLLER_REGION_LIMIT_RST_PAN_MAX",
                   [] { controller()->reset_region_limit_pan_max(kHuman); }),
        action_row(320, "AI_OPTION_CONTROLLER_REGION_LIMIT_RST_PITCH_MIN",
                   [] { controller()->reset_region_limit_pitch_min(kHuman); }),
        action_row(321, "AI_OPTION_CONTROLLER_REGION_LIMIT_RST_PITCH_MAX",
                   [] { controller()->reset_region_limit_pitch_max(kHuman); }),
    };
}

}  // namespace

void register_controller_options_handler() {
    registerGetAll();
    register_option_commands(generalRows());
    register_option_commands(kindRows());
    register_option_commands(regionViewRows());
    register_option_commands(regionLimitRows());
}
