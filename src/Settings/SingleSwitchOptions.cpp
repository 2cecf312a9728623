/*
 * Implements the five single-value options on top of the Option base: each class maps its one
 * field between a stData value, its sub-message of USettings::AiSettings, a fixed-size binary form
 * and a one-key JSON object. read_from fails with a warning, leaving the output untouched, when
 * either the sub-message or its field is absent, and write_to creates both. The binary parsers
 * take the base's edit gate, set the held value and call sync while the gate is still held.
 * Factory values come from default_val, which picks by orientation even though each landscape and
 * portrait pair is equal.
 */
#include "Settings/SingleSwitchOptions.h"

#include <glog/logging.h>

#include "kelo_core/LittleEndian.h"

namespace {

// Factory values; each is the same in landscape and portrait.
constexpr int32_t kWorkModeLandscape = 0;
constexpr int32_t kWorkModePortrait = 0;
constexpr bool kWhiteBoardDrcLandscape = true;
constexpr bool kWhiteBoardDrcPortrait = true;
constexpr bool kLookdownHandTrackingLandscape = false;
constexpr bool kLookdownHandTrackingPortrait = false;
constexpr bool kFaceMasterLandscape = false;
constexpr bool kFaceMasterPortrait = false;
constexpr bool kReIDEnableLandscape = true;
constexpr bool kReIDEnablePortrait = true;

// Binary form sizes.
constexpr int kWorkModeSize = 4;  // int32, little-endian
constexpr int kSwitchSize = 1;    // one flag byte

// The switches' one byte. `size` is the room the caller gives.
int putSwitch(bool value, uint8_t* out, int size) {
    const int len = kSwitchSize;
    // glog's CHECK aborts the process when the caller gives less than one byte of room; nothing is
    // returned to report a short buffer.
    CHECK(size >= len);
    // Writes exactly 0 or 1, so every switch this code serialises has a canonical byte.
    out[0] = value ? 1 : 0;
    return len;
}

// Any non-zero byte reads as true, so the form is not canonical on input: a byte 0x02 parses to
// true and is written back as 0x01.
bool getSwitch(const uint8_t* in, int size) {
    const int len = kSwitchSize;
    CHECK(size >= len);
    return in[0] != 0;
}

}  // namespace

// ---------------------------------------------------------------- work

AiWorkOption::AiWorkOption(std::shared_ptr<USettingsPB> store)
    : Option(OptionType::Work, option_type_name(OptionType::Work), "fetch ai work option for ",
             std::move(store)) {}

// Both constants are 0, so the default work mode is 0 in either orientation; changing only one of
// them makes the defaults differ by orientation.
AiWorkOption::stData AiWorkOption::default_val(bool landscape) const {
    return {landscape ? kWorkModeLandscape : kWorkModePortrait};
}

// work_mode has its own presence inside work_options, so an empty work_options sub-message also
// counts as missing and returns false.
bool AiWorkOption::read_from(const USettings::AiSettings& settings, bool landscape, stData& out) const {
    // This text ends in a blank before the suffix; the others end in the full stop.
    if (!settings.has_work_options()) {
        LOG(WARNING) << "settings.has_work_options() failed. " << landscape_suffix(landscape);
        return false;
    }
    if (!settings.work_options().has_work_mode()) {
        LOG(WARNING) << "settings.work_options().has_work_mode() failed." << landscape_suffix(landscape);
        return false;
    }
    out.work_mode = settings.work_options().work_mode().value();
    return true;
}

// The mutable_ accessors create work_options and work_mode when absent, so read_from on the same
// settings afterwards succeeds and yields value.work_mode.
void AiWorkOption::write_to(const stData& value, USettings::AiSettings& settings) const {
    settings.mutable_work_options()->mutable_work_mode()->set_value(value.work_mode);
}

int AiWorkOption::serialize_size() const {
    return kWorkModeSize;
}

int AiWorkOption::serialize_as_bytes(uint8_t* out, int size) const {
    const int len = kWorkModeSize;
    CHECK(size >= len);
    // The int32 travels by its bit pattern: a work mode of 1 becomes bytes 01 00 00 00, and -1
    // becomes FF FF FF FF, which parse_from_bytes casts back to -1.
    le::put32(out, static_cast<uint32_t>(get().work_mode));
    return len;
}

