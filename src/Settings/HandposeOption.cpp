/*
 * Holds the hand-pose option: its factory values for each orientation, its load from and store
 * into the handpose_options sub-message, its packed binary form, its JSON export and lookups in
 * its type-to-action map. The Option base drives load, set and sync, and calls default_val,
 * read_from and write_to here. serialize, serialize_size and serialize_as_bytes each encode a
 * fresh copy taken from get(). parse_from_bytes decodes a whole payload before touching the cache,
 * then stores it under the edit gate and syncs the current orientation. Types and actions travel
 * as plain int32, so values outside the enums pass through the map and the binary form and show as
 * "Unknown ..." names only in JSON.
 */
#include "Settings/HandposeOption.h"

#include <glog/logging.h>

#include <algorithm>
#include <string>
#include <unordered_map>

#include "Settings/OptionCodec.h"
#include "kelo_core/LogLimit.h"

namespace {

// Turns an enum into the int32 key or value that the map and the name tables use.
int32_t v(HandposeType t) {
    return static_cast<int32_t>(t);
}
int32_t v(HandposeAction a) {
    return static_cast<int32_t>(a);
}

// Returns a reference to one of two objects built once, on the first call. default_val copies it
// out by value. Both enable every gesture feature except recording, use a zoom ratio of 2, and map
// all five types, so their map has as many entries as read_from requires.
const AiHandposeOptionData& handposeFactory(bool landscape) {
    // The orientations differ only in what the OK pose does.
    static const auto make = [](HandposeAction ok) {
        AiHandposeOptionData d;
        d.enable = true;
        d.enable_target_selection = true;
        d.enable_zoom = true;
        d.enable_record = false;
        d.enable_dynamic_zoom = true;
        d.dynamic_zoom_dir = false;
        d.handpose_zoom_ratio = 2.0f;
        d.action_map = {
            {v(HandposeType::OK), v(ok)},
            {v(HandposeType::SCISSOR), v(HandposeAction::NONE)},
            {v(HandposeType::PALM), v(HandposeAction::TARGET_SEL)},
            {v(HandposeType::L_MIRROR), v(HandposeAction::ZOOMING)},
            {v(HandposeType::IOU), v(HandposeAction::NONE)},
        };
        return d;
    };
    // The two orientations differ in one mapping: landscape maps OK to RECORD, while portrait maps
    // it to NONE.
    static const AiHandposeOptionData kLandscape = make(HandposeAction::RECORD);
    static const AiHandposeOptionData kPortrait = make(HandposeAction::NONE);
    return landscape ? kLandscape : kPortrait;
}

// Lays out the form documented in the header: six flag bytes, the ratio, a count byte, then the
// entries in ascending type order, which is how std::map iterates. Example: the factory data
// encodes to 11 + 5 × 8 = 51 bytes.
std::string encode(const AiHandposeOptionData& d) {
    optioncodec::Writer w;
    for (bool flag : {d.enable, d.enable_target_selection, d.enable_zoom, d.enable_record,
                      d.enable_dynamic_zoom, d.dynamic_zoom_dir})
        w.flag(flag);
    w.f32(d.handpose_zoom_ratio);
    // The count is one byte: never more entries than it says.
    const int count = std::min<int>(static_cast<int>(d.action_map.size()), AiHandposeOption::kMaxEntries);
    w.u8(static_cast<uint8_t>(count));
    int written = 0;
    for (const auto& [type, action] : d.action_map) {
        // The test is made before the increment, so exactly `count` entries are written. With 300
        // entries, the loop stops at the 256th, leaving 255 entries to match the count byte.
        if (written++ == count) break;
        w.i32(type);
        w.i32(action);
    }
    return w.bytes();
}

}  // namespace

