/*
 * Holds the gimbal's pan and pitch limits, the pan inversion flag, one init view and a list of
 * preset views, and moves them between the settings protobuf, a packed binary form, a preset-list
 * form and JSON. Reads always work on a copy taken with get(). Every change goes through edit,
 * which holds edit_gate and the data lock while the change runs and persists with sync only when
 * the change reports one; parse_from_bytes takes the same gate itself. Views from outside are
 * repaired against the device before any lock is taken, because the repair reads device state.
 */
#include "Settings/GimbalOption.h"

#include <glog/logging.h>

#include <algorithm>
#include <mutex>

#include "Settings/OptionCodec.h"
#include "kelo_core/LogLimit.h"

namespace {

// Straight ahead, no zoom, no crop: the default init view and the one reset_init restores.
PresetData neutralViewData() {
    PresetData d;
    d.id = 0;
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

// Built once on first call, as a function-local static; default_val hands out a copy, so callers
// never touch this instance.
const AiGimbalOptionData& factory() {
    // The same in both orientations; the view is taken without repair.
    static const AiGimbalOptionData kFactory = [] {
        AiGimbalOptionData d;
        d.pan_limit_min = -180.0f;
        d.pan_limit_max = 180.0f;
        d.pitch_limit_min = -90.0f;
        d.pitch_limit_max = 90.0f;
        d.pan_control_inverted = false;
        d.init_view = Preset(neutralViewData(), false);
        return d;
    }();
    return kFactory;
}

// The one-byte count of a list: the first 255 views travel, never more.
int countOf(const std::vector<Preset>& views) {
    // With more than kMaxViews views in the list, only the first kMaxViews are written, and the
    // count byte equals the number of records that follow it.
    return std::min<int>(static_cast<int>(views.size()), AiGimbalOption::kMaxViews);
}

// The field order here must match parse_from_bytes and the layout in the header. For example, an
// init view named with 4 characters and two views with 2- and 6-character names give 17 + 42 + 1 +
// 40 + 44 = 144 bytes. serialize_size and serialize_as_bytes each encode their own get() copy, so
// their sizes agree only while no edit comes between the two calls.
std::string encode(const AiGimbalOptionData& d) {
    optioncodec::Writer w;
    w.f32(d.pan_limit_min);
    w.f32(d.pan_limit_max);
    w.f32(d.pitch_limit_min);
    w.f32(d.pitch_limit_max);
    w.flag(d.pan_control_inverted);
    w.preset(d.init_view.get());
    const int count = countOf(d.preset_views);
    w.u8(static_cast<uint8_t>(count));
    for (int i = 0; i < count; ++i) w.preset(d.preset_views[i].get());
    return w.bytes();
}

template <typename Views>
auto findById(Views& views, int id) {
    return std::find_if(views.begin(), views.end(), [id](const Preset& p) { return p.get().id == id; });
}

// `view` takes id, flag and the eight numbers of `from` and keeps its name.
void takeNumbers(Preset& view, const PresetData& from) {
    // The name is moved out before the whole-struct assignment overwrites it, then moved back;
    // assigning `from` directly would also replace the name.
    std::string name = std::move(view.get().name);
    view.get() = from;
    view.get().name = std::move(name);
}

}  // namespace

AiGimbalOption::AiGimbalOption(std::shared_ptr<USettingsPB> store)
    : Option(OptionType::Gimbal, option_type_name(OptionType::Gimbal), "fetch gimbal option for ",
             std::move(store)) {}

AiGimbalOption::stData AiGimbalOption::default_val(bool /*landscape*/) const {
    return factory();
}

// Orientation is ignored: both orientations read the same section. A missing section returns false
// at once; otherwise each present field is copied, and the result is false if anything was absent
// or views were dropped, while `out` keeps whatever was read.
bool AiGimbalOption::read_from(const USettings::AiSettings& settings, bool /*landscape*/, stData& out) const {
    // This option's presence lines carry no orientation suffix.
    if (!settings.has_gimbal_options()) {
        LOG(WARNING) << "settings.has_gimbal_options() failed.";
        return false;
    }
    const auto& pb = settings.gimbal_options();
    bool complete = true;
    auto take = presenceTaker(complete);
    take(pb.has_pan_limit_min(), "settings.gimbal_options().has_pan_limit_min() failed.",
         pb.pan_limit_min().value(), out.pan_limit_min);
    take(pb.has_pan_limit_max(), "settings.gimbal_options().has_pan_limit_max() failed.",
         pb.pan_limit_max().value(), out.pan_limit_max);
    take(pb.has_pitch_limit_min(), "settings.gimbal_options().has_pitch_limit_min() failed.",
         pb.pitch_limit_min().value(), out.pitch_limit_min);
    take(pb.has_pitch_limit_max(), "settings.gimbal_options().has_pitch_limit_max() failed.",
         pb.pitch_limit_max().value(), out.pitch_limit_max);
    take(pb.has_pan_control_inverted(), "settings.gimbal_options().has_pan_control_inverted() failed.",
         pb.pan_control_inverted().value(), out.pan_control_inverted);

    LOG(WARNING) << "Load gimbal option: init_view";
    if (pb.has_init_view()) {
        // Stored views are repaired against the device, camera actions kept.
        out.init_view = Preset(pb.init_view(), true);
    } else {
        LOG(WARNING) << "settings.gimbal_options().has_init_view() failed.";
        complete = false;
    }
    LOG(WARNING) << "Load gimbal option: init_view successfully.";

    // Cleared first so a read into a reused `out` does not append to views left over from a
    // previous read.
    out.preset_views.clear();
    for (const auto& stored : pb.preset_views()) {
        // A file from elsewhere may hold more views than the binary forms can count.
        if (static_cast<int>(out.preset_views.size()) == kMaxViews) {
            LOG(ERROR) << "gimbal option: more than " << kMaxViews
                       << " stored preset views, the rest dropped. "
                       << "stored=" << pb.preset_views_size();
            complete = false;
            break;
        }
        out.preset_views.emplace_back(stored, true);
    }
    return complete;
}

// Every field is overwritten. The list is cleared before being refilled, so removed views
// disappear and the stored order follows the cached list.
void AiGimbalOption::write_to(const stData& value, USettings::AiSettings& settings) const {
    auto* pb = settings.mutable_gimbal_options();
    pb->mutable_pan_limit_min()->set_value(value.pan_limit_min);
    pb->mutable_pan_limit_max()->set_value(value.pan_limit_max);
    pb->mutable_pitch_limit_min()->set_value(value.pitch_limit_min);
    pb->mutable_pitch_limit_max()->set_value(value.pitch_limit_max);
    pb->mutable_pan_control_inverted()->set_value(value.pan_control_inverted);
    value.init_view.sync_to_pb(*pb->mutable_init_view());
    pb->clear_preset_views();
    for (const auto& view : value.preset_views) view.sync_to_pb(*pb->add_preset_views());
}

// ---- binary and JSON forms ------------------------------------------------

int AiGimbalOption::serialize_size() const {
    // Measures by encoding the whole payload.
    return static_cast<int>(encode(get()).size());
}

int AiGimbalOption::serialize_as_bytes(uint8_t* out, int size) const {
    return optioncodec::copyOut(encode(get()), out, size);
}

Buffer::Ptr AiGimbalOption::serialize() const {
    return BufferRaw::make(encode(get()));
}

// Every field is read into locals, and the reader's overrun state is checked once at the end;
// nothing is stored unless the whole payload is sound. For example, a count byte of 3 followed by
// only two complete records fails r.ok() and returns 0.
int AiGimbalOption::parse_from_bytes(const uint8_t* in, int size) {
    optioncodec::Reader r(in, size);
    stData d;
    d.pan_limit_min = r.f32();
    d.pan_limit_max = r.f32();
    d.pitch_limit_min = r.f32();
    d.pitch_limit_max = r.f32();
    d.pan_control_inverted = r.flag();
    PresetData init;
    r.preset(init);
    const int count = r.u8();
    // Sized from one byte, so at most 255 records are ever attempted.
    std::vector<PresetData> views(static_cast<size_t>(count));
    for (auto& view : views) r.preset(view);
    if (!r.ok()) {
        LOG_LIMITED(ERROR) << "gimbal option refused: malformed binary form. size=" << size;
        return 0;
    }
    // The repairs read the device state: done before the lock is taken.
    d.init_view = Preset(init, true);
    for (const auto& view : views) d.preset_views.emplace_back(view, true);
    // The new value replaces the whole cached data, so views and camera actions held before are
    // gone. The gate is held across the store and the sync.
    const auto gate = edit_gate();
    data.set(d);
    sync();
    // Bytes consumed by the reader; this can be less than size when extra bytes follow the last
    // record.
    return r.used();
}

nlohmann::json AiGimbalOption::to_json() const {
    const stData d = get();
    nlohmann::json views = nlohmann::json::array();
    for (const auto& view : d.preset_views) views.push_back(view.to_json());
    return {
        {"pan_limit_min", static_cast<double>(d.pan_limit_min)},
        {"pan_limit_max", static_cast<double>(d.pan_limit_max)},
        {"pitch_limit_min", static_cast<double>(d.pitch_limit_min)},
        {"pitch_limit_max", static_cast<double>(d.pitch_limit_max)},
        {"pan_control_inverted", d.pan_control_inverted},
        {"init_view", d.init_view.to_json()},
        {"preset_views", views},
    };
}

// Uses the same kMaxViews cap and record writer as encode, without the limits and the init view.
Buffer::Ptr AiGimbalOption::serialize_all_presets() const {
    const stData d = get();
    optioncodec::Writer w;
    const int count = countOf(d.preset_views);
    w.u8(static_cast<uint8_t>(count));
    for (int i = 0; i < count; ++i) w.preset(d.preset_views[i].get());
    return BufferRaw::make(w.bytes());
}

std::vector<PresetData> AiGimbalOption::parse_all_presets(const uint8_t* in, int size) const {
    optioncodec::Reader r(in, size);
    // The count comes from the first byte; if the input is empty or too short, the reader reports
    // the failure and an empty list is returned.
    std::vector<PresetData> views(r.u8());
    for (auto& view : views) r.preset(view);
    if (!r.ok()) {
        LOG_LIMITED(ERROR) << "gimbal preset list refused: malformed. size=" << size;
        return {};
    }
    return views;
}

// ---- editing --------------------------------------------------------------

template <typename Edit>
bool AiGimbalOption::edit(Edit&& change) {
    // The gate is taken before the data lock. sync runs after the lock is released but while the
    // gate is still held.
    const auto gate = edit_gate();
    bool changed = false;
    {
        // One hold from read to store, so no other thread's change is lost.
        std::lock_guard<std::recursive_mutex> lock(data.lock);
        changed = change(data.value);
    }
    // A change that returns false persists nothing; for example, remove_preset with an unknown id
    // leaves both the cache and the store untouched.
    if (changed) sync();
    return changed;
}

PresetData AiGimbalOption::get_init() const {
    return get().init_view.get();
}

PresetActions AiGimbalOption::get_init_actions() const {
    return get().init_view.actions();
}

void AiGimbalOption::update_init(const PresetData& preset, bool keep_actions) {
    // The repair reads the device state: done before the lock is taken.
    const Preset repaired(preset, true);
    edit([&](stData& d) {
        if (keep_actions) {
            // Only the PresetData is replaced, so the existing actions stay. The else branch
            // replaces the whole Preset, whose actions come from the repaired copy.
            d.init_view.get() = repaired.get();
        } else {
            d.init_view = repaired;  // actions not set
        }
        return true;
    });
}

void AiGimbalOption::update_init_actions(const Buffer::Ptr& actions) {
    edit([&](stData& d) {
        // The change always reports true, so sync runs even when set_actions leaves the actions as
        // they were.
        d.init_view.set_actions(actions);
        return true;
    });
}

void AiGimbalOption::rename_init(const std::string& name) {
    // Checked before any lock; a refused name returns silently.
    if (!is_storable_view_name(name)) return;
    edit([&](stData& d) {
        d.init_view.get().name = name;
        return true;
    });
}

void AiGimbalOption::reset_init() {
    // Unlike the factory default, this neutral view is repaired against the device.
    const Preset repaired(neutralViewData(), true);
    edit([&](stData& d) {
        d.init_view = repaired;
        return true;
    });
}

void AiGimbalOption::trigger_init(const Preset::Callback& on_start, const Preset::DoneCallback& on_done,
                                  const PresetControlParam& param, const PresetAllowedError& tolerance,
                                  int timeout_ms, bool in_background) const {
    // A copy: the lock is not held during the move, and a change meanwhile
    // does not affect it.
    const Preset view = get().init_view;
    view.invoke(on_start, on_done, param, tolerance, timeout_ms, in_background);
}

bool AiGimbalOption::get_preset(int id, PresetData& out) const {
    // Works on a full copy; when ids repeat, only the first match is seen.
    const stData d = get();
    const auto it = findById(d.preset_views, id);
    if (it == d.preset_views.end()) return false;
    out = it->get();
    return true;
}

bool AiGimbalOption::get_preset_actions(int id, PresetActions& out) const {
    const stData d = get();
    const auto it = findById(d.preset_views, id);
    if (it == d.preset_views.end()) return false;
    out = it->actions();
    return true;
}

std::vector<PresetData> AiGimbalOption::get_all_presets() const {
    const stData d = get();
    std::vector<PresetData> out;
    out.reserve(d.preset_views.size());
    for (const auto& view : d.preset_views) out.push_back(view.get());
    return out;
}

bool AiGimbalOption::add_preset(const PresetData& preset) {
    // On an existing id, neither the cap nor the name check applies: with the list full, a known
    // id is still replaced in place and returns true, while a new id returns false.
    const Preset repaired(preset, true);
    return edit([&](stData& d) {
        const auto it = findById(d.preset_views, preset.id);
        if (it != d.preset_views.end()) {
            // The view keeps its place and its name.
            const std::string name = it->get().name;
            *it = repaired;
            it->get().name = name;
            return true;
        }
        if (static_cast<int>(d.preset_views.size()) >= kMaxViews) {
            LOG_LIMITED(ERROR) << "add preset refused: already " << kMaxViews
                               << " preset views. id=" << preset.id;
            return false;
        }
        // The name checked is the repaired copy's name.
        if (!is_storable_view_name(repaired.get().name)) return false;
        d.preset_views.push_back(repaired);
        return true;
    });
}

bool AiGimbalOption::update_preset(const PresetData& preset, bool keep_actions) {
    const Preset repaired(preset, true);
    return edit([&](stData& d) {
        const auto it = findById(d.preset_views, preset.id);
        if (it == d.preset_views.end()) return false;
        // The stored name is kept; the name in `preset` is ignored.
        takeNumbers(*it, repaired.get());
        // A preset made without repair starts with its actions not set.
        if (!keep_actions) *it = Preset(it->get(), false);
        return true;
    });
}

bool AiGimbalOption::update_actions(int id, const Buffer::Ptr& actions) {
    return edit([&](stData& d) {
        const auto it = findById(d.preset_views, id);
        if (it == d.preset_views.end()) return false;
        it->set_actions(actions);
        return true;
    });
}

bool AiGimbalOption::rename_preset(int id, const std::string& name) {
    if (!is_storable_view_name(name)) return false;
    return edit([&](stData& d) {
        const auto it = findById(d.preset_views, id);
        if (it == d.preset_views.end()) return false;
        it->get().name = name;
        return true;
    });
}

bool AiGimbalOption::remove_preset(int id) {
    return edit([&](stData& d) {
        const auto it = findById(d.preset_views, id);
        if (it == d.preset_views.end()) return false;
        // Only the first view with the id is erased; the rest keep their order.
        d.preset_views.erase(it);
        return true;
    });
}

bool AiGimbalOption::trigger(int id, const Preset::Callback& on_start, const Preset::DoneCallback& on_done,
                             const PresetControlParam& param, const PresetAllowedError& tolerance,
                             int timeout_ms, bool in_background) const {
    // The view is invoked on this local copy, so no lock is held during the move.
    const stData d = get();
    const auto it = findById(d.preset_views, id);
    if (it == d.preset_views.end()) return false;
    it->invoke(on_start, on_done, param, tolerance, timeout_ms, in_background);
    return true;
}
