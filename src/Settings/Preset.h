#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>

#include "kelo_core/Buffer.h"

namespace USettings {
class Preset;
}

// A preset is a stored view of the camera: gimbal angles, a zoom ratio and a
// crop window, with an id and a name, plus the camera settings applied once
// the view has been reached. The types hold no lock; the options that own
// presets guard them.

// One stored view, as the host, the options and the settings file carry it.
//
// Full record (host payloads and option binary forms), little-endian,
// float32 IEEE-754, unaligned:
//
//   offset  size  field
//   0       4     id, int32
//   4       1     gimbal_degree_as_euler: written 0 or 1, read true unless 0
//   5       4     pan           degrees
//   9       4     pitch         degrees
//   13      4     roll          degrees
//   17      4     ratio         zoom ratio, 1.0 = no zoom
//   21      4     cx            crop window centre x, 0..1 of the width
//   25      4     cy            crop window centre y, 0..1 of the height
//   29      4     alpha         crop window side, fraction of the frame
//   33      4     base_pitch    degrees
//   37      n     name bytes    (only in the form with the name)
//   37+n    1     NUL           (only in the form with the name)
//
// Simplified record, 24 bytes: id int32 at 0, then float32 pan 4, pitch 8,
// roll 12, ratio 16, base_pitch 20. No flag, no crop window, no name.
struct PresetData {
    // The fixed part of the full record, and the shortest record with a name
    // (the empty name and its NUL).
    static constexpr int kFixedSize = 37;
    static constexpr int parse_min_size = kFixedSize + 1;
    static constexpr int kSimplifiedSize = 24;
    // Every default lies outside the valid ranges, so a preset never set
    // is repaired from the device's state before use.
    static constexpr float kUnset = -1000.0f;

    int32_t id = 0;
    bool gimbal_degree_as_euler = false;
    float pan = kUnset;
    float pitch = kUnset;
    float roll = kUnset;
    float ratio = kUnset;
    float cx = kUnset;
    float cy = kUnset;
    float alpha = 0.0f;
    float base_pitch = kUnset;
    // Opaque bytes; the commands that rename a preset store the Base64 form
    // of what they receive (preset_name_encode). Always valid UTF-8, since
    // the settings file stores it as a protobuf string.
    std::string name;

    // The tolerant reader of host payloads: one full record with its name
    // from the start of `data` (`size` bytes, never read beyond). On a short
    // or unterminated record, or a name that is not UTF-8, logs an ERROR and
    // returns false with this record unchanged.
    bool parse_once(const uint8_t* data, int size);
    // The reader the options use to walk a sequence of records: as
    // parse_once, returning the record's length (38 + name length) when it
    // was taken and 0 when it was refused.
    int parse(const uint8_t* data, int size);
    // The simplified record: keeps the name, sets the flag false and the crop
    // window to the whole frame. False (with an ERROR, nothing changed) when
    // shorter than 24 bytes.
    bool parse_as_simplified(const uint8_t* data, int size);

    // The full record, with or without its name, in a buffer of exactly its length.
    Buffer::Ptr serialize_as_buffer(bool with_name) const;
    // Writes the full record with its name into `dst` (room for `size`
    // bytes: less is a broken contract) and returns its length.
    int serialize(uint8_t* dst, int size) const;
    std::string serialize() const;
    Buffer::Ptr serialize_as_simplified() const;
    // The length of the full record with its name.
    int serialize_size() const { return parse_min_size + static_cast<int>(name.size()); }

    // The one-line log text.
    std::string print() const;
    nlohmann::json to_json() const;
};

// The 40-byte camera-action record that the camera process applies when a
// preset has been reached. This service stores, copies and forwards it
// without interpreting it; the reserved bytes travel unchanged.
//
//   offset  width  field                      not set
//   0       i8     ai_tracker_type            -2
//   1       i8     ai_tracker_speed           -1
//   2       i8     auto_focus                 -1
//   3       i8     auto_focus_priority        -1
//   4       i16    manual_focus_val           -1
//   6       i8     auto_exposure              -1
//   7       i8     auto_exposure_priority     -1
//   8       i8     ev_compensation            -128
//   9       i16    manual_shutter             -1   (odd offset: never aligned)
//   11      i16    manual_iso                 -1
//   13      i8     wb_type                    -1
//   14      i16    manual_wb_color_temp       -1
//   16      4      reserved                   00 00 00 00
//   20      4      reserved                   FF FF FF FF
//   24      16     reserved                   all 00
class PresetActions {
public:
    static constexpr int kSize = 40;
    // Camera command that carries the record to the camera process.
    static constexpr int kTriggerCmd = 484;

