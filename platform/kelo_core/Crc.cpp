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

// Slicing-by-8 tables of the MSB-first CRC-16: kCrc16[0] is the usual byte
// table; kCrc16[k][b] is the CRC of byte b followed by k zero bytes, so eight
// message bytes fold into the register with eight independent look-ups.
using Crc16Tables = std::array<std::array<uint16_t, 256>, 8>;

constexpr Crc16Tables makeCrc16Tables() {
    Crc16Tables t{};
    for (int i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i << 8);
        for (int b = 0; b < 8; ++b) c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : (c << 1));
        t[0][i] = c;
    }
    for (size_t k = 1; k < t.size(); ++k) {
        for (int i = 0; i < 256; ++i) {
            const uint16_t prev = t[k - 1][i];
            t[k][i] = static_cast<uint16_t>((prev << 8) ^ t[0][prev >> 8]);
        }
    }
    return t;
}

constexpr auto kCrc8 = makeCrc8Table();
constexpr auto kCrc16 = makeCrc16Tables();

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
    // The register's two bytes meet the first two message bytes; the other
    // six bytes enter as they are.
    for (; len >= 8; p += 8, len -= 8) {
        crc = static_cast<uint16_t>(kCrc16[7][p[0] ^ (crc >> 8)] ^ kCrc16[6][p[1] ^ (crc & 0xff)] ^
                                    kCrc16[5][p[2]] ^ kCrc16[4][p[3]] ^ kCrc16[3][p[4]] ^ kCrc16[2][p[5]] ^
                                    kCrc16[1][p[6]] ^ kCrc16[0][p[7]]);
    }
    for (; len > 0; ++p, --len) crc = static_cast<uint16_t>((crc << 8) ^ kCrc16[0][((crc >> 8) ^ *p) & 0xff]);
    return crc;
}
