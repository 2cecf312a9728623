/*
 * Implements camera view presets. PresetData is a stored pose (gimbal angles, zoom ratio, crop
 * window, base pitch and name) with its full and simplified binary records and its JSON.
 * PresetActions is a fixed block of camera settings that is sent when a preset is reached. Preset
 * validates and repairs a pose against the live devices, stores itself in the settings protobuf,
 * and moves the camera. A move is two steps: action() sends the gimbal, zoom and crop commands at
 * once, then a loop polls the live pose until it matches within tolerance or times out, either on
 * the calling thread or on the worker pool. All device access goes through preset_devices(), which
 * must be installed before any validation, repair or move.
 */
#include "Settings/Preset.h"

#include <glog/logging.h>

#include <limits>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include "Proto/TransceiverLocal.h"
#include "Proto/kelo_proto_util.h"
#include "Settings/PresetDevices.h"
#include "Settings/USetings.pb.h"
#include "kelo_core/Base64.h"
#include "kelo_core/BoundBox.h"
#include "kelo_core/Clock.h"
#include "kelo_core/EventPoller.h"
#include "kelo_core/Installed.h"
#include "kelo_core/LittleEndian.h"
#include "kelo_core/LogLimit.h"

namespace {

// Offsets of the full record; the simplified one is laid out in its reader.
struct RecordOffset {
    // The full record is packed: a 4-byte id, a 1-byte flag, then eight float32 values from PAN to
    // BASE_PITCH. That makes 5 + 8 × 4 = 37, which is where NAME begins.
    enum : int {
        ID = 0,
        FLAG = 4,
        PAN = 5,
        PITCH = 9,
        ROLL = 13,
        RATIO = 17,
        CX = 21,
        CY = 25,
        ALPHA = 29,
        BASE_PITCH = 33,
        NAME = 37,
    };
};

// The actions are sent like every other camera notification: one send, and
// no record is kept for a NON packet anyway.
constexpr int kTriggerIntervalMs = 500;
constexpr int kTriggerMaxSends = 1;

// The zoom's share of the move time: seconds per unit of ratio at speed 1.
constexpr float kZoomTimePerRatio = 22.5f;

// Valid ranges, degrees and ratios. The slack on the ratio and on the crop
// edges lets values that went through float arithmetic pass.
constexpr float kPanLimit = 180.0f;
constexpr float kPitchLimit = 90.0f;
constexpr float kRollLimit = 180.0f;
constexpr float kRatioMinValid = 0.999f;
constexpr float kRatioSlack = 0.001f;
constexpr float kCropSlack = 0.001f;
constexpr float kBasePitchMax = 90.0f;

// The six field labels of the actions' log text, each 28 characters.
const char* const kActionLabels[] = {
    "[ai_tracker_type         ]: ", "[ai_tracker_speed        ]: ", "[auto_focus              ]: ",
    "[auto_focus_priority     ]: ", "[manual_focus_val        ]: ", "[auto_exposure           ]: ",
    "[auto_exposure_priority  ]: ", "[ev_compensation         ]: ", "[manual_shutter          ]: ",
    "[manual_iso              ]: ", "[wb_type                 ]: ", "[manual_wb_color_temp    ]: ",
};

// The fixed 37 bytes of the full record.
PresetData readFixed(const uint8_t* p, const std::string& name) {
    // Reads with no bounds check of its own. readRecord calls it only after its length checks
    // pass. Values are taken as stored, and range repair is left to Preset.
    PresetData d;
    d.id = static_cast<int32_t>(le::get32(p + RecordOffset::ID));
    d.gimbal_degree_as_euler = p[RecordOffset::FLAG] != 0;
    d.pan = le::getF32(p + RecordOffset::PAN);
    d.pitch = le::getF32(p + RecordOffset::PITCH);
    d.roll = le::getF32(p + RecordOffset::ROLL);
    d.ratio = le::getF32(p + RecordOffset::RATIO);
    d.cx = le::getF32(p + RecordOffset::CX);
    d.cy = le::getF32(p + RecordOffset::CY);
    d.alpha = le::getF32(p + RecordOffset::ALPHA);
    d.base_pitch = le::getF32(p + RecordOffset::BASE_PITCH);
    d.name = name;
    return d;
}

// Writes in RecordOffset order, so readFixed reads the fields back in place. Example: the name
// "ab" gives 37 + 2 + 1 = 40 bytes with its NUL, or 37 bytes without the name.
std::string fullRecord(const PresetData& d, bool withName) {
    std::string out;
    out.reserve(static_cast<size_t>(d.serialize_size()));
    le::append32(out, static_cast<uint32_t>(d.id));
    le::append8(out, d.gimbal_degree_as_euler ? 1 : 0);
    for (float v : {d.pan, d.pitch, d.roll, d.ratio, d.cx, d.cy, d.alpha, d.base_pitch})
        le::appendF32(out, v);
    if (withName) {
        out += d.name;
        out.push_back('\0');
    }
    return out;
}

// Reads one full record with its name into `out`. The record arrives from
// outside, so every refusal is a logged false, never a stop.
bool readRecord(const uint8_t* data, int size, PresetData& out, int& length) {
    // Refuses a null pointer or a buffer shorter than parse_min_size before reading any byte.
    if (data == nullptr || size < PresetData::parse_min_size) {
        LOG_LIMITED(ERROR) << "size less than " << PresetData::parse_min_size << ". size=" << size;
        return false;
    }
    const uint8_t* name = data + RecordOffset::NAME;
    const size_t room = static_cast<size_t>(size) - RecordOffset::NAME;
    // memchr searches only the bytes after offset 37, so it never reads past `size`. When no NUL
    // is found, the name length becomes that whole room.
    const void* nul = std::memchr(name, 0, room);
    const int64_t nameLen = nul ? static_cast<const uint8_t*>(nul) - name : static_cast<int64_t>(room);
    // 64 bits: with no NUL the sum is one more than `size`, which may be INT_MAX.
    const int64_t required = nameLen + PresetData::parse_min_size;
    // required is the length returned to the caller, so a reader of consecutive records knows
    // where the next one starts.
    if (required > size) {
        LOG_LIMITED(ERROR) << "name_len = " << nameLen << ", required " << required
                           << " bytes. but size = " << size;
        return false;
    }
    std::string text(reinterpret_cast<const char*>(name), static_cast<size_t>(nameLen));
    // The settings file stores names as protobuf strings, which must be
    // UTF-8: a name that is not would make the whole file unreadable.
    if (!is_valid_utf8(text)) {
        LOG_LIMITED(ERROR) << "preset name refused: not valid UTF-8. name=" << escape_for_log(text);
        return false;
    }
    // `out` is written only after every check has passed, so a refusal leaves it untouched.
    out = readFixed(data, text);
    length = static_cast<int>(required);
    return true;
}

// A name that is not UTF-8 cannot be printed as a JSON string.
std::string jsonSafeName(const std::string& name) {
    return is_valid_utf8(name) ? name : escape_for_log(name);
}

// The largest zoom ratio, read from the camera at the first use of each
// reader and kept for the process's life.
float readMaxRatio() {
    return preset_devices()->zoom_range();
}
// Each of these three caches its own value at its own first call. The ratio test, the crop test
// and the zoom repair can therefore hold zoom ranges read at different moments, and none of them
// re-reads later.
float maxRatioOfRatioTest() {
    static const float kept = readMaxRatio();
    return kept;
}
float maxRatioOfCropTest() {
    static const float kept = readMaxRatio();
    return kept;
}
float maxRatioOfZoomRepair() {
    static const float kept = readMaxRatio();
    return kept;
}

bool allFinite(std::initializer_list<float> values) {
    for (float v : values) {
        if (!std::isfinite(v)) return false;
    }
    return true;
}

BoundBox<float> currentCropBox() {
    return preset_devices()->crop_box();
}

// Strictly within tolerance; a difference that is not a number is not.
bool within(float target, float current, float tolerance) {
    // Example: within(10, 11.5, 2) is true, while within(10, 12, 2) is false. With a tolerance of
    // float max, any finite difference passes.
    return std::fabs(target - current) < tolerance;
}

// The job of invoke: polls until arrival or the time-out, then applies the
// actions on arrival and reports. Everything it uses is its own copy.
void arrivalWait(const PresetData& target, const PresetActions& actions, const PresetControlParam& param,
                 const PresetAllowedError& tolerance, int timeout_ms, const Preset::DoneCallback& on_done) {
    // Polls every kPollMs until arrival or timeout_ms. Only on arrival are the actions triggered
    // and `reached` set. on_done always runs exactly once, with the outcome.
    const Clock<> clock;
    timesource::Sleeper sleeper;
    bool reached = false;
    while (clock.elapsed_ms() < timeout_ms) {
        const PresetData current = preset_func_get_current_position(target.gimbal_degree_as_euler);
        if (preset_func_is_preset_arrived(current, target, param, tolerance)) {
            LOG(WARNING) << "preset(" << target.id << ") has been reached.";
            reached = true;
            break;
        }
        sleeper.sleep_for(std::chrono::milliseconds(Preset::kPollMs));
    }
    if (clock.elapsed_ms() > timeout_ms) {
        LOG(ERROR) << "preset(" << target.id << ") not reached due to timeout (" << timeout_ms << " ms.)";
        print_preset_error_info(preset_func_get_current_position(target.gimbal_degree_as_euler), target,
                                param, tolerance);
    }
    if (reached) {
        LOG(WARNING) << "trigger actions for preset:" << actions.print();
        actions.trigger();
    }
    // Runs on whichever thread ran the job: the worker-pool thread when invoke ran in the
    // background.
    if (on_done) on_done(reached);
}

// Posts `job` to a worker-pool poller; false when the pool is full or
// shutting down.
bool postToPool(std::function<void()> job) {
    return WorkThreadPool::Instance().getPoller()->post(std::move(job), true);
}

}  // namespace

