#pragma once

#include <cstdint>
#include <memory>

#include "Settings/OptionBase.h"
#include "Settings/Preset.h"

struct AiHandTrackingOptionData {
    // The range within which the gimbal may follow a hand, degrees.
    float pan_limit_min = 0;
    float pan_limit_max = 0;
    float pitch_limit_min = 0;
    float pitch_limit_max = 0;
    bool left_hand = false;  // the left hand is followed
    int32_t tracking_speed = 0;
    bool pan_enable = false;  // the pan axis follows the hand
    bool pitch_enable = false;
    float outside_seconds_for_reset = 0;  // seconds
    // The view of the mode, with its camera actions.
    Preset view;
};

// Type 5, "hand_tracking_option": `hand_tracking_options` of AiSettings.
//
// Binary form, n = length of the view's name, packed:
//
//   offset  size    content
//   0       4       pan_limit_min, float32
//   4       4       pan_limit_max, float32
//   8       4       pitch_limit_min, float32
//   12      4       pitch_limit_max, float32
//   16      1       left_hand: 0 or 1 (read as true when not 0)
//   17      4       tracking_speed, int32 (unaligned)
//   21      1       pan_enable
//   22      1       pitch_enable
//   23      4       outside_seconds_for_reset, float32 (unaligned)
//   27      38 + n  the view as the full preset record with its name
//                   (no camera actions)
//
// A null store means the process-wide one (see Option).
class AiHandTrackingOption : public Option<AiHandTrackingOptionData> {
public:
    // Bytes before the view's record.
    static constexpr int kFixedSize = 27;

    explicit AiHandTrackingOption(std::shared_ptr<USettingsPB> store = nullptr);
    stData default_val(bool landscape) const override;

    int serialize_size() const override;
    // Less room than serialize_size is a broken contract (fatal).
    int serialize_as_bytes(uint8_t* out, int size) const override;
    // A payload from outside: a short one, or a view record that does not
    // end inside it, is refused with 0 and changes nothing. Otherwise the
    // view is repaired against the device's ranges and its camera actions
    // cleared; returns the bytes used.
    int parse_from_bytes(const uint8_t* in, int size) override;
    // Sized and written from one copy.
    Buffer::Ptr serialize() const override;
    nlohmann::json to_json() const override;

    // Each restores one field (reset_view the whole view) to the landscape
    // factory value, whatever the orientation in use, and persists.
    void reset_pan_min();
    void reset_pan_max();
    void reset_pitch_min();
    void reset_pitch_max();
    void reset_view();

    // Moves to a copy of the view, as Preset::invoke with the same arguments;
    // the option's lock is not held during the move.
    void trigger_view(const Preset::Callback& on_start, const Preset::DoneCallback& on_done,
                      const PresetControlParam& param, const PresetAllowedError& tolerance, int timeout_ms,
                      bool in_background) const;

protected:
    bool read_from(const USettings::AiSettings& settings, bool landscape, stData& out) const override;
    void write_to(const stData& value, USettings::AiSettings& settings) const override;

private:
    // Replaces one field of the cached data with the landscape factory's,
    // under one hold of the lock, then persists.
    template <typename Field>
    void reset_field(Field stData::*field);
};
