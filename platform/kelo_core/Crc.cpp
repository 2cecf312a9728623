#include "kelo_core/Crc.h"

#include <array>

namespace {

constexpr std::array<uint8_t, 256> makeCrc8Table() {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
        uint8_t c = static_cast<uint8_t>(i);
        for (int b = 0; b < 8; ++b) c = static_cast<uint8_t>((c & 0x80) ? (c << 1) ^ 0x07 : (c << 1));
        t[i] = c;
    }
    return t;
}

constexpr std::array<uint16_t, 256> makeCrc16Table() {
    std::array<uint16_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i << 8);
        for (int b = 0; b < 8; ++b) c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : (c << 1));
        t[i] = c;
    }
    return t;
}

constexpr auto kCrc8 = makeCrc8Table();
constexpr auto kCrc16 = makeCrc16Table();

}  // namespace

uint8_t getcrc8(const void* data, size_t len) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint8_t crc = 0;
    for (size_t i = 0; i < len; ++i) crc = kCrc8[crc ^ p[i]];
    return crc;
}

uint16_t getcrc16(const void* data, size_t len) {
    return getcrc16_continue(0xFFFF, data, len);
}

uint16_t getcrc16_continue(uint16_t crc, const void* data, size_t len) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < len; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ kCrc16[((crc >> 8) ^ p[i]) & 0xff]);
    return crc;
}