// ---- PresetData --------------------------------------------------------------

bool PresetData::parse_once(const uint8_t* data, int size) {
    // Parses into a temporary, so a refused record leaves *this unchanged. The record length is
    // discarded.
    PresetData parsed;
    int length = 0;
    if (!readRecord(data, size, parsed, length)) return false;
    *this = std::move(parsed);
    return true;
}

// Works like parse_once but returns the bytes used, or 0 on refusal. optioncodec::Reader::preset
// relies on this to advance past the record.
int PresetData::parse(const uint8_t* data, int size) {
    PresetData parsed;
    int length = 0;
    if (!readRecord(data, size, parsed, length)) return 0;
    *this = std::move(parsed);
    return length;
}

// Simplified record, 24 bytes, little-endian:
//   0 id int32, 4 pan, 8 pitch, 12 roll, 16 ratio, 20 base_pitch (float32)
bool PresetData::parse_as_simplified(const uint8_t* data, int size) {
    // The name is left as it was, and the flag is forced to false because this form has no flag
    // byte.
    if (data == nullptr || size < kSimplifiedSize) {
        LOG_LIMITED(ERROR) << "size less than " << kSimplifiedSize << ". size=" << size;
        return false;
    }
    id = static_cast<int32_t>(le::get32(data));
    gimbal_degree_as_euler = false;
    pan = le::getF32(data + 4);
    pitch = le::getF32(data + 8);
    roll = le::getF32(data + 12);
    ratio = le::getF32(data + 16);
    base_pitch = le::getF32(data + 20);
    // No crop in this form: the whole frame.
    cx = 0.5f;
    cy = 0.5f;
    alpha = 1.0f;
    return true;
}

