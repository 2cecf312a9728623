#pragma once

#include <glog/logging.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "Settings/Preset.h"
#include "kelo_core/LittleEndian.h"

// The building blocks of the options' binary forms: packed, little-endian, float32
// IEEE-754, each flag one byte (written 0 or 1, read as true when not 0), a
// preset as the full record with its name and without its camera actions.
namespace optioncodec {

// Appends fields to a binary form under construction.
class Writer {
public:
    void flag(bool v) { le::append8(out_, v ? 1 : 0); }
    void u8(uint8_t v) { le::append8(out_, v); }
    void i32(int32_t v) { le::append32(out_, static_cast<uint32_t>(v)); }
    void f32(float v) { le::appendF32(out_, v); }
    void preset(const PresetData& d) { out_ += d.serialize(); }

    const std::string& bytes() const { return out_; }

private:
    std::string out_;
};

// Reads fields of a binary form that arrived from outside. Every read checks
// the room left first; once one has failed, `ok` stays false and the reads
// give zeros, so a caller reads the whole layout and tests `ok` once.
class Reader {
public:
    Reader(const uint8_t* data, int size) : data_(data), size_(data ? size : 0) {}

    bool flag() { return u8() != 0; }
    uint8_t u8() { return need(1) ? data_[at_++] : 0; }
    int32_t i32() {
        if (!need(4)) return 0;
        const auto v = static_cast<int32_t>(le::get32(data_ + at_));
        at_ += 4;
        return v;
    }
    float f32() {
        if (!need(4)) return 0;
        const float v = le::getF32(data_ + at_);
        at_ += 4;
        return v;
    }
    // One full preset record with its name; the record's own reader logs
    // why it refused one (short, no NUL inside the room, a name not UTF-8).
    void preset(PresetData& out) {
        if (!ok_) return;
        const int len = out.parse(data_ + at_, size_ - at_);
        if (len <= 0) {
            ok_ = false;
            return;
        }
        at_ += len;
    }

    bool ok() const { return ok_; }
    // Bytes used so far.
    int used() const { return at_; }

private:
    bool need(int n) {
        if (ok_ && size_ - at_ >= n) return true;
        ok_ = false;
        return false;
    }

    const uint8_t* data_;
    int size_;
    int at_ = 0;
    bool ok_ = true;
};

// Copies an encoded form into the caller's storage, whose room must hold it:
// the callers size their storage with serialize_size, so less room is a
// broken contract.
inline int copyOut(const std::string& form, uint8_t* out, int size) {
    const int len = static_cast<int>(form.size());
    CHECK(size >= len);
    std::memcpy(out, form.data(), form.size());
    return len;
}

}  // namespace optioncodec
