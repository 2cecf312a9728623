#include <gtest/gtest.h>

#include <string>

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
