/*
 * Holds the desktop view option, a DRC flag and one view preset, in desktop_view_options of
 * AiSettings, with a fixed default per orientation. Its binary form, written by encode and read by
 * parse_from_bytes through optioncodec, is the flag followed by the preset. Stored views are
 * loaded as they are, while a parsed view is repaired before parse_from_bytes stores it under
 * edit_gate and syncs it.
 */
#include "Settings/DesktopViewOption.h"

#include <glog/logging.h>

#include "Settings/OptionCodec.h"
#include "kelo_core/Base64.h"
#include "kelo_core/LogLimit.h"

namespace {

// The default view looks down onto the desk, half the frame wide.
PresetData desktopViewData(const char* name) {
    PresetData d;
    d.id = 0;
    d.gimbal_degree_as_euler = false;
    d.pan = 0.0f;
    d.pitch = 30.0f;
    d.roll = 0.0f;
    d.ratio = 1.0f;
    d.cx = 0.5f;
    d.cy = 0.5f;
    d.alpha = 0.5f;
    d.base_pitch = 0.0f;
    // Names are held as Base64 text.
    d.name = encode_base64(name);
    return d;
}

// The defaults are built on first call, and each later call returns a reference to the same
// object.
const AiDesktopViewOptionData& factory(bool landscape) {
    // Built once; the view is taken as it is, without repair against the device.
    static const AiDesktopViewOptionData kLandscape{
        true, Preset(desktopViewData("desktop view preset (landscape)"), false)};
    static const AiDesktopViewOptionData kPortrait{
        true, Preset(desktopViewData("desktop view preset (portrait)"), false)};
    return landscape ? kLandscape : kPortrait;
}

// The flag comes first, then the preset; parse_from_bytes reads them in this order, so the two
// must change together.
std::string encode(const AiDesktopViewOptionData& d) {
    optioncodec::Writer w;
    w.flag(d.drc_enable);
    w.preset(d.view.get());
    return w.bytes();
}

}  // namespace

AiDesktopViewOption::AiDesktopViewOption(std::shared_ptr<USettingsPB> store)
    : Option(OptionType::DesktopView, option_type_name(OptionType::DesktopView), "fetch desktop option for ",
             std::move(store)) {}

AiDesktopViewOption::stData AiDesktopViewOption::default_val(bool landscape) const {
    return factory(landscape);
}

bool AiDesktopViewOption::read_from(const USettings::AiSettings& settings, bool /*landscape*/,
                                    stData& out) const {
    // This option's presence lines carry no orientation suffix.
    if (!settings.has_desktop_view_options()) {
        LOG(WARNING) << "settings.has_desktop_view_options() failed.";
        return false;
    }
    const auto& pb = settings.desktop_view_options();
    bool complete = true;
    if (pb.has_drc_enable()) {
        out.drc_enable = pb.drc_enable().value();
    } else {
        LOG(WARNING) << "settings.desktop_view_options().has_drc_enable() failed.";
        complete = false;
    }
    if (pb.has_view()) {
        // Taken as stored, camera actions included, without repair.
        Preset view;
        view.load_from_pb(pb.view());
        out.view = view;
    } else {
        LOG(WARNING) << "settings.desktop_view_options().has_view() failed.";
        complete = false;
    }
    return complete;
}

void AiDesktopViewOption::write_to(const stData& value, USettings::AiSettings& settings) const {
    auto* pb = settings.mutable_desktop_view_options();
    pb->mutable_drc_enable()->set_value(value.drc_enable);
    value.view.sync_to_pb(*pb->mutable_view());
}

int AiDesktopViewOption::serialize_size() const {
    // Computed from the current view, so another thread's edit can make it differ from the size of
    // a later serialize_as_bytes.
    return kFixedSize + get().view.get().serialize_size();
}

int AiDesktopViewOption::serialize_as_bytes(uint8_t* out, int size) const {
    return optioncodec::copyOut(encode(get()), out, size);
}

Buffer::Ptr AiDesktopViewOption::serialize() const {
    return BufferRaw::make(encode(get()));
}

// Malformed input returns 0 and changes nothing. On success it returns the number of bytes the
// reader consumed, which can be smaller than `size`.
int AiDesktopViewOption::parse_from_bytes(const uint8_t* in, int size) {
    optioncodec::Reader r(in, size);
    stData parsed;
    parsed.drc_enable = r.flag();
    PresetData view;
    r.preset(view);
    if (!r.ok()) {
        LOG_LIMITED(ERROR) << "desktop view option refused: malformed binary form. size=" << size;
        return 0;
    }
    // The repair reads the device state: done before the lock is taken.
    parsed.view = Preset(view, true);
    // The gate is held across both the store and the sync, so no orientation switch falls between
    // them.
    const auto gate = edit_gate();
    data.set(parsed);
    sync();
    return r.used();
}

nlohmann::json AiDesktopViewOption::to_json() const {
    const stData d = get();
    return {{"drc_enable", d.drc_enable}, {"view", d.view.to_json()}};
}
