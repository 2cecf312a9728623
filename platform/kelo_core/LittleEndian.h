#pragma once

#include <cstdint>
#include <cstring>
#include <string>

// The one place that reads and writes the little-endian integers and floats
// of the wire formats (packets, private frames, camera records, monitor
// requests): byte by byte, so that neither the host's byte order nor the
// buffer's alignment matters.
namespace le {

inline uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline float getF32(const uint8_t* p) {
    const uint32_t bits = get32(p);
    float v = 0;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

inline void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v & 0xFF);
    p[1] = static_cast<uint8_t>(v >> 8);
}

inline void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// IEEE 754 binary32, bit for bit.
inline void putF32(uint8_t* p, float v) {
    uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    put32(p, bits);
}

// The same over std::string buffers, as text-built payloads use them.
inline uint16_t get16(const std::string& s, size_t at) {
    return get16(reinterpret_cast<const uint8_t*>(s.data()) + at);
}
inline uint32_t get32(const std::string& s, size_t at) {
    return get32(reinterpret_cast<const uint8_t*>(s.data()) + at);
}
inline float getF32(const std::string& s, size_t at) {
    return getF32(reinterpret_cast<const uint8_t*>(s.data()) + at);
}
inline void put16(std::string& s, size_t at, uint16_t v) {
    put16(reinterpret_cast<uint8_t*>(&s[at]), v);
}

inline void append8(std::string& out, uint8_t v) {
    out.push_back(static_cast<char>(v));
}
inline void append16(std::string& out, uint16_t v) {
    append8(out, static_cast<uint8_t>(v & 0xFF));
    append8(out, static_cast<uint8_t>(v >> 8));
}
inline void append32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) append8(out, static_cast<uint8_t>(v >> (8 * i)));
}
inline void appendF32(std::string& out, float v) {
    uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    append32(out, bits);
}

}  // namespace le
