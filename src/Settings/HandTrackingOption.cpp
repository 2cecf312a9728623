/*
 * Holds the hand tracking settings, which are pan and pitch limits, hand choice, speed, axis
 * enables, a reset timeout and one view, and moves them between the settings protobuf, a packed
 * binary form and JSON. Defaults depend on orientation, and read_from tags its logs with the
 * orientation. Reads work on get() copies. parse_from_bytes and the reset helpers take edit_gate,
 * change the cached data and then persist with sync.
 */
#include "Settings/HandTrackingOption.h"

#include <glog/logging.h>

#include <mutex>

#include "Settings/OptionCodec.h"
#include "kelo_core/LogLimit.h"

namespace {

// The same view in both orientations: straight ahead, no zoom, no crop.
PresetData handViewData() {
    PresetData d;
    d.id = -1;
    d.gimbal_degree_as_euler = false;
    d.pan = 0.0f;
    d.pitch = 0.0f;
    d.roll = 0.0f;
    d.ratio = 1.0f;
    d.cx = 0.5f;
    d.cy = 0.5f;
    d.alpha = 1.0f;
    d.base_pitch = 0.0f;
    return d;
}

// Both instances are built once, on first call. For example, landscape gives pan ±45 and pitch
// ±30, while portrait gives pan ±30 and pitch ±45.
const AiHandTrackingOptionData& trackingFactory(bool landscape) {
    // Portrait exchanges the landscape pan and pitch ranges. The view is
    // taken as it is, without repair against the device.
    static const auto make = [](float pan, float pitch) {
        AiHandTrackingOptionData d;
        d.pan_limit_min = -pan;
        d.pan_limit_max = pan;
        d.pitch_limit_min = -pitch;
        d.pitch_limit_max = pitch;
        d.left_hand = false;
        d.tracking_speed = 5;
        d.pan_enable = true;
        d.pitch_enable = true;
        d.outside_seconds_for_reset = 3.0f;
        d.view = Preset(handViewData(), false);
        return d;
    };
    static const AiHandTrackingOptionData kLandscape = make(45.0f, 30.0f);
    static const AiHandTrackingOptionData kPortrait = make(30.0f, 45.0f);
    return landscape ? kLandscape : kPortrait;
}

// Writes exactly kFixedSize (27) bytes before the view record; serialize_size depends on this, and
// parse_from_bytes reads the fields in the same order.
std::string encode(const AiHandTrackingOptionData& d) {
    optioncodec::Writer w;
    w.f32(d.pan_limit_min);
    w.f32(d.pan_limit_max);
    w.f32(d.pitch_limit_min);
    w.f32(d.pitch_limit_max);
    w.flag(d.left_hand);
    w.i32(d.tracking_speed);
    w.flag(d.pan_enable);
    w.flag(d.pitch_enable);
    w.f32(d.outside_seconds_for_reset);
    w.preset(d.view.get());
    return w.bytes();
}

}  // namespace

AiHandTrackingOption::AiHandTrackingOption(std::shared_ptr<USettingsPB> store)
    : Option(OptionType::HandTracking, option_type_name(OptionType::HandTracking),
             "fetch hand tracking option for ", std::move(store)) {}

AiHandTrackingOption::stData AiHandTrackingOption::default_val(bool landscape) const {
    return trackingFactory(landscape);
}

bool AiHandTrackingOption::read_from(const USettings::AiSettings& settings, bool landscape,
                                     stData& out) const {
    // Appended to every missing-field log, so a log line shows which orientation was being read.
    const std::string suffix = landscape_suffix(landscape);
    if (!settings.has_hand_tracking_options()) {
        LOG(WARNING) << "settings.has_hand_tracking_options() failed." << suffix;
        return false;
    }
    const auto& pb = settings.hand_tracking_options();
    bool complete = true;
    auto take = presenceTaker(complete, suffix);
    take(pb.has_pan_limit_min(), "settings.hand_tracking_options().has_pan_limit_min() failed.",
         pb.pan_limit_min().value(), out.pan_limit_min);
    take(pb.has_pan_limit_max(), "settings.hand_tracking_options().has_pan_limit_max() failed.",
         pb.pan_limit_max().value(), out.pan_limit_max);
    take(pb.has_pitch_limit_min(), "settings.hand_tracking_options().has_pitch_limit_min() failed.",
         pb.pitch_limit_min().value(), out.pitch_limit_min);
    take(pb.has_pitch_limit_max(), "settings.hand_tracking_options().has_pitch_limit_max() failed.",
         pb.pitch_limit_max().value(), out.pitch_limit_max);
    take(pb.has_left_hand(), "settings.hand_tracking_options().has_left_hand() failed.",
         pb.left_hand().value(), out.left_hand);
    take(pb.has_tracking_speed(), "settings.hand_tracking_options().has_tracking_speed() failed.",
         pb.tracking_speed().value(), out.tracking_speed);
    take(pb.has_pan_enable(), "settings.hand_tracking_options().has_pan_enable() failed.",
         pb.pan_enable().value(), out.pan_enable);
    take(pb.has_pitch_enable(), "settings.hand_tracking_options().has_pitch_enable() failed.",
         pb.pitch_enable().value(), out.pitch_enable);
    take(pb.has_outside_seconds_for_reset(),
         "settings.hand_tracking_options().has_outside_seconds_for_reset() failed.",
         pb.outside_seconds_for_reset().value(), out.outside_seconds_for_reset);
    // Unlike the gimbal's views, this view is loaded as stored, without being rebuilt through the
    // repairing constructor.
    if (pb.has_view()) {
        // Taken as stored, camera actions included, without repair.
        Preset view;
        view.load_from_pb(pb.view());
        out.view = view;
    } else {
        LOG(WARNING) << "settings.hand_tracking_options().has_view() failed." << suffix;
        complete = false;
    }
    return complete;
}