int AiWorkOption::parse_from_bytes(const uint8_t* in, int size) {
    const int len = kWorkModeSize;
    CHECK(size >= len);
    // The gate is a local, so it stays held across data.set and sync and is released on return;
    // here the size CHECK runs before it is taken.
    const auto gate = edit_gate();
    data.set({static_cast<int32_t>(le::get32(in))});
    sync();
    return len;
}

nlohmann::json AiWorkOption::to_json() const {
    // Yields an object such as {"work_mode": 0}, not a bare number.
    return {{"work_mode", get().work_mode}};
}

// ---------------------------------------------------------------- whiteboard

AiWhiteBoardOption::AiWhiteBoardOption(std::shared_ptr<USettingsPB> store)
    : Option(OptionType::WhiteBoard, option_type_name(OptionType::WhiteBoard), "fetch whiteboard option for ",
             std::move(store)) {}

AiWhiteBoardOption::stData AiWhiteBoardOption::default_val(bool landscape) const {
    return {landscape ? kWhiteBoardDrcLandscape : kWhiteBoardDrcPortrait};
}

// A false return leaves out.drc_enable as the caller had it, so the caller decides what stands in
// for a missing field.
bool AiWhiteBoardOption::read_from(const USettings::AiSettings& settings, bool landscape, stData& out) const {
    if (!settings.has_whiteboard_options()) {
        LOG(WARNING) << "settings.has_whiteboard_options() failed." << landscape_suffix(landscape);
        return false;
    }
    if (!settings.whiteboard_options().has_drc_enable()) {
        LOG(WARNING) << "settings.whiteboard_options().has_drc_enable() failed."
                     << landscape_suffix(landscape);
        return false;
    }
    out.drc_enable = settings.whiteboard_options().drc_enable().value();
    return true;
}

void AiWhiteBoardOption::write_to(const stData& value, USettings::AiSettings& settings) const {
    settings.mutable_whiteboard_options()->mutable_drc_enable()->set_value(value.drc_enable);
}

int AiWhiteBoardOption::serialize_size() const {
    // One byte, the room putSwitch and getSwitch demand through their CHECK.
    return kSwitchSize;
}

int AiWhiteBoardOption::serialize_as_bytes(uint8_t* out, int size) const {
    // Returns putSwitch's count of 1; a size of 0 aborts inside putSwitch.
    return putSwitch(get().drc_enable, out, size);
}

int AiWhiteBoardOption::parse_from_bytes(const uint8_t* in, int size) {
    const auto gate = edit_gate();
    // Unlike the work mode's parse, the size CHECK sits inside getSwitch, so it runs after the
    // gate has been taken.
    data.set({getSwitch(in, size)});
    sync();
    // Returns the one byte getSwitch consumed, so a caller can step past this option by the
    // returned count.
    return kSwitchSize;
}

nlohmann::json AiWhiteBoardOption::to_json() const {
    return {{"drc_enable", get().drc_enable}};
}

// ---------------------------------------------------------------- look-down view

AiLookdownOption::AiLookdownOption(std::shared_ptr<USettingsPB> store)
    : Option(OptionType::LookdownView, option_type_name(OptionType::LookdownView),
             "fetch lookdown option for ", std::move(store)) {}

AiLookdownOption::stData AiLookdownOption::default_val(bool landscape) const {
    // Both factory values are false: hand tracking in the look-down view starts off in either
    // orientation.
    return {landscape ? kLookdownHandTrackingLandscape : kLookdownHandTrackingPortrait};
}

bool AiLookdownOption::read_from(const USettings::AiSettings& settings, bool landscape, stData& out) const {
    if (!settings.has_lookdown_view_options()) {
        LOG(WARNING) << "settings.has_lookdown_view_options() failed." << landscape_suffix(landscape);
        return false;
    }
    if (!settings.lookdown_view_options().has_hp_tracking_enable()) {
        LOG(WARNING) << "settings.lookdown_view_options().has_hp_tracking_enable() failed."
                     << landscape_suffix(landscape);
        return false;
    }
    out.hp_tracking_enable = settings.lookdown_view_options().hp_tracking_enable().value();
    return true;
}

void AiLookdownOption::write_to(const stData& value, USettings::AiSettings& settings) const {
    // Creates lookdown_view_options and hp_tracking_enable when absent, so the field is present
    // for the next read_from.
    settings.mutable_lookdown_view_options()->mutable_hp_tracking_enable()->set_value(
        value.hp_tracking_enable);
}

