/*
 * Registers the hand-tracking option commands, ids 128 to 155, on the AiHandTrackingOption that
 * AiOptions holds. Setters and getters fetch that option afresh on each call. The four limit
 * setters keep each axis's min at or below its max, and the default-shaped getters can answer with
 * the current orientation's defaults instead of live values. Command 128 packs the whole option
 * into one 24-byte answer. The enable switch, 155, hands its work to the worker pool, and a
 * request counter shared by those jobs decides which of them may switch the task or stop the
 * gimbal.
 */
#include <glog/logging.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

#include "Command/OptionFrame.h"
#include "Command/ViewRows.h"
#include "Command/register_options_handlers.h"
#include "Device/Gimbal.h"
#include "Settings/AiOptions.h"
#include "Tasks/TaskHandTracker.h"
#include "kelo_core/Clock.h"
#include "kelo_core/EventPoller.h"
#include "kelo_core/LogLimit.h"

namespace {

using optionwire::Byte;
using optionwire::F32;
using optionwire::Flag;
using Data = AiHandTrackingOption::stData;

// Looked up on every call rather than kept, so each command acts on whatever option object
// AiOptions holds at that moment.
std::shared_ptr<AiHandTrackingOption> handTracking() {
    return AiOptions::Instance().hand_tracking_option;
}

// ---- the limits ---------------------------------------------------------------

// A new lower bound v against the upper bound `max`, and a new upper bound
// v against the lower bound `min`: the pair stays ordered.
void setLower(float v, float& min, float& max) {
    // The old upper bound is copied first because min and max are overwritten in turn. Example:
    // max 30 and v 40 give min 30, max 40; v 10 gives min 10, max 30; v equal to max sets both to
    // that value.
    const float m = max;
    min = v <= m ? v : m;
    max = v < m ? m : v;
}
void setUpper(float v, float& min, float& max) {
    // Example: min -20 and v -30 give min -30, max -20, so the new value becomes the lower bound;
    // v 15 gives min -20, max 15.
    const float m = min;
    min = v < m ? v : m;
    max = v <= m ? m : v;
}

// Builds a set row whose payload is one F32. `min` and `max` are member pointers into the record,
// so one builder serves both axes, and `lower` chooses which bound of the pair the value replaces.
OptionCommand limitRow(int id, const char* name, const char* axis, float Data::*min, float Data::*max,
                       bool lower) {
    return request_row(id, name, F32::kSize, [=](std::string_view p, const OptionCommand::Log& log) {
        float v = 0;
        F32::decode(p, v);
        log(F32::print(v));
        handTracking()->update(
            [&](Data& d) {
                // Both bounds come from the stored record inside the update, so the new value is
                // ordered against the stored other bound, not against a copy read earlier.
                if (lower) {
                    setLower(v, d.*min, d.*max);
                } else {
                    setUpper(v, d.*min, d.*max);
                }
                // Logged after the change with both bounds of the axis, and rate-limited by
                // LOG_LIMITED.
                LOG_LIMITED(WARNING) << axis << " min = " << d.*min << ", " << axis << " max = " << d.*max;
            },
            true, false);
        // A default SetResult: the answer is the same whether or not the value had to swap places
        // with the other bound.
        return SetResult();
    });
}

// ---- the whole option ---------------------------------------------------------

// 128's answer: the four limits, the view's id, then the hand, the speed's
// low byte and the two axis switches, one byte each.
constexpr int kAllSize = 24;

// The one read for 128's live and default answers; `fromDefault` picks the orientation's defaults
// over the current values.
Buffer::Ptr allAnswer(bool fromDefault) {
    const auto option = handTracking();
    // The defaults are one record of the current orientation; the current
    // values are read one at a time, each under its own lock.
    const std::optional<Data> defaults =
        fromDefault ? std::optional<Data>(option->default_val(AiOptions::Instance().is_landscape()))
                    : std::nullopt;
    // Every field goes through this helper, so the default path and the live path share one
    // packing.
    const auto value = [&](auto field) { return defaults ? field(*defaults) : field(option->get()); };
    auto buf = BufferRaw::make(kAllSize);
    char* out = buf->data();
    // Bytes 0-15 hold pan min, pan max, pitch min and pitch max, copied in the host's float
    // layout.
    const float limits[] = {value([](const Data& d) { return d.pan_limit_min; }),
                            value([](const Data& d) { return d.pan_limit_max; }),
                            value([](const Data& d) { return d.pitch_limit_min; }),
                            value([](const Data& d) { return d.pitch_limit_max; })};
    std::memcpy(out, limits, sizeof(limits));
    // Bytes 16-19 hold the view's id as a 32-bit integer in host byte order.
    const int32_t viewId = value([](const Data& d) { return d.view.get().id; });
    std::memcpy(out + 16, &viewId, sizeof(viewId));
    out[20] = static_cast<char>(value([](const Data& d) { return d.left_hand; }) ? 1 : 0);
    // Only the low 8 bits of tracking_speed are kept; a speed of 300 would go out as 44.
    out[21] = static_cast<char>(value([](const Data& d) { return d.tracking_speed; }) & 0xff);
    out[22] = static_cast<char>(value([](const Data& d) { return d.pan_enable; }) ? 1 : 0);
    out[23] = static_cast<char>(value([](const Data& d) { return d.pitch_enable; }) ? 1 : 0);
    return buf;
}

// ---- switching the hand tracker ---------------------------------------------

// Switching off leaves the gimbal this long to take the tracker's last
// speed command before it is stopped.
constexpr std::chrono::milliseconds kStopDelay{200};

// The jobs of the switch may run on any pool thread and in any order: each
// carries the number of its request, and only the newest request's job
// switches the task or stops the gimbal, so a quick off-then-on ends on,
// and a late stop never halts a gimbal the tracker drives again.
std::atomic<uint64_t> latestSwitch{0};
std::mutex switchMutex;
uint64_t appliedSwitch = 0;

// Runs on a pool thread. The mutex makes the stale check and the task switch one step, so two jobs
// never switch out of order. The sleep and the stop happen after the lock is released, so a
// waiting switch-off does not hold up later switches. Example: off is request 5, on is request 6.
// If 6 runs first, 5 finds 5 < 6 and returns. If 5 runs first, it disables and sleeps; 6 then
// enables, and after the sleep latestSwitch is 6, so the gimbal is not stopped.
void runSwitch(uint64_t number, bool on) {
    {
        std::lock_guard<std::mutex> lock(switchMutex);
        // Each request takes a fresh, larger number, so only a job already overtaken by a newer
        // one is turned away here.
        if (number < appliedSwitch) return;
        appliedSwitch = number;
        singleton_TaskHandTracker()->enabled(on);
    }
    // Switching on needs no stop; only the off path waits and halts the gimbal.
    if (on) return;
    timesource::Sleeper().sleep_for(kStopDelay);
    // Compared with the latest request rather than the applied one, so any newer request cancels
    // this stop, even one whose job has not run yet.
    if (latestSwitch.load() == number) Gimbal::Instance()->stop();
}

OptionCommand enableRow() {
    return request_row(155, "AI_OPTION_HANDTRACKING_ENABLE", Flag::kSize,
                       [](std::string_view p, const OptionCommand::Log& log) {
                           bool on = false;
                           Flag::decode(p, on);
                           log(Flag::print(on));
                           // Numbered before posting, so the numbers follow the order in which
                           // requests reached this handler.
                           const uint64_t number = ++latestSwitch;
                           const bool posted = WorkThreadPool::Instance().getPoller()->async(
                               [number, on] { runSwitch(number, on); });
                           // A dropped job leaves the task as it was, and the request is still
                           // answered with a default SetResult.
                           if (!posted) {
                               LOG_LIMITED(ERROR) << "hand tracking switch dropped: the worker pool is full";
                           }
                           return SetResult();
                       });
}

// ---- the rows -----------------------------------------------------------------

template <typename Field>
OptionCommand getRow(int id, const char* name, Field field) {
    // Binds the getter to this option, so each row only names its field.
    return get_field_row(id, name, &handTracking, field);
}

}  // namespace