void AiHandTrackingOption::write_to(const stData& value, USettings::AiSettings& settings) const {
    auto* pb = settings.mutable_hand_tracking_options();
    pb->mutable_pan_limit_min()->set_value(value.pan_limit_min);
    pb->mutable_pan_limit_max()->set_value(value.pan_limit_max);
    pb->mutable_pitch_limit_min()->set_value(value.pitch_limit_min);
    pb->mutable_pitch_limit_max()->set_value(value.pitch_limit_max);
    pb->mutable_left_hand()->set_value(value.left_hand);
    pb->mutable_tracking_speed()->set_value(value.tracking_speed);
    pb->mutable_pan_enable()->set_value(value.pan_enable);
    pb->mutable_pitch_enable()->set_value(value.pitch_enable);
    pb->mutable_outside_seconds_for_reset()->set_value(value.outside_seconds_for_reset);
    value.view.sync_to_pb(*pb->mutable_view());
}

int AiHandTrackingOption::serialize_size() const {
    // Computed from the fixed part plus the record size, without encoding. For example, a view
    // whose name has 5 characters gives 27 + 43 = 70.
    return kFixedSize + get().view.get().serialize_size();
}

int AiHandTrackingOption::serialize_as_bytes(uint8_t* out, int size) const {
    return optioncodec::copyOut(encode(get()), out, size);
}

Buffer::Ptr AiHandTrackingOption::serialize() const {
    return BufferRaw::make(encode(get()));
}

// All fields are read before r.ok() is checked, so a truncated payload returns 0 and leaves the
// cached data and the store unchanged.
int AiHandTrackingOption::parse_from_bytes(const uint8_t* in, int size) {
    optioncodec::Reader r(in, size);
    stData d;
    d.pan_limit_min = r.f32();
    d.pan_limit_max = r.f32();
    d.pitch_limit_min = r.f32();
    d.pitch_limit_max = r.f32();
    d.left_hand = r.flag();
    // Taken as read, with no range check.
    d.tracking_speed = r.i32();
    d.pan_enable = r.flag();
    d.pitch_enable = r.flag();
    d.outside_seconds_for_reset = r.f32();
    PresetData view;
    r.preset(view);
    if (!r.ok()) {
        LOG_LIMITED(ERROR) << "hand tracking option refused: malformed binary form. size=" << size;
        return 0;
    }
    // The repair reads the device state: done before the lock is taken.
    d.view = Preset(view, true);
    // Replaces the whole cached value under the gate, then persists it.
    const auto gate = edit_gate();
    data.set(d);
    sync();
    return r.used();
}

nlohmann::json AiHandTrackingOption::to_json() const {
    const stData d = get();
    return {
        {"pan_limit_min", static_cast<double>(d.pan_limit_min)},
        {"pan_limit_max", static_cast<double>(d.pan_limit_max)},
        {"pitch_limit_min", static_cast<double>(d.pitch_limit_min)},
        {"pitch_limit_max", static_cast<double>(d.pitch_limit_max)},
        {"left_hand", d.left_hand},
        {"tracking_speed", d.tracking_speed},
        {"pan_enable", d.pan_enable},
        {"pitch_enable", d.pitch_enable},
        {"outside_seconds_for_reset", static_cast<double>(d.outside_seconds_for_reset)},
        {"view", d.view.to_json()},
    };
}

// The factory copy is made before the gate is taken. The const reference keeps the returned
// temporary alive for the whole function.
template <typename Field>
void AiHandTrackingOption::reset_field(Field stData::*field) {
    // The landscape factory value in either orientation, as the reset
    // commands have always stored it.
    const stData& factoryValue = default_val(true);
    const auto gate = edit_gate();
    {
        // One hold from read to store: a change of another field meanwhile
        // is not undone.
        std::lock_guard<std::recursive_mutex> lock(data.lock);
        // Only this one field changes. For example, reset_pan_min in portrait stores -45, the
        // landscape value, not portrait's -30.
        data.value.*field = factoryValue.*field;
    }
    // Always persists, even when the field already held the factory value.
    sync();
}

void AiHandTrackingOption::reset_pan_min() {
    reset_field(&stData::pan_limit_min);
}

void AiHandTrackingOption::reset_pan_max() {
    reset_field(&stData::pan_limit_max);
}

void AiHandTrackingOption::reset_pitch_min() {
    reset_field(&stData::pitch_limit_min);
}

void AiHandTrackingOption::reset_pitch_max() {
    reset_field(&stData::pitch_limit_max);
}

void AiHandTrackingOption::reset_view() {
    reset_field(&stData::view);
}

void AiHandTrackingOption::trigger_view(const Preset::Callback& on_start, const Preset::DoneCallback& on_done,
                                        const PresetControlParam& param, const PresetAllowedError& tolerance,
                                        int timeout_ms, bool in_background) const {
    // Copied so that a concurrent change cannot alter the view during the move.
    const Preset view = get().view;
    view.invoke(on_start, on_done, param, tolerance, timeout_ms, in_background);
}
