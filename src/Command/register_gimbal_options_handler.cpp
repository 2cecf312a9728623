/*
 * Builds the table of gimbal option commands and registers it in one call. Each row pairs a
 * command id and name with one of three handlers: a read that builds an answer buffer, a request
 * handler given the payload and a log callback, or an action that takes no payload. Every handler
 * reaches the shared gimbal option through gimbalOption, which holds the boot view, the stored
 * views with their actions and names, and the pan-invert flag. Setting the boot view also notifies
 * the camera and the gimbal right away. Handlers whose option call reports success or failure pass
 * that result through done_or_refused.
 */
#include <glog/logging.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "Command/OptionFrame.h"
#include "Command/ViewRows.h"
#include "Command/command_handler.h"
#include "Command/register_options_handlers.h"
#include "Device/Camera.h"
#include "Device/Gimbal.h"
#include "Settings/AiOptions.h"
#include "Settings/Preset.h"
#include "kelo_core/LogLimit.h"

namespace {

using Data = AiGimbalOption::stData;

// Fetched anew on every call, so each handler works on whatever option object AiOptions holds at
// that moment.
std::shared_ptr<AiGimbalOption> gimbalOption() {
    return AiOptions::Instance().gimbal_option;
}

// The id list answers the low byte of at most this many ids.
constexpr size_t kMostListedIds = 24;
// A trigger request with this many bytes carries the four speed scalars.
constexpr int kTriggerWithScalars = 20;
// The view id first, then the raw actions bytes right after it.
constexpr int kActionsRequestSize = kViewIdSize + PresetActions::kSize;

// The camera and the gimbal take the boot pose of a repaired view.
void notifyBootPose(const Preset& view) {
    // The camera gets only the view's ratio, while the gimbal gets the whole view.
    Camera::Instance()->notify_boot_init_ratio(view.get().ratio);
    Gimbal::Instance()->notify_init_preset(view.get());
}

// memcpy reads a float at any byte offset whatever its alignment; at must leave four bytes inside
// p.
float floatAt(std::string_view p, int at) {
    float v = 0;
    std::memcpy(&v, p.data() + at, sizeof(v));
    return v;
}

Buffer::Ptr actionsBuffer(std::string_view bytes) {
    // Copies exactly PresetActions::kSize bytes from the start of bytes, whatever its length, so
    // the caller's declared request size must cover them.
    return BufferRaw::make(bytes.data(), PresetActions::kSize);
}

// Parses a copy for the log line only; the stored form is the raw buffer.
std::string actionsText(const Buffer::Ptr& bytes) {
    PresetActions actions;
    actions.parseFromBytes(bytes);
    return actions.print();
}

Buffer::Ptr idListAnswer() {
    const auto views = gimbalOption()->get().preset_views;
    // With no stored views the read returns nullptr instead of an empty buffer.
    if (views.empty()) return nullptr;
    const size_t n = std::min(views.size(), kMostListedIds);
    auto buf = BufferRaw::make(n);
    // One byte per view, its id masked to the low byte: id 300 answers 44, and with 30 views only
    // the first 24 are listed.
    for (size_t i = 0; i < n; ++i) buf->data()[i] = static_cast<char>(views[i].get().id & 0xff);
    return buf;
}

// 231: the move to a stored view, at 50 degrees per second, or 50 times
// the pan scalar when the request carries the scalars.
SetResult triggerPreset(std::string_view p, const OptionCommand::Log& log) {
    const int32_t id = view_id_of(p);
    log(std::to_string(id));
    float speed = kStoredViewMoveSpeed;
    // The id takes bytes 0 to 3 and the scalars are floats at 4, 8, 12 and 16; a shorter request
    // keeps the default speed. Only pan changes the speed, and pitch, roll and zoom are just
    // logged. For example, pan 0.5 halves the default speed.
    if (static_cast<int>(p.size()) >= kTriggerWithScalars) {
        const float pan = floatAt(p, 4);
        // The move time is computed from the speed: a scalar that is not a
        // finite number would make it meaningless.
        if (!std::isfinite(pan)) return SetOutcome::ParseFailed;
        speed = kStoredViewMoveSpeed * pan;
        LOG_LIMITED(WARNING) << "preset triggered scalars: pan=" << pan << ", pitch=" << floatAt(p, 8)
                             << ", roll=" << floatAt(p, 12) << ", zoom=" << floatAt(p, 16)
                             << ", preset move speed: " << speed;
    }
    return done_or_refused(gimbalOption()->trigger(id, trigger_preset_pre_action, trigger_preset_post_action,
                                                   stored_view_move(speed), stored_view_tolerance(),
                                                   kStoredViewMoveTimeoutMs, true));
}

std::vector<OptionCommand> rows() {
    OptionCommand idList;
    idList.id = 237;
    idList.name = "AI_OPTION_GIMBAL_GET_PRESET_ID_LIST";
    // The flag passed to the read is ignored.
    idList.read = [](bool) { return idListAnswer(); };

    OptionCommand getInit;
    getInit.id = 226;
    getInit.name = "AI_OPTION_GIMBAL_GET_INIT_PRESET";
    getInit.read = [](bool) { return gimbalOption()->get().init_view.get().serialize_as_simplified(); };

    OptionCommand getInitActions;
    getInitActions.id = 250;
    getInitActions.name = "AI_OPTION_GIMBAL_INIT_PRESET_ACTIONS_GET";
    getInitActions.read = [](bool) { return gimbalOption()->get_init_actions().serializeAsBytes(); };

    return {
        idList,
        request_row(225, "AI_OPTION_GIMBAL_SET_INIT_PRESET", kViewRecordSize,
                    [](std::string_view p, const OptionCommand::Log& log) {
                        // The view goes to the camera and gimbal before it is stored, built from
                        // the logged record.
                        const Preset view = log_view_record(view_record_of(p), log);
                        notifyBootPose(view);
                        gimbalOption()->update([&](Data& d) { d.init_view = view; }, true, false);
                        return SetResult();
                    }),
        request_row(251, "AI_OPTION_GIMBAL_INIT_PRESET_UPDATE_WITH_POS_ONLY", kViewRecordSize,
                    [](std::string_view p, const OptionCommand::Log& log) {
                        const PresetData data = view_record_of(p);
                        notifyBootPose(log_view_record(data, log));
                        // Unlike 225, the payload goes to update_init instead of replacing
                        // init_view whole.
                        gimbalOption()->update_init(data, true);
                        return SetResult();
                    }),
        getInit,
        action_row(227, "AI_OPTION_GIMBAL_RESET_INIT_PRESET",
                   [] {
                       // The option is reset first, and the notifications that follow send fixed
                       // values instead of reading the reset view back.
                       gimbalOption()->reset_init();
                       // The factory boot pose, whatever was stored.
                       Camera::Instance()->notify_boot_init_ratio(1.0f);
                       Gimbal::Instance()->notify_init_preset(0.0f, 0.0f, 0.0f);
                   }),
        action_row(228, "AI_OPTION_GIMBAL_TRIGGER_INIT_PRESET",
                   [] {
                       // Uses the default move speed, and the trigger's result is not reported,
                       // since an action row returns nothing.
                       gimbalOption()->trigger_init(trigger_preset_pre_action, trigger_preset_post_action,
                                                    stored_view_move(), stored_view_tolerance(),
                                                    kStoredViewMoveTimeoutMs, true);
                   }),
        request_row(249, "AI_OPTION_GIMBAL_INIT_PRESET_ACTIONS_SET", PresetActions::kSize,
                    [](std::string_view p, const OptionCommand::Log&) {
                        // The actions are the whole payload here, while for 246 they follow the
                        // view id.
                        const Buffer::Ptr actions = actionsBuffer(p);
                        LOG_LIMITED(WARNING) << "preset init with actions: " << actionsText(actions);
                        gimbalOption()->update_init_actions(actions);
                        return SetResult();
                    }),
        getInitActions,
        // The list's length is bounded by its stored form: a view beyond it is refused.
        request_row(229, "AI_OPTION_GIMBAL_ADD_PRESET", kViewRecordSize,
                    [](std::string_view p, const OptionCommand::Log& log) {
                        const PresetData data = view_record_of(p);
                        log_view_record(data, log);
                        return done_or_refused(gimbalOption()->add_preset(data));
                    }),
        by_view_id_row(230, "AI_OPTION_GIMBAL_REMOVE_PRESET",
                       [](int32_t id) { return done_or_refused(gimbalOption()->remove_preset(id)); }),
        request_row(231, "AI_OPTION_GIMBAL_TRIGGER_PRESET", kViewIdSize, triggerPreset),
        request_row(232, "AI_OPTION_GIMBAL_UPDATE_PRESET", kViewRecordSize,
                    [](std::string_view p, const OptionCommand::Log& log) {
                        const PresetData data = view_record_of(p);
                        log_view_record(data, log);
                        return done_or_refused(gimbalOption()->update_preset(data, false));
                    }),
        request_row(248, "AI_OPTION_GIMBAL_PRESET_UPDATE_WITH_POS_ONLY", kViewRecordSize,
                    [](std::string_view p, const OptionCommand::Log& log) {
                        const PresetData data = view_record_of(p);
                        log_view_record(data, log);
                        return done_or_refused(gimbalOption()->update_preset(data, true));
                    }),
        request_row(246, "AI_OPTION_GIMBAL_PRESET_ACTIONS_SET", kActionsRequestSize,
                    [](std::string_view p, const OptionCommand::Log&) {
                        const int32_t id = view_id_of(p);
                        const Buffer::Ptr actions = actionsBuffer(p.substr(kViewIdSize));
                        LOG_LIMITED(WARNING) << "preset " << id << " with actions: " << actionsText(actions);
                        return done_or_refused(gimbalOption()->update_actions(id, actions));
                    }),
        by_view_id_row(247, "AI_OPTION_GIMBAL_PRESET_ACTIONS_GET",
                       [](int32_t id) {
                           PresetActions actions;
                           if (!gimbalOption()->get_preset_actions(id, actions))
                               return SetResult(SetOutcome::Refused);
                           return SetResult(SetOutcome::Done, actions.serializeAsBytes());
                       }),
        by_view_id_row(233, "AI_OPTION_GIMBAL_GET_PRESET",
                       [](int32_t id) {
                           PresetData data;
                           if (!gimbalOption()->get_preset(id, data)) return SetResult(SetOutcome::Refused);
                           return SetResult(SetOutcome::Done, data.serialize_as_simplified());
                       }),
        request_row(234, "AI_OPTION_GIMBAL_SET_PRESET_NAME", kViewIdSize,
                    [](std::string_view p, const OptionCommand::Log&) {
                        std::string name;
                        // A name that view_name_of cannot read is reported as a parse failure
                        // before the option is touched; the id comes from the same payload.
                        if (!view_name_of(p, name)) return SetResult(SetOutcome::ParseFailed);
                        return done_or_refused(gimbalOption()->rename_preset(view_id_of(p), name));
                    }),
        by_view_id_row(236, "AI_OPTION_GIMBAL_GET_PRESET_NAME",
                       [](int32_t id) {
                           PresetData data;
                           if (!gimbalOption()->get_preset(id, data)) return SetResult(SetOutcome::Refused);
                           // A stored name that is not Base64 reads as no name.
                           std::string raw;
                           // The decoded raw bytes are answered, not the stored encoded form.
                           if (!preset_name_decode(data.name, raw)) raw.clear();
                           return SetResult(SetOutcome::Done, BufferRaw::make(raw));
                       }),
        request_row(238, "AI_OPTION_GIMBAL_SET_PAN_CONTROL_INVERT", 1,
                    [](std::string_view p, const OptionCommand::Log& log) {
                        // Any nonzero byte inverts; this is the flag the host speed commands read
                        // to decide the sign of the yaw speed.
                        const bool invert = p[0] != 0;
                        log(std::string("invert = ") + (invert ? "1" : "0"));
                        gimbalOption()->update([&](Data& d) { d.pan_control_inverted = invert; }, true,
                                               false);
                        return SetResult();
                    }),
    };
}

}  // namespace

void register_gimbal_options_handler() {
    // The whole table is built on each call and handed over in one piece.
    register_option_commands(rows());
}