// The table is built once. An unmapped value such as 9 gives "Unknown Handpose Type(9)".
std::string handpose_type_name(int type) {
    // Read-only after its thread-safe first use.
    static const std::unordered_map<int, std::string> kNames = {
        {v(HandposeType::OK), "HANDPOSE_TYPE_OK"},     {v(HandposeType::SCISSOR), "HANDPOSE_TYPE_SCISSOR"},
        {v(HandposeType::PALM), "HANDPOSE_TYPE_PALM"}, {v(HandposeType::L_MIRROR), "HANDPOSE_TYPE_L_MIRROR"},
        {v(HandposeType::IOU), "HANDPOSE_TYPE_IOU"},
    };
    const auto it = kNames.find(type);
    return it != kNames.end() ? it->second : "Unknown Handpose Type(" + std::to_string(type) + ")";
}

std::string handpose_action_name(int action) {
    static const std::unordered_map<int, std::string> kNames = {
        {v(HandposeAction::NONE), "HANDPOSE_ACTION_NONE"},
        {v(HandposeAction::TARGET_SEL), "HANDPOSE_ACTION_TARGET_SEL"},
        {v(HandposeAction::ZOOMING), "HANDPOSE_ACTION_ZOOMING"},
        {v(HandposeAction::RECORD), "HANDPOSE_ACTION_RECORD"},
    };
    const auto it = kNames.find(action);
    return it != kNames.end() ? it->second : "Unknown Action Type(" + std::to_string(action) + ")";
}

// The store defaults to null, so Option looks up the process-wide one only when it is first
// needed.
AiHandposeOption::AiHandposeOption(std::shared_ptr<USettingsPB> store)
    : Option(OptionType::Handpose, option_type_name(OptionType::Handpose), "fetch handpose option for ",
             std::move(store)) {}

AiHandposeOption::stData AiHandposeOption::default_val(bool landscape) const {
    return handposeFactory(landscape);
}

// `out` arrives holding default_val's data. Each missing field therefore keeps its default while
// `complete` turns false, and that makes load() write the completed message back.
bool AiHandposeOption::read_from(const USettings::AiSettings& settings, bool /*landscape*/,
                                 stData& out) const {
    // This option's presence lines carry no orientation suffix.
    if (!settings.has_handpose_options()) {
        LOG(WARNING) << "settings.has_handpose_options() failed.";
        return false;
    }
    const auto& pb = settings.handpose_options();
    bool complete = true;
    auto take = presenceTaker(complete);
    take(pb.has_enable(), "settings.handpose_options().has_enable() failed.", pb.enable().value(),
         out.enable);
    take(pb.has_enable_target_selection(),
         "settings.handpose_options().has_enable_target_selection() failed.",
         pb.enable_target_selection().value(), out.enable_target_selection);
    take(pb.has_enable_zoom(), "settings.handpose_options().has_enable_zoom() failed.",
         pb.enable_zoom().value(), out.enable_zoom);
    take(pb.has_enable_record(), "settings.handpose_options().has_enable_record() failed.",
         pb.enable_record().value(), out.enable_record);
    // These two lines have always lacked the "has_" of the others.
    take(pb.has_enable_dynamic_zoom(), "settings.handpose_options().enable_dynamic_zoom() failed.",
         pb.enable_dynamic_zoom().value(), out.enable_dynamic_zoom);
    take(pb.has_dynamic_zoom_dir(), "settings.handpose_options().dynamic_zoom_dir() failed.",
         pb.dynamic_zoom_dir().value(), out.dynamic_zoom_dir);
    take(pb.has_handpose_zoom_ratio(), "settings.handpose_options().has_handpose_zoom_ratio() failed.",
         pb.handpose_zoom_ratio().value(), out.handpose_zoom_ratio);
    // Only a map with every type is taken; anything else is replaced whole.
    if (pb.action_map_size() == kStoredEntries) {
        out.action_map.clear();
        for (const auto& [type, action] : pb.action_map()) out.action_map[type] = action;
    } else {
        LOG(WARNING) << "settings.handpose_options().action_map_size() > 0 failed.";
        complete = false;
    }
    return complete;
}