// With with_name false, only the 37 fixed bytes are written, with no NUL.
Buffer::Ptr PresetData::serialize_as_buffer(bool with_name) const {
    return BufferRaw::make(fullRecord(*this, with_name));
}

// Too little room is fatal through the CHECK rather than producing a short write.
int PresetData::serialize(uint8_t* dst, int size) const {
    const std::string bytes = fullRecord(*this, true);
    CHECK(size >= static_cast<int>(bytes.size())) << "room " << size << " for a record of " << bytes.size();
    std::memcpy(dst, bytes.data(), bytes.size());
    return static_cast<int>(bytes.size());
}

std::string PresetData::serialize() const {
    return fullRecord(*this, true);
}

// Writes 4 + 5 × 4 = 24 bytes, the layout parse_as_simplified reads. The flag, the crop window and
// the name are not carried.
Buffer::Ptr PresetData::serialize_as_simplified() const {
    std::string out;
    le::append32(out, static_cast<uint32_t>(id));
    for (float v : {pan, pitch, roll, ratio, base_pitch}) le::appendF32(out, v);
    return BufferRaw::make(out);
}

// The name goes through escape_for_log, so control bytes, and every byte above 0x7f when the name
// is not UTF-8, print as \xNN.
std::string PresetData::print() const {
    std::ostringstream os;
    os << "id=" << id << ", gimbal_degree_as_euler=" << (gimbal_degree_as_euler ? 1 : 0) << ", pan=" << pan
       << ", pitch=" << pitch << ", roll=" << roll << ", ratio=" << ratio << ", cx=" << cx << ", cy=" << cy
       << ", alpha=" << alpha << ", base=" << base_pitch << ", name=(base64)" << escape_for_log(name);
    return os.str();
}

// Floats are widened to double for JSON. A name that is not UTF-8 goes out escaped, so the
// document can still be produced.
nlohmann::json PresetData::to_json() const {
    return nlohmann::json{
        {"id", id},
        {"gimbal_degree_as_euler", gimbal_degree_as_euler},
        {"pan", static_cast<double>(pan)},
        {"pitch", static_cast<double>(pitch)},
        {"roll", static_cast<double>(roll)},
        {"ratio", static_cast<double>(ratio)},
        {"cx", static_cast<double>(cx)},
        {"cy", static_cast<double>(cy)},
        {"alpha", static_cast<double>(alpha)},
        {"base_pitch", static_cast<double>(base_pitch)},
        {"name", jsonSafeName(name)},
    };
}

// ---- PresetActions -----------------------------------------------------------

