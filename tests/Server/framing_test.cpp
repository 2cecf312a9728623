/*
 * Checks the private frame format at two levels. AiPrivateProtoHeader serializes one frame: 0xAA,
 * version, msgType, little-endian datalen, seq, command and a CRC-8 of those seven bytes, then the
 * payload and its CRC-16, with datalen counting payload plus CRC-16. It also parses one frame from
 * the front of a buffer. AiPrivateFrameStream gathers one connection's bytes across feed calls,
 * hands each complete frame to a callback and steps past bytes that do not parse.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FrameBytes.h"
#include "Server/AiPrivateFrameStream.h"
#include "Server/AiPrivateProtoHeader.h"
#include "kelo_core/Crc.h"
#include "support/LogCapture.h"

namespace {

Buffer::Ptr chunk(const std::string& bytes) {
    return BufferRaw::make(bytes);
}

// A header whose datalen bytes are forced to `datalen`, with a correct CRC-8.
std::string headerWithDatalen(uint16_t datalen) {
    // Starting from a valid header-only frame and recomputing the CRC-8 keeps the sync byte and
    // header checksum right, so only the datalen rule can refuse it; datalen 2 gives bytes 3..4 =
    // 02 00.
    std::string h = frameBytes(9, "");
    h[3] = static_cast<char>(datalen & 0xFF);
    h[4] = static_cast<char>(datalen >> 8);
    h[7] = static_cast<char>(getcrc8(h.data(), 7));
    return h;
}

}  // namespace

TEST(PrivateFraming, SerializeLayout) {
    // Header-only frame: 8 bytes, datalen 0.
    const std::string bare = frameBytes(16, "", 0, 5, 3);
    ASSERT_EQ(bare.size(), 8u);
    EXPECT_EQ(static_cast<uint8_t>(bare[0]), 0xAA);
    EXPECT_EQ(bare[1], 3);
    EXPECT_EQ(bare[2], 0);
    EXPECT_EQ(bare[3], 0);
    EXPECT_EQ(bare[4], 0);
    EXPECT_EQ(bare[5], 5);
    EXPECT_EQ(bare[6], 16);
    EXPECT_EQ(static_cast<uint8_t>(bare[7]), getcrc8(bare.data(), 7));

    // One payload byte: 11 bytes, datalen 3, CRC-16 over the payload only.
    AiPrivateProtoHeader h;
    const std::string one = h.serializeToString(chunk("Z"))->toString();
    ASSERT_EQ(one.size(), 11u);
    // Serializing also stores datalen in the record itself: 1 payload byte + 2 CRC-16 bytes = 3.
    EXPECT_EQ(h.datalen, 3);
    EXPECT_EQ(one[3], 3);
    EXPECT_EQ(one[8], 'Z');
    const uint16_t crc = getcrc16("Z", 1);
    EXPECT_EQ(static_cast<uint8_t>(one[9]), crc & 0xFF);
    EXPECT_EQ(static_cast<uint8_t>(one[10]), crc >> 8);

    // datalen is little-endian: 300 payload bytes give 302 = 0x012E.
    const std::string big = frameBytes(1, std::string(300, 'p'));
    EXPECT_EQ(static_cast<uint8_t>(big[3]), 0x2E);
    EXPECT_EQ(static_cast<uint8_t>(big[4]), 0x01);
    // 8 header bytes + datalen 302 = 310.
    EXPECT_EQ(big.size(), 310u);
}

TEST(PrivateFraming, OversizedPayloadIsRefused) {
    LogCapture log;
    AiPrivateProtoHeader h;
    // The limit is inclusive: exactly kMaxPayloadSize bytes serialize, and one more returns null
    // and logs an ERROR.
    EXPECT_TRUE(h.serializeToString(chunk(std::string(AiPrivateProtoHeader::kMaxPayloadSize, 'x'))));
    EXPECT_FALSE(h.serializeToString(chunk(std::string(AiPrivateProtoHeader::kMaxPayloadSize + 1, 'x'))));
    EXPECT_TRUE(log.contains("does not fit a frame", google::GLOG_ERROR));
}

TEST(PrivateFramingDeathTest, EmptyPayloadIsACallerBug) {
    AiPrivateProtoHeader h;
    // An empty buffer aborts on a CHECK; a header-only frame is requested with a null payload, as
    // frameBytes does.
    EXPECT_DEATH(h.serializeToString(BufferRaw::make(0)), "Check failed: pBuf->size\\(\\) > 0 ");
}

// One chunk taken as one frame, with the checks in their documented order.
TEST(PrivateFraming, ParseTable) {
    // good is 12 bytes: header, "ab" and 2 CRC-16 bytes; each copy below breaks one part of it.
    const std::string good = frameBytes(16, "ab", 1, 9, 4);
    std::string badCrc8 = good;
    badCrc8[7] = static_cast<char>(badCrc8[7] ^ 0x5A);
    std::string badCrc16 = good;
    badCrc16[good.size() - 1] = static_cast<char>(badCrc16[good.size() - 1] ^ 0x01);
    std::string badSync = good;
    badSync[0] = 0x55;

    struct Case {
        const char* name;
        std::string bytes;
        bool ok;
        std::string payload;
        std::string error;  // expected ERROR text, empty for none
    };
    // The datalen 1 and 2 cases carry three extra bytes, so the buffer is long enough for the
    // claimed frame and the datalen rule, not the length check, refuses them. Seven bytes, a bad
    // sync byte and empty input fail without any ERROR.
    const std::vector<Case> cases = {
        {"header-only", frameBytes(16, ""), true, "", ""},
        {"one byte", frameBytes(16, "q"), true, "q", ""},
        {"datalen 1", headerWithDatalen(1) + "xyz", false, "",
         "datalen must include crc16, so it should be zero or greater than 2."},
        {"datalen 2", headerWithDatalen(2) + "xyz", false, "",
         "datalen must include crc16, so it should be zero or greater than 2."},
        {"ends inside", good.substr(0, good.size() - 1), false, "",
         "packet not recieved finished: require 12 bytes, but recieved 11 bytes."},
        {"crc8 mismatch", badCrc8, false, "", "CRC8 Checked Failed, recieved "},
        {"crc16 mismatch accepted", badCrc16, true, "ab", ""},
        {"trailing frame", good + frameBytes(17, "cd"), true, "ab", ""},
        {"trailing garbage", good + "garbage", true, "ab", ""},
        {"seven bytes", good.substr(0, 7), false, "", ""},
        {"bad sync", badSync, false, "", ""},
        {"empty", "", false, "", ""},
    };
    // Parsing takes one frame only; whatever follows it, a second frame or garbage, is neither
    // returned nor logged.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        AiPrivateProtoHeader h;
        // These sentinels appear in no case's frame, so a failed parse that touched the record
        // would show.
        h.version = 77;
        h.CommandID = 99;
        const Buffer::Ptr payload = h.parseFromString(chunk(c.bytes));
        ASSERT_EQ(payload != nullptr, c.ok);
        if (c.ok) {
            EXPECT_EQ(payload->toString(), c.payload);
            // Header-only frames report datalen 0; "ab" reports 2 + 2 = 4.
            EXPECT_EQ(h.datalen, c.payload.empty() ? 0 : c.payload.size() + 2);
        } else {
            // A failed parse leaves the record alone.
            EXPECT_EQ(h.version, 77);
            EXPECT_EQ(h.CommandID, 99);
        }
        if (c.error.empty()) {
            EXPECT_TRUE(log.find("", google::GLOG_ERROR).empty());
        } else {
            EXPECT_TRUE(log.contains(c.error, google::GLOG_ERROR));
        }
    }
    AiPrivateProtoHeader h;
    EXPECT_FALSE(h.parseFromString(nullptr));
}

TEST(PrivateFraming, ParseKeepsAnyVersionTypeAndSeq) {
    AiPrivateProtoHeader h;
    // 255, 254 and 253 go in as msgType, seq and version; the parser rejects none of them and
    // copies each back.
    const auto payload = h.parseFromString(chunk(frameBytes(200, "x", 255, 254, 253)));
    ASSERT_TRUE(payload);
    EXPECT_EQ(h.version, 253);
    EXPECT_EQ(h.msgType, 255);
    EXPECT_EQ(h.seq, 254);
    EXPECT_EQ(h.CommandID, 200);
}

TEST(PrivateFraming, CrcMismatchLogNamesBothValues) {
    std::string bytes = frameBytes(16, "");
    // calc is the CRC-8 the serializer wrote. Flipping its low bit gives the received value, and
    // the log prints both as decimal numbers.
    const uint8_t calc = static_cast<uint8_t>(bytes[7]);
    bytes[7] = static_cast<char>(calc ^ 1);
    LogCapture log;
    AiPrivateProtoHeader h;
    EXPECT_FALSE(h.parseFromString(chunk(bytes)));
    EXPECT_TRUE(log.contains("CRC8 Checked Failed, recieved " + std::to_string(calc ^ 1) + ", but calc is " +
                             std::to_string(calc)));
}

// The byte stream of one connection: frames in pieces, several per read,
// garbage to skip.
TEST(PrivateFrameStream, CutsFramesOutOfAStream) {
    // a is 15 bytes (8 + 5 + 2) and b is a bare 8-byte header. c is 5010 bytes, so cutting it at
    // 4096 splits its payload.
    const std::string a = frameBytes(1, "first");
    const std::string b = frameBytes(2, "");
    const std::string c = frameBytes(3, std::string(5000, 'c'));
    std::string badCrc8 = frameBytes(4, "bad");
    badCrc8[7] = static_cast<char>(badCrc8[7] ^ 0x33);

    struct Case {
        const char* name;
        std::vector<std::string> reads;
        std::vector<int> commands;
        bool parseFailedLogged;
    };
    const std::vector<Case> cases = {
        {"one per read", {a, b}, {1, 2}, false},
        {"two in one read", {a + b}, {1, 2}, false},
        {"split header", {a.substr(0, 3), a.substr(3)}, {1}, false},
        {"split payload", {c.substr(0, 4096), c.substr(4096)}, {3}, false},
        {"byte by byte", {}, {1}, false},
        {"garbage before", {"\x01\x02zz" + a}, {1}, true},
        {"garbage after", {a + "zz", b}, {1, 2}, true},
        {"bad crc8 then good", {badCrc8 + a}, {1}, true},
        {"datalen 2 then good", {headerWithDatalen(2) + b}, {2}, true},
    };
    // Each case is copied so the byte-by-byte case can fill its reads from a, one single-character
    // string per byte.
    for (auto c2 : cases) {
        SCOPED_TRACE(c2.name);
        if (c2.reads.empty()) {
            for (const char ch : a) c2.reads.emplace_back(1, ch);
        }
        LogCapture log;
        AiPrivateFrameStream stream;
        std::vector<int> got;
        for (const auto& r : c2.reads) {
            ASSERT_TRUE(stream.feed(
                r.data(), r.size(),
                [&](const AiPrivateProtoHeader& h, const Buffer::Ptr&) { got.push_back(h.CommandID); }));
        }
        EXPECT_EQ(got, c2.commands);
        // After every case nothing is held back: trailing garbage and refused headers are dropped,
        // not left buffered.
        EXPECT_EQ(stream.buffered(), 0u);
        // Split frames alone never log "Parse Failed."; only garbage, a bad CRC-8 or a refused
        // datalen does.
        EXPECT_EQ(log.contains("Parse Failed.", google::GLOG_ERROR), c2.parseFailedLogged);
    }
}

TEST(PrivateFrameStream, KeepsAnUnfinishedFrame) {
    const std::string a = frameBytes(1, std::string(100, 'a'));
    AiPrivateFrameStream stream;
    int frames = 0;
    const auto count = [&](const AiPrivateProtoHeader&, const Buffer::Ptr& payload) {
        EXPECT_EQ(payload->toString(), std::string(100, 'a'));
        ++frames;
    };
    // a is 110 bytes (8 + 100 + 2). The first 50 end inside the payload, so they stay buffered and
    // no callback runs until the other 60 arrive.
    ASSERT_TRUE(stream.feed(a.data(), 50, count));
    EXPECT_EQ(frames, 0);
    EXPECT_EQ(stream.buffered(), 50u);
    ASSERT_TRUE(stream.feed(a.data() + 50, a.size() - 50, count));
    EXPECT_EQ(frames, 1);
}
