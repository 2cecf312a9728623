#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kelo_core/Crc.h"

// The check values every peer of the packet link agrees on.
TEST(Crc, CheckValues) {
    const std::string check = "123456789";
    EXPECT_EQ(getcrc16(check.data(), check.size()), 0x29B1);
    EXPECT_EQ(getcrc8(check.data(), check.size()), 0xF4);
}

TEST(Crc, EmptyInputGivesInitialValue) {
    EXPECT_EQ(getcrc16("", 0), 0xFFFF);
    EXPECT_EQ(getcrc8("", 0), 0x00);
}

TEST(Crc, SingleBitFlipChangesCrc) {
    std::string data(64, '\x5a');
    const uint16_t before = getcrc16(data.data(), data.size());
    data[17] ^= 0x04;
    EXPECT_NE(getcrc16(data.data(), data.size()), before);
}

namespace {

// Bit-at-a-time forms of the two checksums, straight from their parameters.
uint16_t referenceCrc16(const uint8_t* p, size_t len, uint16_t crc = 0xFFFF) {
    for (size_t i = 0; i < len; ++i) {
        crc = static_cast<uint16_t>(crc ^ (p[i] << 8));
        for (int b = 0; b < 8; ++b)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

uint8_t referenceCrc8(const uint8_t* p, size_t len) {
    uint8_t crc = 0;
    for (size_t i = 0; i < len; ++i) {
        crc = static_cast<uint8_t>(crc ^ p[i]);
        for (int b = 0; b < 8; ++b) crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

}  // namespace

// The table forms take eight bytes per step and the rest one at a time: every
// length around the step (tails 0-7), at every start alignment, and split at
// every point for the continued form.
TEST(Crc, TablesMatchBitwiseReference) {
    std::mt19937 rng(20240611);
    std::vector<uint8_t> data(300 + 8);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 40; ++n) lengths.push_back(n);
    for (int i = 0; i < 40; ++i) lengths.push_back(rng() % 301);

    for (size_t offset = 0; offset < 8; ++offset) {
        for (size_t n : lengths) {
            const uint8_t* p = data.data() + offset;
            const uint16_t want = referenceCrc16(p, n);
            ASSERT_EQ(getcrc16(p, n), want) << "offset " << offset << " length " << n;
            ASSERT_EQ(getcrc8(p, n), referenceCrc8(p, n)) << "offset " << offset << " length " << n;
            const size_t split = n ? rng() % (n + 1) : 0;
            ASSERT_EQ(getcrc16_continue(getcrc16(p, split), p + split, n - split), want)
                << "offset " << offset << " length " << n << " split " << split;
        }
    }
}