void PresetActions::reset() {
    // The not-set pattern is built once, then copied in on every reset. Bytes not assigned here
    // stay 0.
    static const std::array<uint8_t, kSize> kNotSet = [] {
        std::array<uint8_t, kSize> b{};
        b[0] = 0xFE;                                // ai_tracker_type -2
        b[1] = b[2] = b[3] = 0xFF;                  // tracker speed, auto focus and its priority -1
        b[4] = b[5] = 0xFF;                         // manual_focus_val -1
        b[6] = b[7] = 0xFF;                         // auto exposure and its priority -1
        b[8] = 0x80;                                // ev_compensation -128
        for (int i = 9; i < 16; ++i) b[i] = 0xFF;   // shutter, iso, wb type, wb temperature -1
        for (int i = 20; i < 24; ++i) b[i] = 0xFF;  // the reserved word that is all ones
        return b;
    }();
    bytes_ = kNotSet;
}

// Needs at least kSize bytes and copies only the first kSize, ignoring any extra. A null or short
// buffer leaves the current actions unchanged.
bool PresetActions::parseFromBytes(const Buffer::Ptr& buf) {
    if (!buf || buf->size() < kSize) return false;
    std::memcpy(bytes_.data(), buf->data(), kSize);
    return true;
}

bool PresetActions::parseFromBytes(const std::string& bytes) {
    if (bytes.size() < static_cast<size_t>(kSize)) return false;
    std::memcpy(bytes_.data(), bytes.data(), kSize);
    return true;
}

Buffer::Ptr PresetActions::serializeAsBytes() const {
    return BufferRaw::make(reinterpret_cast<const char*>(bytes_.data()), bytes_.size());
}

// Reads the little-endian 16-bit field at byte offset `at` as signed, so 0xFFFF reads as -1.
int PresetActions::i16(int at) const {
    return static_cast<int16_t>(le::get16(bytes_.data() + at));
}

// kActionLabels is indexed in step with `values`, so the two lists must keep the same order and
// count.
std::string PresetActions::print() const {
    const int values[] = {ai_tracker_type(),
                          ai_tracker_speed(),
                          auto_focus(),
                          auto_focus_priority(),
                          manual_focus_val(),
                          auto_exposure(),
                          auto_exposure_priority(),
                          ev_compensation(),
                          manual_shutter(),
                          manual_iso(),
                          wb_type(),
                          manual_wb_color_temp()};
    std::ostringstream os;
    for (size_t i = 0; i < std::size(values); ++i) {
        os << '\n' << kActionLabels[i] << values[i];
    }
    return os.str();
}

nlohmann::json PresetActions::to_json() const {
    return nlohmann::json{
        {"ai_tracker_type", ai_tracker_type()},
        {"ai_tracker_speed", ai_tracker_speed()},
        {"auto_focus", auto_focus()},
        {"auto_focus_priority", auto_focus_priority()},
        {"manual_focus_val", manual_focus_val()},
        {"auto_exposure", auto_exposure()},
        {"auto_exposure_priority", auto_exposure_priority()},
        {"ev_compensation", ev_compensation()},
        {"manual_shutter", manual_shutter()},
        {"manual_iso", manual_iso()},
        {"wb_type", wb_type()},
        {"manual_wb_color_temp", manual_wb_color_temp()},
    };
}

void PresetActions::trigger() const {
    send_to_camera(kTriggerCmd, serializeAsBytes(), kTriggerIntervalMs, kTriggerMaxSends);
}

// ---- Preset: records ---------------------------------------------------------

Preset::Preset(const PresetData& data, bool check) : data_(data) {
    // The range checks run before the actions are touched. With this constructor the actions
    // always start from the not-set pattern.
    if (check) check_self();
    actions_.reset();
}

Preset::Preset(const USettings::Preset& pb, bool check) {
    load_from_pb(pb);
    if (check) check_self();
}

// A short or null buffer only logs and keeps the previous actions.
void Preset::set_actions(const Buffer::Ptr& buf) {
    if (!actions_.parseFromBytes(buf))
        LOG_LIMITED(ERROR) << "update actions failed. pBuf=" << printBuffer(buf);
}

void Preset::load_from_pb(const USettings::Preset& pb) {
    data_.id = pb.id();
    data_.gimbal_degree_as_euler = pb.gimbal_degree_as_euler();
    data_.pan = pb.pan();
    data_.pitch = pb.pitch();
    data_.roll = pb.roll();
    data_.ratio = pb.ratio();
    data_.cx = pb.cx();
    data_.cy = pb.cy();
    data_.alpha = pb.alpha();
    data_.base_pitch = pb.base_pitch();
    // A name that is not UTF-8 is not taken, and data_.name keeps whatever it held before.
    if (is_valid_utf8(pb.name())) {
        data_.name = pb.name();
    } else {
        LOG_LIMITED(ERROR) << "preset name refused: not valid UTF-8. name=" << escape_for_log(pb.name());
    }
    if (!actions_.parseFromBytes(pb.actions())) {
        LOG(WARNING) << "pb_preset actions has not enough data, skipped. pb_preset.actions().size() = "
                     << pb.actions().size();
    }
}