// Registers all hand-tracking rows in one call; each id from 128 to 155 is used once.
void register_handtracking_options_handler() {
    OptionCommand all;
    all.id = 128;
    all.name = "AI_OPTION_HANDTRACKING_GET_ALL";
    all.shape = OptionShape::GetDefault;
    all.default_line = "fetch default param for hand tracking.";
    // allAnswer handles both the live and the default answer from its `fromDefault` argument.
    all.read = allAnswer;

    OptionCommand getView;
    getView.id = 148;
    getView.name = "AI_OPTION_HANDTRACKING_GET_PRESET_VIEW";
    getView.shape = OptionShape::GetDefault;
    getView.default_line = "get default view.";
    // Defaults are those of the current orientation; the view goes out in its simplified
    // serialization.
    getView.read = [](bool fromDefault) {
        const auto option = handTracking();
        const Data d =
            fromDefault ? option->default_val(AiOptions::Instance().is_landscape()) : option->get();
        return d.view.get().serialize_as_simplified();
    };

    // Names the last argument of limitRow: kLower replaces the min, !kLower replaces the max.
    constexpr bool kLower = true;
    register_option_commands({
        all,
        limitRow(129, "AI_OPTION_HANDTRACKING_SET_PAN_MIN", "pan", &Data::pan_limit_min, &Data::pan_limit_max,
                 kLower),
        getRow(130, "AI_OPTION_HANDTRACKING_GET_PAN_MIN", [](const Data& d) { return d.pan_limit_min; }),
        limitRow(131, "AI_OPTION_HANDTRACKING_SET_PAN_MAX", "pan", &Data::pan_limit_min, &Data::pan_limit_max,
                 !kLower),
        getRow(132, "AI_OPTION_HANDTRACKING_GET_PAN_MAX", [](const Data& d) { return d.pan_limit_max; }),
        limitRow(133, "AI_OPTION_HANDTRACKING_SET_PITCH_MIN", "pitch", &Data::pitch_limit_min,
                 &Data::pitch_limit_max, kLower),
        getRow(134, "AI_OPTION_HANDTRACKING_GET_PITCH_MIN", [](const Data& d) { return d.pitch_limit_min; }),
        limitRow(135, "AI_OPTION_HANDTRACKING_SET_PITCH_MAX", "pitch", &Data::pitch_limit_min,
                 &Data::pitch_limit_max, !kLower),
        getRow(136, "AI_OPTION_HANDTRACKING_GET_PITCH_MAX", [](const Data& d) { return d.pitch_limit_max; }),
        set_field_row<Flag>(137, "AI_OPTION_HANDTRACKING_SET_LEFT_OR_RIGHT_HAND", &handTracking,
                            [](Data& d, bool v) { d.left_hand = v; }),
        getRow(138, "AI_OPTION_HANDTRACKING_GET_LEFT_OR_RIGHT_HAND",
               [](const Data& d) { return d.left_hand; }),
        set_field_row<Byte>(139, "AI_OPTION_HANDTRACKING_SET_TRACKING_SPEED", &handTracking,
                            [](Data& d, uint8_t v) { d.tracking_speed = v; }),
        getRow(140, "AI_OPTION_HANDTRACKING_GET_TRACKING_SPEED",
               [](const Data& d) { return d.tracking_speed; }),
        set_field_row<Flag>(141, "AI_OPTION_HANDTRACKING_SET_PAN_ENABLED", &handTracking,
                            [](Data& d, bool v) { d.pan_enable = v; }),
        getRow(142, "AI_OPTION_HANDTRACKING_GET_PAN_ENABLED", [](const Data& d) { return d.pan_enable; }),
        set_field_row<Flag>(143, "AI_OPTION_HANDTRACKING_SET_PITCH_ENABLED", &handTracking,
                            [](Data& d, bool v) { d.pitch_enable = v; }),
        getRow(144, "AI_OPTION_HANDTRACKING_GET_PITCH_ENABLED", [](const Data& d) { return d.pitch_enable; }),
        set_field_row<F32>(145, "AI_OPTION_HANDTRACKING_SET_SECONDS_FOR_RESET", &handTracking,
                           [](Data& d, float v) { d.outside_seconds_for_reset = v; }),
        getRow(146, "AI_OPTION_HANDTRACKING_GET_SECONDS_FOR_RESET",
               [](const Data& d) { return d.outside_seconds_for_reset; }),
        request_row(147, "AI_OPTION_HANDTRACKING_SET_PRESET_VIEW", kViewRecordSize,
                    [](std::string_view p, const OptionCommand::Log& log) {
                        const PresetData data = view_record_of(p);
                        log(data.print());
                        // Repaired against the device's ranges, its camera actions not set.
                        const Preset view(data, true);
                        // Only the view field changes; the limits and switches stay as stored.
                        handTracking()->update([&](Data& d) { d.view = view; }, true, false);
                        return SetResult();
                    }),
        getView,
        action_row(149, "AI_OPTION_HANDTRACKING_PRESET_VIEW_RESET", [] { handTracking()->reset_view(); }),
        action_row(150, "AI_OPTION_HANDTRACKING_PRESET_VIEW_TRIGGER",
                   [] {
                       // Moves to the stored view with the shared stored-view move, tolerance and
                       // timeout values.
                       handTracking()->trigger_view({}, {}, stored_view_move(), stored_view_tolerance(),
                                                    kStoredViewMoveTimeoutMs, true);
                   }),
        action_row(151, "AI_OPTION_HANDTRACKING_PAN_MIN_RESET", [] { handTracking()->reset_pan_min(); }),
        action_row(152, "AI_OPTION_HANDTRACKING_PAN_MAX_RESET", [] { handTracking()->reset_pan_max(); }),
        action_row(153, "AI_OPTION_HANDTRACKING_PITCH_MIN_RESET", [] { handTracking()->reset_pitch_min(); }),
        action_row(154, "AI_OPTION_HANDTRACKING_PITCH_MAX_RESET", [] { handTracking()->reset_pitch_max(); }),
        enableRow(),
    });
}
