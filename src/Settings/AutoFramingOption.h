#pragma once

#include <cstdint>
#include <memory>

#include "Settings/OptionBase.h"

// The user's settings of auto-framing; stored and reported, not interpreted.
struct AiAutoFramingOptionData {
    int32_t work_mode = 0;
    float max_crop_ratio = 0;  // largest crop ratio
    float ctx_padding_factor = 0;
    float ctx_min_padding_factor = 0;
    bool height_padding = false;
    bool alpha_has_composition_priority = false;
    float x_ref = 0;  // reference point of the framing, normalised
    float y_ref = 0;
    bool wait_for_stable = false;
};

// Type 9, "auto_framing_option": `auto_framing_options` of AiSettings.
//
// Binary form, always 27 bytes, packed:
//
//   offset  size  content
//   0       4     work_mode, int32
//   4       4     max_crop_ratio, float32
//   8       4     ctx_padding_factor, float32
//   12      4     ctx_min_padding_factor, float32
//   16      1     height_padding: 0 or 1 (read as true when not 0)
//   17      1     alpha_has_composition_priority: 0 or 1
//   18      4     x_ref, float32 (unaligned)
//   22      4     y_ref, float32 (unaligned)
//   26      1     wait_for_stable: 0 or 1
//
// A null store means the process-wide one (see Option).
class AiAutoFramingOption : public Option<AiAutoFramingOptionData> {
public:
    static constexpr int kSize = 27;

    explicit AiAutoFramingOption(std::shared_ptr<USettingsPB> store = nullptr);
    stData default_val(bool landscape) const override;

    int serialize_size() const override { return kSize; }
    // Less room than 27 bytes is a broken contract (fatal).
    int serialize_as_bytes(uint8_t* out, int size) const override;
    // A payload from outside: fewer than 27 bytes is refused with 0 and
    // changes nothing; otherwise the first 27 are stored (no range test)
    // and 27 is returned.
    int parse_from_bytes(const uint8_t* in, int size) override;
    nlohmann::json to_json() const override;

protected:
    bool read_from(const USettings::AiSettings& settings, bool landscape, stData& out) const override;
    void write_to(const stData& value, USettings::AiSettings& settings) const override;
};