void Preset::sync_to_pb(USettings::Preset& pb) const {
    pb.set_id(data_.id);
    pb.set_gimbal_degree_as_euler(data_.gimbal_degree_as_euler);
    pb.set_pan(data_.pan);
    pb.set_pitch(data_.pitch);
    pb.set_roll(data_.roll);
    pb.set_ratio(data_.ratio);
    pb.set_cx(data_.cx);
    pb.set_cy(data_.cy);
    pb.set_alpha(data_.alpha);
    pb.set_base_pitch(data_.base_pitch);
    pb.set_name(data_.name);
    // Always stores exactly kSize bytes, which is the size parseFromBytes needs to read them back.
    pb.set_actions(reinterpret_cast<const char*>(actions_.bytes().data()), PresetActions::kSize);
}

nlohmann::json Preset::to_json() const {
    nlohmann::json j = data_.to_json();
    // The option exports have always shown the flag as a string.
    j["gimbal_degree_as_euler"] = data_.gimbal_degree_as_euler ? "true" : "false";
    j["actions"] = actions_.to_json();
    return j;
}

// ---- Preset: ranges and repairs ----------------------------------------------

bool Preset::is_pan_valid(float pan) {
    // The interval is open: exactly 180, exactly -180 and NaN are all invalid.
    return std::isfinite(pan) && -kPanLimit < pan && pan < kPanLimit;
}

bool Preset::is_pitch_valid(float pitch) {
    return std::isfinite(pitch) && -kPitchLimit < pitch && pitch < kPitchLimit;
}

bool Preset::is_roll_valid(float roll) {
    return std::isfinite(roll) && -kRollLimit < roll && roll < kRollLimit;
}

bool Preset::is_ratio_valid(float ratio) {
    // Example: with a zoom range of 4, ratios from 0.999 to 4.001 pass.
    return std::isfinite(ratio) && kRatioMinValid <= ratio && ratio <= maxRatioOfRatioTest() + kRatioSlack;
}

bool Preset::is_crop_valid(float cx, float cy, float alpha) {
    if (!allFinite({cx, cy, alpha})) return false;
    const float half = alpha / 2;
    // alpha is the window's size as a fraction of the frame. Example: with a zoom range of 4,
    // alpha must be at least 0.25. cx 0.3 with alpha 0.6 puts the left edge at 0, so that window
    // passes.
    return 1.0f / maxRatioOfCropTest() <= alpha && alpha <= 1.0f && cx - half >= -kCropSlack &&
           cy - half >= -kCropSlack && cx + half <= 1.0f + kCropSlack && cy + half <= 1.0f + kCropSlack;
}

bool Preset::is_base_valid(float base_pitch) {
    // Both ends are excluded, so 0 and 90 fail.
    return std::isfinite(base_pitch) && 0.0f < base_pitch && base_pitch < kBasePitchMax;
}

// Reads the live angle in the same convention the preset stores, Euler or motor, so a repaired
// value matches the others.
float Preset::get_pan_as_current() const {
    const PresetPose s = preset_devices()->gimbal_pose();
    return data_.gimbal_degree_as_euler ? s.pan_euler : s.pan_motor;
}

float Preset::get_pitch_as_current() const {
    const PresetPose s = preset_devices()->gimbal_pose();
    return data_.gimbal_degree_as_euler ? s.pitch_euler : s.pitch_motor;
}

float Preset::get_roll_as_current() const {
    const PresetPose s = preset_devices()->gimbal_pose();
    return data_.gimbal_degree_as_euler ? s.roll_euler : s.roll_motor;
}

float Preset::get_ratio_as_current() {
    return preset_devices()->zoom_ratio();
}

std::tuple<float, float, float> Preset::get_crop_as_default() {
    // Example: at zoom 2 the default window is centred, with alpha 0.5.
    return {0.5f, 0.5f, 1.0f / get_ratio_as_current()};
}

void Preset::check_self() {
    // Repairs run in the order angles, then zoom and crop, then base. Each step replaces invalid
    // values with live readings, so the devices must be installed first.
    check_ptr();
    check_zoom();
    check_base();
}

void Preset::check_ptr() {
    if (!is_pan_valid(data_.pan)) data_.pan = get_pan_as_current();
    if (!is_pitch_valid(data_.pitch)) data_.pitch = get_pitch_as_current();
    if (!is_roll_valid(data_.roll)) data_.roll = get_roll_as_current();
}

