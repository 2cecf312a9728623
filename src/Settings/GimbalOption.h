#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Settings/OptionBase.h"
#include "Settings/Preset.h"

struct AiGimbalOptionData {
    // The gimbal's range, degrees.
    float pan_limit_min = 0;
    float pan_limit_max = 0;
    float pitch_limit_min = 0;
    float pitch_limit_max = 0;
    bool pan_control_inverted = false;
    // The view the gimbal takes once after start-up.
    Preset init_view;
    // The user's views, in the order they were added. Ids need not be
    // unique: every lookup takes the first view with the id.
    std::vector<Preset> preset_views;
};

// Type 10, "gimbal_option": `gimbal_options` of AiSettings.
//
// Binary form, n = length of the init view's name, m = of a preset view's:
//
//   offset  size         content
//   0       4            pan_limit_min, float32
//   4       4            pan_limit_max, float32
//   8       4            pitch_limit_min, float32
//   12      4            pitch_limit_max, float32
//   16      1            pan_control_inverted: 0 or 1 (read true when not 0)
//   17      38 + n       the init view as the full preset record with its name
//   55 + n  1            k, the number of preset views that follow (at most 255)
//   56 + n  38 + m each  k preset views as full records, in list order
//
// No camera actions travel in it.
//
// Preset-list form: one byte, the number of views (at most 255), then that
// many full records.
//
// A null store means the process-wide one (see Option).
class AiGimbalOption : public Option<AiGimbalOptionData> {
public:
    // Bytes before the init view's record, and after it before the views.
    static constexpr int kFixedSize = 17;
    // The counts of the binary forms are one byte, so the list holds at most
    // this many views; adding one more is refused.
    static constexpr int kMaxViews = kMaxStoredViews;
    static_assert(kMaxViews <= 255, "the binary forms count the views in one byte");

    explicit AiGimbalOption(std::shared_ptr<USettingsPB> store = nullptr);
    stData default_val(bool landscape) const override;

    int serialize_size() const override;
    // Less room than serialize_size is a broken contract (fatal).
    int serialize_as_bytes(uint8_t* out, int size) const override;
    // A payload from outside: one that is short, whose count runs past its
    // end, or whose records do not end inside it, is refused with 0 and
    // changes nothing. Otherwise every view is repaired against the device's
    // ranges with its camera actions cleared; returns the bytes used.
    int parse_from_bytes(const uint8_t* in, int size) override;
    // Sized and written from one copy.
    Buffer::Ptr serialize() const override;
    nlohmann::json to_json() const override;

    // The init view.
    PresetData get_init() const;
    PresetActions get_init_actions() const;
    // Takes id, flag, numbers and name, repairs; clears the camera actions
    // unless `keep_actions`.
    void update_init(const PresetData& preset, bool keep_actions);
    // A record shorter than 40 bytes leaves the actions (logged).
    void update_init_actions(const Buffer::Ptr& actions);
    // A name that could not be stored (is_storable_view_name) is refused
    // (logged), as by rename_preset.
    void rename_init(const std::string& name);
    // Back to the neutral view (repaired, actions cleared) in either orientation.
    void reset_init();
    // Moves to a copy of the init view, as Preset::invoke with the same arguments.
    void trigger_init(const Preset::Callback& on_start, const Preset::DoneCallback& on_done,
                      const PresetControlParam& param, const PresetAllowedError& tolerance, int timeout_ms,
                      bool in_background) const;

    // The preset views, by id; false when no view has the id (nothing changed).
    bool get_preset(int id, PresetData& out) const;
    bool get_preset_actions(int id, PresetActions& out) const;
    std::vector<PresetData> get_all_presets() const;
    // A view with the id takes the numbers and keeps its name; otherwise a
    // new view is appended. Repaired, camera actions cleared. False, with
    // nothing changed, when a new view would exceed kMaxViews or its name
    // could not be stored (is_storable_view_name).
    bool add_preset(const PresetData& preset);
    // Takes id, flag and numbers (not the name), repairs; clears the camera
    // actions unless `keep_actions`.
    bool update_preset(const PresetData& preset, bool keep_actions);
    bool update_actions(int id, const Buffer::Ptr& actions);
    bool rename_preset(int id, const std::string& name);
    bool remove_preset(int id);
    // Moves to a copy of the first view with the id; false when none has it.
    bool trigger(int id, const Preset::Callback& on_start, const Preset::DoneCallback& on_done,
                 const PresetControlParam& param, const PresetAllowedError& tolerance, int timeout_ms,
                 bool in_background) const;

    Buffer::Ptr serialize_all_presets() const;
    // The views of a preset-list form; empty (logged) when it is malformed.
    // The option's data is not touched.
    std::vector<PresetData> parse_all_presets(const uint8_t* in, int size) const;

protected:
    bool read_from(const USettings::AiSettings& settings, bool landscape, stData& out) const override;
    void write_to(const stData& value, USettings::AiSettings& settings) const override;

private:
    // Runs `edit` on the cached data under one hold of the lock; persists
    // when it returns true.
    template <typename Edit>
    bool edit(Edit&& edit);
};
