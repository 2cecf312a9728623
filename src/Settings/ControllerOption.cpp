/*
 * Maps the tracking controller's settings between the cached AiControllerOptionData and the
 * controller_options message of AiSettings, supplies a factory default per orientation, renders
 * JSON, and edits the untracked views and region limit of one item at a time. read_from and
 * write_to are the hooks the Option base calls to load and persist. Every edit goes through edit,
 * which holds edit_gate and the data lock while a lambda changes one item, then calls sync only if
 * the lambda reports a change. Readers work on a copy from get(), so no lock is held while a view
 * is moved. Mode names and the auto-zoom reference scales, read once per orientation from the
 * parameter store, complete the file.
 */
#include "Settings/ControllerOption.h"

#include <glog/logging.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "kelo_core/LogLimit.h"
#include "kelo_util/FrameReader.h"
#include "kelo_util/ParamStore.h"

namespace {

// Straight ahead, no zoom, no crop: the default init view of every item.
PresetData controllerNeutralViewData() {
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

// Limits are symmetric around zero: a pan_limit of 100 gives a pan range of -100 to 100, and
// likewise for pitch.
AiControllerItemData defaultItem(float pan_limit, float pitch_limit) {
    AiControllerItemData item;
    item.auto_zoom_enable = false;
    item.auto_zoom_scale = 0;
    item.auto_zoom_speed = 10;
    item.offset_x = 0.0f;
    item.offset_y = 0.0f;
    item.y_trim_mode = 0;
    item.part_mode = 0;
    item.auto_selection = false;
    item.pan_limit_min = -pan_limit;
    item.pan_limit_max = pan_limit;
    item.pitch_limit_min = -pitch_limit;
    item.pitch_limit_max = pitch_limit;
    // Taken without repair, as the factory states it.
    item.init_view = Preset(controllerNeutralViewData(), false);
    return item;
}

// All three items share one pitch limit; only the human item has its own pan limit. For example,
// the portrait factory(60, 30, 45) gives the human item pan -60..60, the animal and got items pan
// -30..30, and every item pitch -45..45.
AiControllerOptionData factory(float human_pan, float other_pan, float pitch) {
    AiControllerOptionData d;
    d.enable = true;
    d.control_mode = 0;  // NORMAL
    d.speed_mode = 5;    // AUTO
    d.auto_shot = true;
    d.human_controller = defaultItem(human_pan, pitch);
    d.animal_controller = defaultItem(other_pan, pitch);
    d.got_controller = defaultItem(other_pan, pitch);
    return d;
}

// Made during static initialisation, before any option reads them.
const AiControllerOptionData kLandscapeFactory = factory(100.0f, 100.0f, 30.0f);
const AiControllerOptionData kPortraitFactory = factory(60.0f, 30.0f, 45.0f);

// There is no range check: 0 gives the human item, 1 the animal item, and any other value,
// negatives included, the got item. An out-of-range item number therefore silently reads or edits
// the got item.
AiControllerItemData& itemOf(AiControllerOptionData& d, int item) {
    if (item == 0) return d.human_controller;
    if (item == 1) return d.animal_controller;
    return d.got_controller;
}

// The non-const overload only selects and returns a reference, so casting away const here writes
// nothing to the object.
const AiControllerItemData& itemOf(const AiControllerOptionData& d, int item) {
    return itemOf(const_cast<AiControllerOptionData&>(d), item);
}

// Gives the first view with the id, or end() when none has it. The template lets const and
// non-const vectors each get their matching iterator type.
template <typename Views>
auto controllerFindById(Views& views, int id) {
    return std::find_if(views.begin(), views.end(), [id](const Preset& p) { return p.get().id == id; });
}

// Landscape is assumed when no frame reader exists.
bool currentLandscape() {
    const auto reader = singleton_FrameReader();
    return reader ? reader->is_landscape() : true;
}

// An unknown value is appended to the caller's prefix and closed with ")": nameOf(table, 9,
// "Unknown Speed Mode Type(") gives "Unknown Speed Mode Type(9)".
std::string nameOf(const std::map<int, std::string>& table, int value, const char* unknown) {
    const auto it = table.find(value);
    if (it != table.end()) return it->second;
    return std::string(unknown) + std::to_string(value) + ")";
}

// The item names of the presence lines, human, animal, got.
struct ItemText {
    const char* name;
    // The member pointer lets read_from and write_to handle all three items in one loop. The order
    // of kItems must match the order of stored[] in read_from and items[] in write_to.
    AiControllerItemData AiControllerOptionData::*member;
};
const ItemText kItems[] = {
    {"human_controller", &AiControllerOptionData::human_controller},
    {"animal_controller", &AiControllerOptionData::animal_controller},
    {"got_controller", &AiControllerOptionData::got_controller},
};

// Mode integers become names, floats are widened to double, and the region-limit fields, flat in
// the struct, are nested under "limit".
nlohmann::json itemJson(const AiControllerItemData& item) {
    nlohmann::json views = nlohmann::json::array();
    for (const auto& view : item.untracked_views) views.push_back(view.to_json());
    return {
        {"auto_zooming", item.auto_zoom_enable},
        {"auto_zoom_scale", GetScaleModeName(item.auto_zoom_scale)},
        {"auto_zoom_speed", item.auto_zoom_speed},
        {"offset_x", static_cast<double>(item.offset_x)},
        {"offset_y", static_cast<double>(item.offset_y)},
        {"y_trim_mode", GetYTrimModeName(item.y_trim_mode)},
        {"part_mode", GetPartModeName(item.part_mode)},
        {"limit",
         {
             {"auto_selection", item.auto_selection},
             {"pan_limit_min", static_cast<double>(item.pan_limit_min)},
             {"pan_limit_max", static_cast<double>(item.pan_limit_max)},
             {"pitch_limit_min", static_cast<double>(item.pitch_limit_min)},
             {"pitch_limit_max", static_cast<double>(item.pitch_limit_max)},
             {"init_view", item.init_view.to_json()},
         }},
        {"untracked_views", views},
    };
}

}  // namespace

AiControllerOption::AiControllerOption(std::shared_ptr<USettingsPB> store)
    : Option(OptionType::Controller, option_type_name(OptionType::Controller), "fetch controller option for ",
             std::move(store)) {}

// Returns a copy of the static factory, so callers cannot change the shared defaults.
AiControllerOption::stData AiControllerOption::default_val(bool landscape) const {
    return landscape ? kLandscapeFactory : kPortraitFactory;
}

// False only when the whole message is absent. A missing part is logged and makes the result
// false, but later parts are still read. Fields of a missing part are left as `out` already held
// them.
bool AiControllerOption::read_from(const USettings::AiSettings& settings, bool /*landscape*/,
                                   stData& out) const {
    // This option's presence lines carry no orientation suffix.
    if (!settings.has_controller_options()) {
        LOG(WARNING) << "settings.has_controller_options() failed.";
        return false;
    }
    const auto& pb = settings.controller_options();
    bool complete = true;
    // `enable` is written but deliberately never read back: the controller
    // starts switched on whatever was stored.
    auto take = presenceTaker(complete);
    take(pb.has_control_mode(), "settings.controller_options().has_control_mode() failed.",
         pb.control_mode().value(), out.control_mode);
    take(pb.has_speed_mode(), "settings.controller_options().has_speed_mode() failed.",
         pb.speed_mode().value(), out.speed_mode);
    take(pb.has_auto_shot(), "settings.controller_options().has_auto_shot() failed.", pb.auto_shot().value(),
         out.auto_shot);

    // A null entry marks an absent item, so the loop can log and skip each one separately.
    const USettings::AiControllerItem* stored[] = {
        pb.has_human_controller() ? &pb.human_controller() : nullptr,
        pb.has_animal_controller() ? &pb.animal_controller() : nullptr,
        pb.has_got_controller() ? &pb.got_controller() : nullptr,
    };
    for (int i = 0; i < 3; ++i) {
        const std::string prefix = std::string("settings.controller_options().");
        if (stored[i] == nullptr) {
            LOG(WARNING) << prefix << "has_" << kItems[i].name << "() failed.";
            complete = false;
            continue;
        }
        const auto& src = *stored[i];
        auto& dst = out.*(kItems[i].member);
        dst.auto_zoom_enable = src.auto_zoom_enable();
        dst.auto_zoom_scale = src.auto_zoom_scale();
        dst.auto_zoom_speed = src.auto_zoom_speed();
        dst.offset_x = src.offset_x();
        dst.offset_y = src.offset_y();
        dst.y_trim_mode = src.y_trim_mode();
        dst.part_mode = src.part_mode();
        // Without a limit message, the region-limit fields and init_view keep the values `out`
        // already held.
        if (src.has_limit()) {
            const auto& limit = src.limit();
            dst.auto_selection = limit.auto_selection();
            dst.pan_limit_min = limit.pan_limit_min();
            dst.pan_limit_max = limit.pan_limit_max();
            dst.pitch_limit_min = limit.pitch_limit_min();
            dst.pitch_limit_max = limit.pitch_limit_max();
            // An absent init view reads as the all-zero message and is repaired.
            dst.init_view = Preset(limit.init_view(), true);
        } else {
            LOG(WARNING) << prefix << kItems[i].name << "().has_limit() failed. use default.";
            complete = false;
        }
        // The stored list replaces the cached one rather than merging with it, and each view is
        // repaired as it is loaded.
        dst.untracked_views.clear();
        for (const auto& view : src.untracked_views()) dst.untracked_views.emplace_back(view, true);
    }
    return complete;
}

// Every field is written, `enable` and all three items included, and mutable_* creates any
// submessage that is absent.
void AiControllerOption::write_to(const stData& value, USettings::AiSettings& settings) const {
    auto* pb = settings.mutable_controller_options();
    pb->mutable_enable()->set_value(value.enable);
    pb->mutable_control_mode()->set_value(value.control_mode);
    pb->mutable_speed_mode()->set_value(value.speed_mode);
    pb->mutable_auto_shot()->set_value(value.auto_shot);
    USettings::AiControllerItem* items[] = {pb->mutable_human_controller(), pb->mutable_animal_controller(),
                                            pb->mutable_got_controller()};
    for (int i = 0; i < 3; ++i) {
        const auto& src = value.*(kItems[i].member);
        auto* dst = items[i];
        dst->set_auto_zoom_enable(src.auto_zoom_enable);
        dst->set_auto_zoom_scale(src.auto_zoom_scale);
        dst->set_auto_zoom_speed(src.auto_zoom_speed);
        dst->set_offset_x(src.offset_x);
        dst->set_offset_y(src.offset_y);
        dst->set_y_trim_mode(src.y_trim_mode);
        dst->set_part_mode(src.part_mode);
        auto* limit = dst->mutable_limit();
        limit->set_auto_selection(src.auto_selection);
        limit->set_pan_limit_min(src.pan_limit_min);
        limit->set_pan_limit_max(src.pan_limit_max);
        limit->set_pitch_limit_min(src.pitch_limit_min);
        limit->set_pitch_limit_max(src.pitch_limit_max);
        src.init_view.sync_to_pb(*limit->mutable_init_view());
        // Cleared first so that repeated writes leave the stored list equal to the cached one,
        // with no duplicates.
        dst->clear_untracked_views();
        for (const auto& view : src.untracked_views) view.sync_to_pb(*dst->add_untracked_views());
    }
}

// ---- forms ----------------------------------------------------------------

int AiControllerOption::serialize_size() const {
    LOG_LIMITED(ERROR) << "Don not support serialize.";
    return 0;
}

int AiControllerOption::serialize_as_bytes(uint8_t* /*out*/, int /*size*/) const {
    LOG_LIMITED(ERROR) << "Don not support serialize.";
    return 0;
}

// Nothing is parsed, so the cached data stays unchanged.
int AiControllerOption::parse_from_bytes(const uint8_t* /*in*/, int /*size*/) {
    LOG_LIMITED(ERROR) << "Don not support serialize.";
    return 0;
}

nlohmann::json AiControllerOption::to_json() const {
    // A copy, so the JSON is built without holding the lock.
    const stData d = get();
    return {
        {"enable", d.enable},
        {"control_mode", GetControlModeName(d.control_mode)},
        {"speed_mode", GetSpeedModeName(d.speed_mode)},
        {"auto_shot", d.auto_shot},
        {"human_controller", itemJson(d.human_controller)},
        {"animal_controller", itemJson(d.animal_controller)},
        {"got_controller", itemJson(d.got_controller)},
    };
}

// ---- editing --------------------------------------------------------------

template <typename Change>
bool AiControllerOption::edit(int item, Change&& change) {
    // No orientation switch between the change and its write.
    const auto gate = edit_gate();
    bool changed = false;
    {
        // One hold from read to store, so no other thread's change is lost.
        std::lock_guard<std::recursive_mutex> lock(data.lock);
        changed = change(itemOf(data.value, item));
    }
    // sync runs after the data lock is released but while the gate is still held. A refused edit
    // returns false and writes nothing.
    if (changed) sync();
    return changed;
}

// At the limit, a new id is refused, but an existing id is still updated because the count test
// applies only to appending.
bool AiControllerOption::add_untracked_preset(const PresetData& preset, int item) {
    // The repair reads the device state: done before the lock is taken.
    const Preset repaired(preset, true);
    return edit(item, [&](stControllerParam& it) {
        const auto found = controllerFindById(it.untracked_views, preset.id);
        if (found == it.untracked_views.end()) {
            if (static_cast<int>(it.untracked_views.size()) >= kMaxStoredViews) {
                LOG_LIMITED(ERROR) << "add untracked view refused: already " << it.untracked_views.size()
                                   << " views. id=" << preset.id;
                return false;
            }
            // The name test runs on the repaired view, and only when appending; an update keeps
            // the stored name, so it needs no test.
            if (!is_storable_view_name(repaired.get().name)) return false;
            it.untracked_views.push_back(repaired);
            return true;
        }
        // The view keeps its place and its name.
        const std::string name = found->get().name;
        *found = repaired;
        // The stored name is put back after the overwrite, so adding over an existing id never
        // renames the view.
        found->get().name = name;
        return true;
    });
}

// Same as the update path of add_untracked_preset, but it never appends: an unknown id returns
// false.
bool AiControllerOption::update_untracked_preset(const PresetData& preset, int item) {
    const Preset repaired(preset, true);
    return edit(item, [&](stControllerParam& it) {
        const auto found = controllerFindById(it.untracked_views, preset.id);
        if (found == it.untracked_views.end()) return false;
        const std::string name = found->get().name;
        *found = repaired;
        found->get().name = name;
        return true;
    });
}

// Only the first view with the id is erased; any later duplicates stay.
bool AiControllerOption::remove_untracked_preset(int id, int item) {
    return edit(item, [&](stControllerParam& it) {
        const auto found = controllerFindById(it.untracked_views, id);
        if (found == it.untracked_views.end()) return false;
        it.untracked_views.erase(found);
        return true;
    });
}

bool AiControllerOption::rename_untracked_preset(int id, const std::string& name, int item) {
    // The name is tested before the lock is taken, so an invalid name returns false with nothing
    // changed and nothing synced.
    if (!is_storable_view_name(name)) return false;
    return edit(item, [&](stControllerParam& it) {
        const auto found = controllerFindById(it.untracked_views, id);
        if (found == it.untracked_views.end()) return false;
        found->get().name = name;
        return true;
    });
}

// `out` is left untouched when no view has the id.
bool AiControllerOption::get_untracked_preset(int id, PresetData& out, int item) const {
    const stData d = get();
    const auto& views = itemOf(d, item).untracked_views;
    const auto found = controllerFindById(views, id);
    if (found == views.end()) return false;
    out = found->get();
    return true;
}

bool AiControllerOption::get_name_of_untracked_view(int id, std::string& name, int item) const {
    PresetData view;
    if (!get_untracked_preset(id, view, item)) return false;
    name = view.name;
    return true;
}

std::vector<PresetData> AiControllerOption::get_all_presets_of_untracked_views(int item) const {
    const stData d = get();
    std::vector<PresetData> out;
    // Copied in stored order, so the result lists views in the order they were added.
    for (const auto& view : itemOf(d, item).untracked_views) out.push_back(view.get());
    return out;
}

bool AiControllerOption::trigger_untracked_view(int id, const Preset::Callback& on_start,
                                                const Preset::DoneCallback& on_done,
                                                const PresetControlParam& param,
                                                const PresetAllowedError& tolerance, int timeout_ms, int item,
                                                bool in_background) const {
    // A copy: the lock is not held during the move.
    const stData d = get();
    const auto& views = itemOf(d, item).untracked_views;
    const auto found = controllerFindById(views, id);
    if (found == views.end()) return false;
    // The copy's view is invoked, so later edits to the cached list do not affect a move already
    // under way.
    found->invoke(on_start, on_done, param, tolerance, timeout_ms, in_background);
    return true;
}

// Always persists, because the lambda reports a change even when the new view equals the old one.
void AiControllerOption::update_region_limit_preset(const PresetData& preset, int item) {
    const Preset repaired(preset, true);
    edit(item, [&](stControllerParam& it) {
        it.init_view = repaired;
        return true;
    });
}

// The resets take the human item's default on purpose, whichever item is
// reset: the behaviour that users' stored settings already reflect.
template <typename T>
void AiControllerOption::reset_from_default(int item, T stControllerParam::*field) {
    // The value is read before edit takes the lock, from the default of the current orientation.
    // Example: in portrait, resetting the animal item's pan minimum gives the human default of
    // -60, not the animal default of -30.
    const T value = default_val(currentLandscape()).human_controller.*field;
    edit(item, [&](stControllerParam& it) {
        it.*field = value;
        return true;
    });
}

void AiControllerOption::reset_region_limit_view(int item) {
    reset_from_default(item, &stControllerParam::init_view);
}
void AiControllerOption::reset_region_limit_pan_min(int item) {
    reset_from_default(item, &stControllerParam::pan_limit_min);
}
void AiControllerOption::reset_region_limit_pan_max(int item) {
    reset_from_default(item, &stControllerParam::pan_limit_max);
}
void AiControllerOption::reset_region_limit_pitch_min(int item) {
    reset_from_default(item, &stControllerParam::pitch_limit_min);
}
void AiControllerOption::reset_region_limit_pitch_max(int item) {
    reset_from_default(item, &stControllerParam::pitch_limit_max);
}
void AiControllerOption::reset_region_limit_auto_selection(int item) {
    reset_from_default(item, &stControllerParam::auto_selection);
}

// Always syncs, even when the value is unchanged.
void AiControllerOption::set_region_limit_auto_selection(bool value, int item) {
    edit(item, [&](stControllerParam& it) {
        it.auto_selection = value;
        return true;
    });
}

void AiControllerOption::trigger_region_limit_preset(const Preset::Callback& on_start,
                                                     const Preset::DoneCallback& on_done,
                                                     const PresetControlParam& param,
                                                     const PresetAllowedError& tolerance, int timeout_ms,
                                                     int item, bool in_background) const {
    const stData d = get();
    // Needs no lookup because every item holds an init_view.
    itemOf(d, item).init_view.invoke(on_start, on_done, param, tolerance, timeout_ms, in_background);
}

// ---- mode names -----------------------------------------------------------

std::string GetControlModeName(int mode) {
    // The function-local static map is built once, on first call.
    static const std::map<int, std::string> kNames = {
        {0, "CONTROLLER_CTRL_MODE_NORMAL"},
        {1, "CONTROLLER_CTRL_MODE_REGION"},
    };
    return nameOf(kNames, mode, "Unknown Ctrl Mode Type(");
}

std::string GetSpeedModeName(int mode) {
    static const std::map<int, std::string> kNames = {
        {0, "CONTROLLER_SPEED_MODE_LAZY"},     {1, "CONTROLLER_SPEED_MODE_SLOW"},
        {2, "CONTROLLER_SPEED_MODE_NORMAL"},   {3, "CONTROLLER_SPEED_MODE_FAST"},
        {4, "CONTROLLER_SPEED_MODE_VERYFAST"}, {5, "CONTROLLER_SPEED_MODE_AUTO"},
    };
    return nameOf(kNames, mode, "Unknown Speed Mode Type(");
}

std::string GetScaleModeName(int mode) {
    static const std::map<int, std::string> kNames = {
        {0, "AUTO_ZOOM_SCALE_LS"},  {1, "AUTO_ZOOM_SCALE_MLS"}, {2, "AUTO_ZOOM_SCALE_MS"},
        {3, "AUTO_ZOOM_SCALE_MCU"}, {4, "AUTO_ZOOM_SCALE_CU"},  {5, "AUTO_ZOOM_SCALE_BCU"},
    };
    return nameOf(kNames, mode, "Unknown Scale Mode Type(");
}

std::string GetYTrimModeName(int mode) {
    static const std::map<int, std::string> kNames = {
        {0, "CONTROLLER_Y_TRIM_MODE_NORMAL"},
        {1, "CONTROLLER_Y_TRIM_MODE_HEADROOM"},
        {2, "CONTROLLER_Y_TRIM_MODE_MOTION"},
    };
    return nameOf(kNames, mode, "Unknown Y Trim Mode Type(");
}

std::string GetPartModeName(int mode) {
    static const std::map<int, std::string> kNames = {
        {0, "CONTROLLER_PART_MODE_NORMAL"},
        {1, "CONTROLLER_PART_MODE_HEAD_REMOVAL"},
        {2, "CONTROLLER_PART_MODE_LOWER_BODY"},
    };
    return nameOf(kNames, mode, "Unknown Part Mode Type(");
}

// ---- automatic-zoom reference scales --------------------------------------

namespace {

using ScaleTable = std::map<int, float>;

// Gives 0 when the orientation has no parameter store; 0.0 is also passed to fetch_single as its
// second argument.
float readScale(bool landscape, const char* key) {
    const auto store = singleton_ParamStore(landscape);
    return store ? static_cast<float>(store->fetch_single(key, 0.0)) : 0.0f;
}

// The index into kKeys is the scale mode, in the same order as GetScaleModeName: 0 LS through 5
// BCU.
ScaleTable readScales(bool landscape) {
    const char* const kKeys[] = {"AutoZooming_Scale_LS",  "AutoZooming_Scale_MLS", "AutoZooming_Scale_MS",
                                 "AutoZooming_Scale_MCU", "AutoZooming_Scale_CU",  "AutoZooming_Scale_BCU"};
    ScaleTable table;
    for (int mode = 0; mode < 6; ++mode) table[mode] = readScale(landscape, kKeys[mode]);
    return table;
}

}  // namespace

// Both tables are read on the first call, whatever the orientation, and later changes to the store
// are never seen. table.at(0) cannot throw because readScales fills modes 0 to 5.
float GetScaleFactor4AzHuman(int scale_mode) {
    static const ScaleTable kLandscape = readScales(true);
    static const ScaleTable kPortrait = readScales(false);
    const ScaleTable& table = currentLandscape() ? kLandscape : kPortrait;
    const auto it = table.find(scale_mode);
    if (it != table.end()) return it->second;
    LOG_LIMITED(ERROR) << "Unknown scale mode: " << scale_mode;
    return table.at(0);
}

// Each orientation's value is read on its first use and kept; the
// function-local statics make that safe against concurrent first use.
float GetScaleFactor4AzAnimal(int /*scale_mode*/) {
    // The mode is ignored; the animal scale has a single default per orientation.
    constexpr const char* kKey = "AutoZoomingAnimal_Scale_Default";
    if (currentLandscape()) {
        static const float kLandscape = readScale(true, kKey);
        return kLandscape;
    }
    static const float kPortrait = readScale(false, kKey);
    return kPortrait;
}

float GetScaleFactor4AzGot(int /*scale_mode*/) {
    constexpr const char* kKey = "AutoZoomingGOT_Scale_Default";
    if (currentLandscape()) {
        static const float kLandscape = readScale(true, kKey);
        return kLandscape;
    }
    static const float kPortrait = readScale(false, kKey);
    return kPortrait;
}