// The ratio wins over the window; a window that does not match it is
// replaced by the centred window of that ratio.
void Preset::check_zoom() {
    PresetData& d = data_;
    if (is_ratio_valid(d.ratio)) {
        LOG(WARNING) << "Use Ratio to init preset.";
        const float maxRatio = maxRatioOfZoomRepair();
        // The ratio test accepts 0.999 to max + 0.001, and these branches pull that slack back
        // into [1, max]. Example: ratio 0.9995 becomes 1, with alpha 1.
        if (d.ratio < 1.0f) {
            d.ratio = 1.0f;
            d.alpha = 1.0f;
        } else if (d.ratio > maxRatio) {
            d.ratio = maxRatio;
            d.alpha = 1.0f / maxRatio;
        } else {
            d.alpha = 1.0f / d.ratio;
        }
        d.cx = 0.5f;
        d.cy = 0.5f;
    } else if (is_crop_valid(d.cx, d.cy, d.alpha)) {
        LOG(WARNING) << "Use Roi to init preset.";
        const auto clamp01 = [](float v) { return std::clamp(v, 0.0f, 1.0f); };
        const float half = d.alpha / 2;
        BoundBox<float> box;
        // Example: cx 0.7005, cy 0.5 and alpha 0.6 give a right edge of 1.0005, which is clamped
        // to 1. The window becomes x from 0.4005 to 1, with cx 0.70025 and alpha 0.5995, and the
        // ratio becomes 1/0.5995.
        box.reset(clamp01(d.cx - half), clamp01(d.cy - half), clamp01(d.cx + half), clamp01(d.cy + half));
        // Only the clamped width sets the ratio and alpha. The clamped height moves cy but is used
        // nowhere else.
        d.ratio = 1.0f / (box.x1 - box.x0);
        d.cx = (box.x0 + box.x1) / 2;
        d.cy = (box.y0 + box.y1) / 2;
        d.alpha = box.x1 - box.x0;
    } else {
        LOG(WARNING) << "Use Current Location to init preset.";
        d.cx = 0.5f;
        d.cy = 0.5f;
        // Falls back to the live zoom, and the ratio is recomputed from alpha so the two agree.
        d.alpha = 1.0f / get_ratio_as_current();
        d.ratio = 1.0f / d.alpha;
    }
}

void Preset::check_base() {
    if (!is_base_valid(data_.base_pitch)) data_.base_pitch = get_base_as_current();
}

void Preset::update_z(float ratio) {
    // These setters never refuse a value: an invalid ratio is replaced by the live zoom ratio.
    // Unlike check_zoom, this one does not recompute the crop window to match.
    data_.ratio = is_ratio_valid(ratio) ? ratio : get_ratio_as_current();
}

void Preset::update_pt(float pan, float pitch) {
    data_.pan = is_pan_valid(pan) ? pan : get_pan_as_current();
    data_.pitch = is_pitch_valid(pitch) ? pitch : get_pitch_as_current();
}

void Preset::update_ptz(float pan, float pitch, float ratio) {
    update_pt(pan, pitch);
    update_z(ratio);
}

void Preset::update_ptr(float pan, float pitch, float roll) {
    // Roll is set first, then pan and pitch go through update_pt with the same fallback to live
    // values.
    data_.roll = is_roll_valid(roll) ? roll : get_roll_as_current();
    update_pt(pan, pitch);
}

void Preset::update_ptrz(float pan, float pitch, float roll, float ratio) {
    update_ptr(pan, pitch, roll);
    update_z(ratio);
}

void Preset::update_crop_roi(float cx, float cy, float alpha) {
    // The three values are taken or replaced together, so a single bad value resets the whole
    // window to the centred default.
    if (is_crop_valid(cx, cy, alpha)) {
        data_.cx = cx;
        data_.cy = cy;
        data_.alpha = alpha;
    } else {
        std::tie(data_.cx, data_.cy, data_.alpha) = get_crop_as_default();
    }
}

void Preset::update_base_pitch(float base_pitch) {
    data_.base_pitch = is_base_valid(base_pitch) ? base_pitch : get_base_as_current();
}

// ---- Preset: moves -----------------------------------------------------------

void Preset::action(const PresetControlParam& param) const {
    // The move time is computed from the live pose and zoom before any command is sent. The zoom
    // command uses kZoomSpeed rather than this time.
    const float seconds = get_ptz_move_time_ref(data_, param.speed);
    const auto devices = preset_devices();
    if (param.gimbal) devices->move_gimbal(data_.roll, data_.pitch, data_.pan, seconds);
    if (param.zoom) devices->set_zoom(kZoomSpeed, data_.ratio, true);
    if (param.crop) {
        BoundBox<float> box;
        box.reset(std::vector<float>{data_.cx, data_.cy, data_.alpha, data_.alpha}, false, true);
        devices->send_crop(true, box);
    }
}

void Preset::invoke(const Callback& on_start, const DoneCallback& on_done, const PresetControlParam& param,
                    const PresetAllowedError& tolerance, int timeout_ms, bool in_background) const {
    // on_start runs on the caller's thread before any command goes out.
    if (on_start) on_start();
    action(param);
    // The job captures copies of the pose, the actions and the parameters, so it does not need
    // this Preset to still exist when it runs on the pool.
    auto job = [target = data_, actions = actions_, param, tolerance, timeout_ms, on_done] {
        arrivalWait(target, actions, param, tolerance, timeout_ms, on_done);
    };
    if (!in_background) {
        // In the foreground the caller blocks for the whole wait, up to about timeout_ms.
        job();
        return;
    }
    if (!postToPool(std::move(job))) {
        LOG_LIMITED(ERROR) << "preset(" << data_.id
                           << ") wait not started: the worker pool is full or stopping.";
        // When the wait cannot start, on_done still runs once, with false, on the caller's thread.
        if (on_done) on_done(false);
    }
}