// Rebuilds the stored map from scratch, so a type that is absent from `value` does not survive in
// the store.
void AiHandposeOption::write_to(const stData& value, USettings::AiSettings& settings) const {
    auto* pb = settings.mutable_handpose_options();
    pb->mutable_enable()->set_value(value.enable);
    pb->mutable_enable_target_selection()->set_value(value.enable_target_selection);
    pb->mutable_enable_zoom()->set_value(value.enable_zoom);
    pb->mutable_enable_record()->set_value(value.enable_record);
    pb->mutable_enable_dynamic_zoom()->set_value(value.enable_dynamic_zoom);
    pb->mutable_dynamic_zoom_dir()->set_value(value.dynamic_zoom_dir);
    pb->mutable_handpose_zoom_ratio()->set_value(value.handpose_zoom_ratio);
    auto* map = pb->mutable_action_map();
    map->clear();
    for (const auto& [type, action] : value.action_map) (*map)[type] = action;
}

// Encodes the whole form just to measure it. The length follows the map size as 11 + 8k.
int AiHandposeOption::serialize_size() const {
    return static_cast<int>(encode(get()).size());
}

// Encodes its own new copy. If the data grew after serialize_size was taken, the room is too small
// and copyOut's CHECK stops the process.
int AiHandposeOption::serialize_as_bytes(uint8_t* out, int size) const {
    return optioncodec::copyOut(encode(get()), out, size);
}

// Sizes and writes from one encoded string, so the length and the bytes always agree, unlike the
// base version, which makes two calls.
Buffer::Ptr AiHandposeOption::serialize() const {
    return BufferRaw::make(encode(get()));
}

// Decodes into a local stData first. The cache is replaced only once the reader reports that every
// field it read was present.
int AiHandposeOption::parse_from_bytes(const uint8_t* in, int size) {
    optioncodec::Reader r(in, size);
    stData d;
    d.enable = r.flag();
    d.enable_target_selection = r.flag();
    d.enable_zoom = r.flag();
    d.enable_record = r.flag();
    d.enable_dynamic_zoom = r.flag();
    d.dynamic_zoom_dir = r.flag();
    d.handpose_zoom_ratio = r.f32();
    const int count = r.u8();
    // r.ok() ends the loop once a read has failed. Example: a count of 3 with only 20 bytes of
    // entries fails on the third entry, and the payload is refused.
    for (int i = 0; i < count && r.ok(); ++i) {
        const int32_t type = r.i32();
        const int32_t action = r.i32();
        d.action_map[type] = action;  // a repeated type keeps its last action
    }
    // Bytes past 11 + 8k are not an error. They are simply not counted in the returned length.
    if (!r.ok()) {
        LOG_LIMITED(ERROR) << "handpose option refused: malformed binary form. size=" << size;
        return 0;
    }
    // The edit gate is taken before the cache changes and is held through sync, as the Option base
    // does, so concurrent changes apply one after another.
    const auto gate = edit_gate();
    data.set(d);
    sync();
    return r.used();
}

// Walks a copy of the map in ascending type order, so when two types share an action the smaller
// type wins. 0 is returned when nothing matches and is not a HandposeType value.
int AiHandposeOption::get_type_of_action(int action) const {
    const auto map = get().action_map;
    for (const auto& [type, bound] : map) {
        if (bound == action) return type;
    }
    return 0;
}

int AiHandposeOption::get_action_of_type(int type) const {
    const auto map = get().action_map;
    const auto it = map.find(type);
    return it != map.end() ? it->second : v(HandposeAction::NONE);
}

// Each entry becomes one member, keyed by its type name, with the action name as its value.
nlohmann::json AiHandposeOption::hp_action_map_to_json(const std::map<int32_t, int32_t>& map) const {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [type, action] : map) j[handpose_type_name(type)] = handpose_action_name(action);
    return j;
}

// Takes one copy so that every field comes from the same state. The float ratio is widened to
// double for the JSON number.
nlohmann::json AiHandposeOption::to_json() const {
    const stData d = get();
    return {
        {"enable", d.enable},
        {"enable_target_selection", d.enable_target_selection},
        {"enable_zoom", d.enable_zoom},
        {"enable_record", d.enable_record},
        {"enable_dynamic_zoom", d.enable_dynamic_zoom},
        {"dynamic_zoom_dir", d.dynamic_zoom_dir},
        {"handpose_zoom_ratio", static_cast<double>(d.handpose_zoom_ratio)},
        {"action_map", hp_action_map_to_json(d.action_map)},
    };
}
