#pragma once

#include <cstdint>
#include <memory>

#include "Settings/OptionBase.h"
#include "Settings/Preset.h"

struct AiDesktopViewOptionData {
    bool drc_enable = false;
    // The view the camera moves to when the desktop mode starts, with its
    // camera actions.
    Preset view;
};

// Type 3, "desktop_view_option": `desktop_view_options` of AiSettings.
//
// Binary form, n = length of the view's name:
//
//   offset  size    content
//   0       1       drc_enable: 0 or 1 (read as true when not 0)
//   1       38 + n  the view as the full preset record with its name
//                   (no camera actions)
//
// A null store means the process-wide one (see Option).
class AiDesktopViewOption : public Option<AiDesktopViewOptionData> {
public:
    // Bytes before the view's record.
    static constexpr int kFixedSize = 1;

    explicit AiDesktopViewOption(std::shared_ptr<USettingsPB> store = nullptr);
    stData default_val(bool landscape) const override;

    int serialize_size() const override;
    // Less room than serialize_size is a broken contract (fatal).
    int serialize_as_bytes(uint8_t* out, int size) const override;
    // A payload from outside: a short one, or a view record that does not
    // end inside it, is refused with 0 and changes nothing. Otherwise the
    // view is repaired against the device's ranges and its camera actions
    // cleared; returns the bytes used.
    int parse_from_bytes(const uint8_t* in, int size) override;
    // Sized and written from one copy, so a rename meanwhile cannot make
    // the buffer too small.
    Buffer::Ptr serialize() const override;
    nlohmann::json to_json() const override;

protected:
    bool read_from(const USettings::AiSettings& settings, bool landscape, stData& out) const override;
    void write_to(const stData& value, USettings::AiSettings& settings) const override;
};