void Preset::wait_to_arrived(const Callback& on_finish, const PresetControlParam& param,
                             const PresetAllowedError& tolerance, int timeout_ms) const {
    // Only waits: no actions are triggered, and on_finish is not told whether the pose was
    // reached.
    auto job = [target = data_, param, tolerance, timeout_ms, on_finish] {
        const Clock<> clock;
        timesource::Sleeper sleeper;
        while (clock.elapsed_ms() < timeout_ms) {
            const PresetData current = preset_func_get_current_position(target.gimbal_degree_as_euler);
            if (preset_func_is_preset_arrived(current, target, param, tolerance)) break;
            sleeper.sleep_for(std::chrono::milliseconds(kPollMs));
        }
        if (on_finish) on_finish();
    };
    if (!postToPool(std::move(job))) {
        LOG_LIMITED(ERROR) << "preset(" << data_.id
                           << ") wait not started: the worker pool is full or stopping.";
        // If posting fails, on_finish runs on the caller's thread.
        if (on_finish) on_finish();
    }
}

// ---- free functions ----------------------------------------------------------

PresetControlParam stored_view_move(float speed) {
    // Gimbal and zoom are moved and tested. Crop and base are neither sent nor compared.
    PresetControlParam p;
    p.gimbal = true;
    p.zoom = true;
    p.crop = false;
    p.base = false;
    p.speed = speed;
    return p;
}

PresetAllowedError angle_and_zoom_tolerance(float pan, float pitch, float ratio) {
    // float max lets the remaining fields pass any finite difference, so only pan, pitch and ratio
    // decide arrival.
    constexpr float kAny = std::numeric_limits<float>::max();
    PresetAllowedError e;
    e.pan = pan;
    e.pitch = pitch;
    e.ratio = ratio;
    e.roll = e.cx = e.cy = e.alpha = e.base_pitch = kAny;
    return e;
}

PresetAllowedError stored_view_tolerance() {
    // Allows 2 degrees in pan and pitch, and 0.03 in zoom ratio.
    return angle_and_zoom_tolerance(2.0f, 2.0f, 0.03f);
}

// Returns the larger of two times, each divided by the speed: the angular distance, and the zoom
// change times 22.5. Example: going from pan 0, pitch 0 to pan 30, pitch 40 at speed 10 covers a
// distance of 50, giving 5 s. Zooming from 1 to 3 gives 2 × 22.5 / 10 = 4.5 s, so the result is 5
// s.
float get_ptz_move_time_ref(const PresetData& target, float speed) {
    // Written so that a speed that is not a number also takes the minimum:
    // the speed is divided by below.
    const float s = speed >= PresetControlParam::kMinSpeed ? speed : PresetControlParam::kMinSpeed;
    const PresetPose status = preset_devices()->gimbal_pose();
    // The distance uses the live motor angles, computed in double, whatever convention the target
    // stores.
    const double dPitch = target.pitch - status.pitch_motor;
    const double dPan = target.pan - status.pan_motor;
    const auto d = static_cast<float>(std::sqrt(dPitch * dPitch + dPan * dPan));
    const float z = std::fabs(Preset::get_ratio_as_current() - target.ratio) * kZoomTimePerRatio / s;
    const float t = d / s;
    return z > t ? z : t;
}

PresetData preset_func_get_current_position(bool euler) {
    const PresetPose status = preset_devices()->gimbal_pose();
    PresetData d;
    // id, flag and base_pitch are fixed at 0, false and 0. A test with param.base therefore
    // compares the target's base against 0.
    d.id = 0;
    d.gimbal_degree_as_euler = false;
    d.pan = euler ? status.pan_euler : status.pan_motor;
    d.pitch = euler ? status.pitch_euler : status.pitch_motor;
    d.roll = euler ? status.roll_euler : status.roll_motor;
    d.ratio = Preset::get_ratio_as_current();
    const BoundBox<float> crop = currentCropBox();
    // The crop is reported as its centre and width. The box's height is not read.
    d.cx = (crop.x0 + crop.x1) / 2;
    d.cy = (crop.y0 + crop.y1) / 2;
    d.alpha = crop.x1 - crop.x0;
    d.base_pitch = 0.0f;
    return d;
}

