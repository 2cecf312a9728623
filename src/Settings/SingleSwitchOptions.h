/*
 * Declares the five options that each hold a single value, each an Option over a one-field data
 * struct. Every class overrides the same set: the factory value per orientation, the fixed binary
 * size with its writer and parser, JSON output, and a protected pair that reads the value from and
 * writes it to one orientation's AiSettings.
 */
#pragma once

#include <cstdint>
#include <memory>

#include "Settings/OptionBase.h"

// The options that hold one value each: the work mode and four on/off
// switches. Binary forms: the work mode as a 4-byte little-endian int32, a
// switch as one byte (written 0 or 1, read as true when not 0).
//
// A null store means the process-wide one (see Option).

struct AiWorkOptionData {
    // Signed; the binary form carries its bits unchanged in four bytes, so negative modes
    // round-trip.
    int32_t work_mode = 0;
};

// Type 0, "work_option": `work_options.work_mode` of AiSettings.
class AiWorkOption : public Option<AiWorkOptionData> {
public:
    // The store is handed to the Option base together with the option type, its name and the
    // prefix of the base's fetch log.
    explicit AiWorkOption(std::shared_ptr<USettingsPB> store = nullptr);
    // landscape picks the orientation's factory value; for this option both are 0.
    stData default_val(bool landscape) const override;
    // Fixed at 4, the count serialize_as_bytes and parse_from_bytes both require and return.
    int serialize_size() const override;
    int serialize_as_bytes(uint8_t* out, int size) const override;
    // Aborts through CHECK when size is under 4 instead of returning an error.
    int parse_from_bytes(const uint8_t* in, int size) override;
    nlohmann::json to_json() const override;

protected:
    // Returns false without touching out when the sub-message or its field is absent; landscape
    // only shapes the warning text.
    bool read_from(const USettings::AiSettings& settings, bool landscape, stData& out) const override;
    // Creates any absent sub-message, so a later read_from of the same settings succeeds.
    void write_to(const stData& value, USettings::AiSettings& settings) const override;
};

struct AiWhiteBoardOptionData {
    // Struct initialisers are not factory values: default_val gives true for this switch and for
    // re-identification while these members start false.
    bool drc_enable = false;
};

// Type 2, "whiteboard_option": `whiteboard_options.drc_enable`.
class AiWhiteBoardOption : public Option<AiWhiteBoardOptionData> {
public:
    explicit AiWhiteBoardOption(std::shared_ptr<USettingsPB> store = nullptr);
    stData default_val(bool landscape) const override;
    int serialize_size() const override;
    int serialize_as_bytes(uint8_t* out, int size) const override;
    // Reads one byte; any non-zero value gives true, and the count returned is always 1.
    int parse_from_bytes(const uint8_t* in, int size) override;
    nlohmann::json to_json() const override;

protected:
    bool read_from(const USettings::AiSettings& settings, bool landscape, stData& out) const override;
    void write_to(const stData& value, USettings::AiSettings& settings) const override;
};

struct AiLookdownOptionData {
    bool hp_tracking_enable = false;
};

// Type 4, "lookdown_view_option": `lookdown_view_options.hp_tracking_enable`,
// the hand-tracking switch of the look-down view (JSON key
// "hand_tracking_enable").
class AiLookdownOption : public Option<AiLookdownOptionData> {
public:
    explicit AiLookdownOption(std::shared_ptr<USettingsPB> store = nullptr);
    stData default_val(bool landscape) const override;
    int serialize_size() const override;
    int serialize_as_bytes(uint8_t* out, int size) const override;
    int parse_from_bytes(const uint8_t* in, int size) override;
    nlohmann::json to_json() const override;

protected:
    bool read_from(const USettings::AiSettings& settings, bool landscape, stData& out) const override;
    void write_to(const stData& value, USettings::AiSettings& settings) const override;
};

struct AiFaceOptionData {
    bool master_enable = false;
};

// Type 6, "face_option": `face_options.master_enable`.
class AiFaceOption : public Option<AiFaceOptionData> {
public:
    explicit AiFaceOption(std::shared_ptr<USettingsPB> store = nullptr);
    stData default_val(bool landscape) const override;
    int serialize_size() const override;
    int serialize_as_bytes(uint8_t* out, int size) const override;
    int parse_from_bytes(const uint8_t* in, int size) override;
    nlohmann::json to_json() const override;

protected:
    bool read_from(const USettings::AiSettings& settings, bool landscape, stData& out) const override;
    void write_to(const stData& value, USettings::AiSettings& settings) const override;
};

struct AiReIDOptionData {
    bool enable = false;
};

// Type 7, "reid_option": `reid_options.enable`.
class AiReIDOption : public Option<AiReIDOptionData> {
public:
    explicit AiReIDOption(std::shared_ptr<USettingsPB> store = nullptr);
    stData default_val(bool landscape) const override;
    int serialize_size() const override;
    // Writes a single byte, 0 or 1, and returns 1.
    int serialize_as_bytes(uint8_t* out, int size) const override;
    int parse_from_bytes(const uint8_t* in, int size) override;
    nlohmann::json to_json() const override;

protected:
    bool read_from(const USettings::AiSettings& settings, bool landscape, stData& out) const override;
    void write_to(const stData& value, USettings::AiSettings& settings) const override;
};
