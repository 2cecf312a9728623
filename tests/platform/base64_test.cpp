/*
 * Checks the Base64 encoder and decoder against known vectors, a round trip over all 256 byte
 * values, and malformed inputs, which must be refused and must leave the output empty.
 */
#include <gtest/gtest.h>

#include "kelo_core/Base64.h"

TEST(Base64, KnownVectors) {
    struct Case {
        const char* plain;
        const char* encoded;
    };
    // Each vector is one byte longer than the last, so the padding cycles through two, one and no
    // '=' signs.
    const Case kCases[] = {{"", ""},
                           {"f", "Zg=="},
                           {"fo", "Zm8="},
                           {"foo", "Zm9v"},
                           {"foob", "Zm9vYg=="},
                           {"fooba", "Zm9vYmE="},
                           {"foobar", "Zm9vYmFy"}};
    for (const auto& c : kCases) {
        EXPECT_EQ(encode_base64(std::string(c.plain)), c.encoded);
        std::string out;
        EXPECT_TRUE(decode_base64(c.encoded, out)) << c.encoded;
        EXPECT_EQ(out, c.plain);
    }
}

TEST(Base64, BinaryRoundTrip) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    EXPECT_EQ(decode_base64(encode_base64(bytes)), bytes);
}

TEST(Base64, RefusesMalformedText) {
    // The bad inputs are short padding, excess padding, a character outside the alphabet, leading
    // padding, data after padding and an inner space.
    for (const char* bad : {"Zg=", "Z===", "Zm9v!A==", "=Zg=", "Zg==Zg==", "Zm 9"}) {
        std::string out = "unchanged";
        EXPECT_FALSE(decode_base64(bad, out)) << bad;
        EXPECT_TRUE(out.empty()) << bad;
    }
}