    PresetActions() { reset(); }

    // Writes the not-set state into all 40 bytes.
    void reset();
    // False, record unchanged, when `buf` is null or shorter than 40 bytes;
    // otherwise takes the first 40 bytes.
    bool parseFromBytes(const Buffer::Ptr& buf);
    bool parseFromBytes(const std::string& bytes);
    Buffer::Ptr serializeAsBytes() const;
    const std::array<uint8_t, kSize>& bytes() const { return bytes_; }

    // The fields, read from the record.
    int ai_tracker_type() const { return i8(0); }
    int ai_tracker_speed() const { return i8(1); }
    int auto_focus() const { return i8(2); }
    int auto_focus_priority() const { return i8(3); }
    int manual_focus_val() const { return i16(4); }
    int auto_exposure() const { return i8(6); }
    int auto_exposure_priority() const { return i8(7); }
    int ev_compensation() const { return i8(8); }
    int manual_shutter() const { return i16(9); }
    int manual_iso() const { return i16(11); }
    int wb_type() const { return i8(13); }
    int manual_wb_color_temp() const { return i16(14); }

    // A newline, then one labelled line per field (no trailing newline).
    std::string print() const;
    nlohmann::json to_json() const;
    // Sends the record to the camera process (command 484, NON); dropped
    // like every notification while the transceiver's sending is off.
    void trigger() const;

private:
    int i8(int at) const { return static_cast<int8_t>(bytes_[at]); }
    int i16(int at) const;

    std::array<uint8_t, kSize> bytes_{};
};

// Which parts of a preset a move and its arrival test involve.
struct PresetControlParam {
    // Moves below this (or not a number) run at it: degrees per second.
    static constexpr float kMinSpeed = 0.1f;

    bool gimbal = false;      // move to pan, pitch and roll; test them
    bool zoom = false;        // set the ratio; test it
    bool crop = false;        // set the crop window; test cx, cy and alpha
    bool base = false;        // test base_pitch (nothing moves for it)
    float speed = kMinSpeed;  // degrees per second
};

// The arrival tolerances, in the units of the PresetData fields of the same
// names; a difference must be strictly below its tolerance.
struct PresetAllowedError {
    float pan = 0;
    float pitch = 0;
    float roll = 0;
    float ratio = 0;
    float cx = 0;
    float cy = 0;
    float alpha = 0;
    float base_pitch = 0;
};

// The move to a stored view that the host's commands and the region
// tracking make: gimbal and zoom at `speed` degrees per second, arrived
// within 2 degrees of pan and pitch and 0.03 of the ratio (the other values
// are not tested), waited for at most kStoredViewMoveTimeoutMs.
constexpr float kStoredViewMoveSpeed = 50.0f;
constexpr int kStoredViewMoveTimeoutMs = 10000;
PresetControlParam stored_view_move(float speed = kStoredViewMoveSpeed);
PresetAllowedError stored_view_tolerance();
// Arrived within `pan` and `pitch` degrees and `ratio` of the zoom; the other
// values are not tested.
PresetAllowedError angle_and_zoom_tolerance(float pan, float pitch, float ratio);

// A view with its camera actions, and the operations that repair it against
// the device's ranges and move to it. The device state is read from the
// process-wide gimbal and camera, one lock at a time.
class Preset {
public:
    using Callback = std::function<void()>;
    using DoneCallback = std::function<void(bool reached)>;

    // Poll interval of the arrival wait.
    static constexpr int kPollMs = 200;
    // The zoom speed of a preset move (the camera's units).
    static constexpr int kZoomSpeed = 30;

    Preset() = default;
    // Copies `data`, repairs it when `check`, and leaves the actions not set.
    Preset(const PresetData& data, bool check);
    // Loads `pb` (actions included) and repairs it when `check`.
    Preset(const USettings::Preset& pb, bool check);

    PresetData& get() { return data_; }
    const PresetData& get() const { return data_; }
    const PresetActions& actions() const { return actions_; }
    // Replaces the actions; on a buffer shorter than 40 bytes logs an ERROR
    // and keeps them.
    void set_actions(const Buffer::Ptr& buf);

