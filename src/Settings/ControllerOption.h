#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Settings/OptionBase.h"
#include "Settings/Preset.h"

// One controller item: how the tracking controller frames one kind of target.
struct AiControllerItemData {
    bool auto_zoom_enable = false;
    int32_t auto_zoom_scale = 0;  // scale mode, see GetScaleModeName
    int32_t auto_zoom_speed = 0;
    float offset_x = 0;
    float offset_y = 0;
    int32_t y_trim_mode = 0;  // see GetYTrimModeName
    int32_t part_mode = 0;    // see GetPartModeName
    // The region limit: the range the controller keeps the gimbal in,
    // degrees, and the view it starts from.
    bool auto_selection = false;
    float pan_limit_min = 0;
    float pan_limit_max = 0;
    float pitch_limit_min = 0;
    float pitch_limit_max = 0;
    Preset init_view;
    // Stored views the controller does not track in, in the order they were
    // added, at most kMaxStoredViews of them. Ids need not be unique: every
    // lookup takes the first view with the id.
    std::vector<Preset> untracked_views;
};

struct AiControllerOptionData {
    bool enable = false;
    int32_t control_mode = 0;  // see GetControlModeName
    int32_t speed_mode = 0;    // see GetSpeedModeName
    bool auto_shot = false;
    AiControllerItemData human_controller;
    AiControllerItemData animal_controller;
    AiControllerItemData got_controller;
};

// Type 1, "controller_option": `controller_options` of AiSettings, the
// settings of the tracking controller. It has no binary form.
//
// Operations that take an item number work on the human item for 0, the
// animal item for 1 and the got item for any other value. Editing operations
// that find no view with the id change nothing and return false.
//
// A null store means the process-wide one (see Option).
class AiControllerOption : public Option<AiControllerOptionData> {
public:
    using stControllerParam = AiControllerItemData;

    explicit AiControllerOption(std::shared_ptr<USettingsPB> store = nullptr);
    stData default_val(bool landscape) const override;

    // The binary form does not exist: each refuses (logged) and gives 0.
    int serialize_size() const override;
    int serialize_as_bytes(uint8_t* out, int size) const override;
    int parse_from_bytes(const uint8_t* in, int size) override;
    nlohmann::json to_json() const override;

    // Untracked views. A view with the id takes the numbers and keeps its
    // name; otherwise a new view is appended. False, with nothing changed,
    // when a new view would exceed kMaxStoredViews or its name could not be
    // stored (is_storable_view_name). Views a file already holds beyond the
    // limit are kept: only adding stops.
    bool add_untracked_preset(const PresetData& data, int item);
    bool update_untracked_preset(const PresetData& data, int item);
    bool remove_untracked_preset(int id, int item);
    bool rename_untracked_preset(int id, const std::string& name, int item);
    bool get_untracked_preset(int id, PresetData& out, int item) const;
    bool get_name_of_untracked_view(int id, std::string& name, int item) const;
    std::vector<PresetData> get_all_presets_of_untracked_views(int item) const;
    // Moves to a copy of the first view with the id; false, with nothing
    // moved and no callback run, when none has it.
    bool trigger_untracked_view(int id, const Preset::Callback& on_start, const Preset::DoneCallback& on_done,
                                const PresetControlParam& param, const PresetAllowedError& tolerance,
                                int timeout_ms, int item, bool in_background) const;

    // Region limit.
    void update_region_limit_preset(const PresetData& data, int item);
    // Each reset copies one value of the human item's default of the frame
    // reader's current orientation, whichever item is reset.
    void reset_region_limit_view(int item);
    void reset_region_limit_pan_min(int item);
    void reset_region_limit_pan_max(int item);
    void reset_region_limit_pitch_min(int item);
    void reset_region_limit_pitch_max(int item);
    void reset_region_limit_auto_selection(int item);
    void set_region_limit_auto_selection(bool value, int item);
    void trigger_region_limit_preset(const Preset::Callback& on_start, const Preset::DoneCallback& on_done,
                                     const PresetControlParam& param, const PresetAllowedError& tolerance,
                                     int timeout_ms, int item, bool in_background) const;

protected:
    bool read_from(const USettings::AiSettings& settings, bool landscape, stData& out) const override;
    void write_to(const stData& value, USettings::AiSettings& settings) const override;

private:
    // Runs `change` on the item of the cached data under one hold of the
    // lock; persists when it returns true.
    template <typename Change>
    bool edit(int item, Change&& change);
    // Copies one region-limit value of the human item's default into the item.
    template <typename T>
    void reset_from_default(int item, T stControllerParam::*field);
};

// The names of the controller's modes; another value gives
// "Unknown ... Type(<value>)".
std::string GetControlModeName(int mode);
std::string GetSpeedModeName(int mode);
std::string GetScaleModeName(int mode);
std::string GetYTrimModeName(int mode);
std::string GetPartModeName(int mode);

// The automatic-zoom reference scales of the frame reader's current
// orientation, read from its parameter store once and kept. An unknown human
// scale mode logs an ERROR and gives the value of mode 0; the animal and got
// scales take no mode.
float GetScaleFactor4AzHuman(int scale_mode);
float GetScaleFactor4AzAnimal(int scale_mode);
float GetScaleFactor4AzGot(int scale_mode);