int AiLookdownOption::serialize_size() const {
    return kSwitchSize;
}

int AiLookdownOption::serialize_as_bytes(uint8_t* out, int size) const {
    return putSwitch(get().hp_tracking_enable, out, size);
}

int AiLookdownOption::parse_from_bytes(const uint8_t* in, int size) {
    const auto gate = edit_gate();
    data.set({getSwitch(in, size)});
    sync();
    return kSwitchSize;
}

nlohmann::json AiLookdownOption::to_json() const {
    // The JSON key names the switch's meaning, not the settings field.
    return {{"hand_tracking_enable", get().hp_tracking_enable}};
}

// ---------------------------------------------------------------- face

AiFaceOption::AiFaceOption(std::shared_ptr<USettingsPB> store)
    : Option(OptionType::Face, option_type_name(OptionType::Face), "fetch face option for ",
             std::move(store)) {}

AiFaceOption::stData AiFaceOption::default_val(bool landscape) const {
    return {landscape ? kFaceMasterLandscape : kFaceMasterPortrait};
}

// The landscape argument is unused, so neither warning tells which orientation's settings lacked
// the field.
bool AiFaceOption::read_from(const USettings::AiSettings& settings, bool /*landscape*/, stData& out) const {
    // The face option's lines carry no orientation suffix.
    if (!settings.has_face_options()) {
        LOG(WARNING) << "settings.has_face_options() failed.";
        return false;
    }
    if (!settings.face_options().has_master_enable()) {
        LOG(WARNING) << "settings.face_options().has_master_enable() failed.";
        return false;
    }
    out.master_enable = settings.face_options().master_enable().value();
    return true;
}

void AiFaceOption::write_to(const stData& value, USettings::AiSettings& settings) const {
    // As for the other switches, the field is created when absent, so writing the factory value
    // makes the field present.
    settings.mutable_face_options()->mutable_master_enable()->set_value(value.master_enable);
}

int AiFaceOption::serialize_size() const {
    return kSwitchSize;
}

int AiFaceOption::serialize_as_bytes(uint8_t* out, int size) const {
    return putSwitch(get().master_enable, out, size);
}

int AiFaceOption::parse_from_bytes(const uint8_t* in, int size) {
    const auto gate = edit_gate();
    data.set({getSwitch(in, size)});
    sync();
    return kSwitchSize;
}

nlohmann::json AiFaceOption::to_json() const {
    return {{"master_enable", get().master_enable}};
}

// ---------------------------------------------------------------- re-identification

AiReIDOption::AiReIDOption(std::shared_ptr<USettingsPB> store)
    : Option(OptionType::ReID, option_type_name(OptionType::ReID), "fetch reid option for ",
             std::move(store)) {}

AiReIDOption::stData AiReIDOption::default_val(bool landscape) const {
    // Both factory values are true, so re-identification starts on in either orientation, unlike
    // the struct's false initialiser.
    return {landscape ? kReIDEnableLandscape : kReIDEnablePortrait};
}

bool AiReIDOption::read_from(const USettings::AiSettings& settings, bool landscape, stData& out) const {
    if (!settings.has_reid_options()) {
        LOG(WARNING) << "settings.has_reid_options() failed." << landscape_suffix(landscape);
        return false;
    }
    if (!settings.reid_options().has_enable()) {
        LOG(WARNING) << "settings.reid_options().has_enable() failed." << landscape_suffix(landscape);
        return false;
    }
    out.enable = settings.reid_options().enable().value();
    return true;
}

void AiReIDOption::write_to(const stData& value, USettings::AiSettings& settings) const {
    settings.mutable_reid_options()->mutable_enable()->set_value(value.enable);
}

int AiReIDOption::serialize_size() const {
    return kSwitchSize;
}

int AiReIDOption::serialize_as_bytes(uint8_t* out, int size) const {
    return putSwitch(get().enable, out, size);
}

int AiReIDOption::parse_from_bytes(const uint8_t* in, int size) {
    const auto gate = edit_gate();
    data.set({getSwitch(in, size)});
    sync();
    return kSwitchSize;
}

nlohmann::json AiReIDOption::to_json() const {
    // The key is the field's own name, as for the work mode, whiteboard and face options; only the
    // look-down option renames its key.
    return {{"enable", get().enable}};
}