    // The settings file's form. A stored name that is not UTF-8 cannot come
    // from a parsed file; one set in memory is refused here and kept empty.
    void load_from_pb(const USettings::Preset& pb);
    void sync_to_pb(USettings::Preset& pb) const;
    // As PresetData::to_json with the flag as the string "true" or "false",
    // plus "actions".
    nlohmann::json to_json() const;

    // Repairs: every invalid value is replaced from the device's state.
    void check_self();
    void check_ptr();
    void check_zoom();
    void check_base();

    // The valid ranges; a value that is not a finite number is never valid.
    static bool is_pan_valid(float pan);
    static bool is_pitch_valid(float pitch);
    static bool is_roll_valid(float roll);
    static bool is_ratio_valid(float ratio);
    static bool is_crop_valid(float cx, float cy, float alpha);
    static bool is_base_valid(float base_pitch);

    // The gimbal's current angles: Euler when the preset's flag says so,
    // else motor angles.
    float get_pan_as_current() const;
    float get_pitch_as_current() const;
    float get_roll_as_current() const;
    static float get_ratio_as_current();
    static float get_base_as_current() { return 0.0f; }
    // {0.5, 0.5, 1 / current ratio}: the centred window of the current zoom.
    static std::tuple<float, float, float> get_crop_as_default();

    // Setters: a valid value is stored as given, an invalid one replaced.
    void update_id(int id) { data_.id = id; }
    void update_z(float ratio);
    void update_pt(float pan, float pitch);
    void update_ptz(float pan, float pitch, float ratio);
    void update_ptr(float pan, float pitch, float roll);
    void update_ptrz(float pan, float pitch, float roll, float ratio);
    void update_crop_roi(float cx, float cy, float alpha);
    void update_base_pitch(float base_pitch);

    // Starts the move; returns at once.
    void action(const PresetControlParam& param) const;
    // Calls `on_start`, starts the move and waits for arrival (polling every
    // 200 ms on the time source, up to `timeout_ms`); on arrival sends the
    // camera actions. Reports to `on_done`. In the background the wait is a
    // job on the worker pool (on_done runs there) and this returns at once;
    // otherwise it returns after on_done.
    void invoke(const Callback& on_start, const DoneCallback& on_done, const PresetControlParam& param,
                const PresetAllowedError& tolerance, int timeout_ms, bool in_background) const;
    // A worker-pool job that waits for arrival or the time-out, silently,
    // then calls `on_finish`; returns at once.
    void wait_to_arrived(const Callback& on_finish, const PresetControlParam& param,
                         const PresetAllowedError& tolerance, int timeout_ms) const;

private:
    PresetData data_;
    PresetActions actions_;
};

// The move time in seconds: the larger of the gimbal's (straight pan and
// pitch distance from the current motor angles) and the zoom's.
float get_ptz_move_time_ref(const PresetData& target, float speed);
// The device's current position; Euler angles when `euler`, else motor.
PresetData preset_func_get_current_position(bool euler);
bool preset_func_is_preset_arrived(const PresetData& current, const PresetData& target,
                                   const PresetControlParam& param, const PresetAllowedError& tolerance);
// Logs at ERROR which enabled values are out of tolerance.
void print_preset_error_info(const PresetData& current, const PresetData& target,
                             const PresetControlParam& param, const PresetAllowedError& tolerance);

// Bounds on what a host may store, so that no peer can grow the settings
// file, which every change of any setting rewrites whole. A list of stored
// views (the gimbal presets, the region views of a controller item) holds at
// most kMaxStoredViews: a new view beyond it is refused. A view's name is at
// most kMaxViewNameBytes bytes as the host gives it, so its stored Base64
// text is at most kMaxStoredNameSize characters.
constexpr int kMaxStoredViews = 255;
constexpr size_t kMaxViewNameBytes = 255;
constexpr size_t kMaxStoredNameSize = (kMaxViewNameBytes + 2) / 3 * 4;

// The stored form of a name a host sends (Base64) into `stored`, and back.
// Encoding refuses a name longer than kMaxViewNameBytes (false, logged,
// `stored` unchanged); decoding fails on text that is not Base64.
bool preset_name_encode(const std::string& raw, std::string& stored);
bool preset_name_decode(const std::string& stored, std::string& raw);
// True when `stored` may become a view's name: UTF-8, since the settings file
// keeps it as a protobuf string, and at most kMaxStoredNameSize bytes.
// Otherwise logs why and returns false.
bool is_storable_view_name(const std::string& stored);
// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(const std::string& bytes);
// `bytes` with control characters written as \xNN, for log lines.
std::string escape_for_log(const std::string& bytes);
