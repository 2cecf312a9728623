/*
 * Tests the kelo_core buffers: BufferRaw keeps a size within a fixed capacity and throws on a
 * larger size, toString and printBuffer treat the content as raw bytes with zeros kept, and
 * makeFixedBuffer gives exactly the requested size, zero included.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "kelo_core/Buffer.h"

TEST(Buffer, SizeAboveCapacityThrows) {
    BufferRaw buf(8);
    EXPECT_EQ(buf.size(), 8);
    buf.setSize(3);
    EXPECT_EQ(buf.size(), 3);
    EXPECT_EQ(buf.getCapacity(), 8u);
    try {
        buf.setSize(9);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Buffer::setSize out of range");
    }
    // A refused setSize leaves the earlier size of 3 in place.
    EXPECT_EQ(buf.size(), 3);
}

TEST(Buffer, ToStringKeepsZeroBytes) {
    const std::string bytes("a\0b\0", 4);
    auto buf = BufferRaw::make(bytes);
    EXPECT_EQ(buf->toString(), bytes);
    Buffer::Ptr base = buf;
    EXPECT_EQ(base->toString(), bytes);
}

TEST(Buffer, PrintBufferIsHex) {
    auto buf = BufferRaw::make(std::string("\xaa\x01\xff", 3));
    EXPECT_EQ(printBuffer(buf), "aa 01 ff");
    // A null pointer prints as "(null)", and an empty buffer prints as an empty string.
    EXPECT_EQ(printBuffer(Buffer::Ptr()), "(null)");
    EXPECT_EQ(printBuffer(BufferRaw::make(0)), "");
}

TEST(Buffer, FixedBufferHoldsExactlyItsBytes) {
    const std::string bytes("fixed\0size", 10);
    const Buffer::Ptr buf = makeFixedBuffer(bytes.size());
    ASSERT_EQ(buf->size(), 10);
    std::memcpy(buf->data(), bytes.data(), bytes.size());
    EXPECT_EQ(buf->toString(), bytes);
    EXPECT_EQ(makeFixedBuffer(0)->size(), 0);
    EXPECT_EQ(makeFixedBuffer(0)->toString(), "");
}
