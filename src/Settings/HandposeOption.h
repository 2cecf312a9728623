#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "Settings/OptionBase.h"

// Hand-pose types, the keys of the action map.
enum class HandposeType : int32_t { OK = 1, SCISSOR = 2, PALM = 3, L_MIRROR = 4, IOU = 5 };
// What a recognised hand pose triggers.
enum class HandposeAction : int32_t { NONE = 0, TARGET_SEL = 1, ZOOMING = 2, RECORD = 3 };

struct AiHandposeOptionData {
    bool enable = false;  // gestures are used at all
    bool enable_target_selection = false;
    bool enable_zoom = false;
    bool enable_record = false;
    bool enable_dynamic_zoom = false;
    bool dynamic_zoom_dir = false;
    float handpose_zoom_ratio = 0;  // zoom ratio of the zoom gesture
    // Hand-pose type to action. Ordered by type, so the binary form and the
    // lookups are the same on every run.
    std::map<int32_t, int32_t> action_map;
};

// Type 8, "handpose_option": `handpose_options` of AiSettings.
//
// Binary form, k = number of map entries (at most 255):
//
//   offset  size  content
//   0       1     enable: 0 or 1 (read as true when not 0)
//   1       1     enable_target_selection
//   2       1     enable_zoom
//   3       1     enable_record
//   4       1     enable_dynamic_zoom
//   5       1     dynamic_zoom_dir
//   6       4     handpose_zoom_ratio, float32 (unaligned)
//   10      1     k, unsigned
//   11      8k    k entries: type int32, then its action int32
//
// A null store means the process-wide one (see Option).
class AiHandposeOption : public Option<AiHandposeOptionData> {
public:
    static constexpr int kFixedSize = 11;
    static constexpr int kEntrySize = 8;
    // The count of the binary form is one byte: a larger map is written as
    // its first 255 entries.
    static constexpr int kMaxEntries = 255;
    // The number of entries a stored map must have to be taken.
    static constexpr int kStoredEntries = 5;

    explicit AiHandposeOption(std::shared_ptr<USettingsPB> store = nullptr);
    stData default_val(bool landscape) const override;

    int serialize_size() const override;
    // Less room than serialize_size is a broken contract (fatal).
    int serialize_as_bytes(uint8_t* out, int size) const override;
    // A payload from outside: fewer than 11 bytes, or fewer than its count
    // says, is refused with 0 and changes nothing. Otherwise the map is
    // replaced whole (a repeated type keeps its last action) and 11 + 8k is
    // returned.
    int parse_from_bytes(const uint8_t* in, int size) override;
    // Sized and written from one copy.
    Buffer::Ptr serialize() const override;
    nlohmann::json to_json() const override;

    // A type bound to `action` (the smallest), or 0 when none is.
    int get_type_of_action(int action) const;
    // The action bound to `type`, or 0 (none) when the type is not mapped.
    int get_action_of_type(int type) const;
    // The map with the names of its types and actions.
    nlohmann::json hp_action_map_to_json(const std::map<int32_t, int32_t>& map) const;

protected:
    bool read_from(const USettings::AiSettings& settings, bool landscape, stData& out) const override;
    void write_to(const stData& value, USettings::AiSettings& settings) const override;
};

// "HANDPOSE_TYPE_OK", ..., or "Unknown Handpose Type(<n>)".
std::string handpose_type_name(int type);
// "HANDPOSE_ACTION_NONE", ..., or "Unknown Action Type(<n>)".
std::string handpose_action_name(int action);