bool preset_func_is_preset_arrived(const PresetData& current, const PresetData& target,
                                   const PresetControlParam& param, const PresetAllowedError& tolerance) {
    // Each group is tested only when its param flag is set, so a param with no flags set counts as
    // arrived at once.
    if (param.gimbal && !(within(target.pan, current.pan, tolerance.pan) &&
                          within(target.pitch, current.pitch, tolerance.pitch) &&
                          within(target.roll, current.roll, tolerance.roll))) {
        return false;
    }
    if (param.zoom && !within(target.ratio, current.ratio, tolerance.ratio)) return false;
    if (param.crop &&
        !(within(target.cx, current.cx, tolerance.cx) && within(target.cy, current.cy, tolerance.cy) &&
          within(target.alpha, current.alpha, tolerance.alpha))) {
        return false;
    }
    if (param.base && !within(target.base_pitch, current.base_pitch, tolerance.base_pitch)) return false;
    return true;
}

void print_preset_error_info(const PresetData& current, const PresetData& target,
                             const PresetControlParam& param, const PresetAllowedError& tolerance) {
    struct Value {
        bool enabled;
        const char* leadIn;
        float target, current, tolerance;
    };
    // Uses the same groups and tests as the arrival check, so the lines name exactly the fields
    // that blocked arrival.
    const Value values[] = {
        {param.gimbal, "pan move error: ref=", target.pan, current.pan, tolerance.pan},
        {param.gimbal, "pitch move error: ref=", target.pitch, current.pitch, tolerance.pitch},
        {param.gimbal, "roll move error: ref=", target.roll, current.roll, tolerance.roll},
        {param.zoom, "ratio move error: ref=", target.ratio, current.ratio, tolerance.ratio},
        {param.crop, "cx move error: ref=", target.cx, current.cx, tolerance.cx},
        {param.crop, "cy move error: ref=", target.cy, current.cy, tolerance.cy},
        {param.crop, "alpha move error: ref=", target.alpha, current.alpha, tolerance.alpha},
        {param.base, "base_pitch move error: ref=", target.base_pitch, current.base_pitch,
         tolerance.base_pitch},
    };
    std::ostringstream os;
    for (const Value& v : values) {
        if (!v.enabled) continue;
        // Reported exactly when the arrival test fails on it, not-a-number included.
        if (within(v.target, v.current, v.tolerance)) continue;
        os << v.leadIn << v.target << ", curr=" << v.current << ", error limits=" << v.tolerance << ". \n";
    }
    // Logs even when no line was collected.
    LOG(ERROR) << "preset move failed. \n" << os.str();
}

bool preset_name_encode(const std::string& raw, std::string& stored) {
    // The limit applies to the raw bytes, before base64, which grows them by a third, rounded up
    // to whole groups. Example: 30 raw bytes are stored as 40.
    if (raw.size() > kMaxViewNameBytes) {
        LOG_LIMITED(ERROR) << "preset name refused: " << raw.size() << " bytes, at most "
                           << kMaxViewNameBytes;
        return false;
    }
    stored = encode_base64(raw);
    return true;
}

bool preset_name_decode(const std::string& stored, std::string& raw) {
    return decode_base64(stored, raw);
}

bool is_storable_view_name(const std::string& stored) {
    // Checks the stored, encoded form against kMaxStoredNameSize first, then against UTF-8, which
    // protobuf strings require.
    if (stored.size() > kMaxStoredNameSize) {
        LOG_LIMITED(ERROR) << "preset name refused: stored form of " << stored.size() << " bytes, at most "
                           << kMaxStoredNameSize;
        return false;
    }
    if (!is_valid_utf8(stored)) {
        LOG_LIMITED(ERROR) << "preset name refused: not valid UTF-8. name=" << escape_for_log(stored);
        return false;
    }
    return true;
}

bool is_valid_utf8(const std::string& bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        const unsigned c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len = 0;
        unsigned lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
        // Lead bytes C0, C1 and F5 through FF fail here. Example: E0 A0 80 passes, while E0 80 80
        // fails on its second byte.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;  // no overlong forms
            if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;  // no overlong forms
            if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
        } else {
            return false;
        }
        // A sequence cut off by the end of the string fails.
        if (n - i < len) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (size_t k = 2; k < len; ++k) {
            if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
        }
        i += len;
    }
    return true;
}

std::string escape_for_log(const std::string& bytes) {
    static const char kHex[] = "0123456789abcdef";
    // Bytes above 0x7f pass as they are when they form UTF-8 text.
    const bool utf8 = is_valid_utf8(bytes);
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && !utf8)) {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

// ---- the devices -------------------------------------------------------------

namespace {
Installed<PresetDevices>& installedDevices() {
    // A function-local static, built on first use and shared by every caller.
    static Installed<PresetDevices> installed;
    return installed;
}
}  // namespace

void set_preset_devices(PresetDevices devices) {
    // Replaces any earlier installation.
    installedDevices().set(std::move(devices));
}

std::shared_ptr<const PresetDevices> preset_devices() {
    auto devices = installedDevices().get();
    // Fatal when nothing is installed, so every repair, every zoom-range check and every move
    // needs set_preset_devices first.
    CHECK(devices) << "the presets' devices are not installed";
    return devices;
}
