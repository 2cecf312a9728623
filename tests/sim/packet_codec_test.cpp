/*
 * Tests the packet codec and its text forms against a fixture spelled out byte by byte. The
 * helpers build that fixture, the matching SimPacket and a fieldwise comparison. The tests encode
 * and decode both ways, then edit copies of the fixture bytes to reach each decode error code.
 * fixCrcs must run after any edit that should get past the CRC checks, so that the intended error
 * is the one reported. The text tests pin the exact log and print formats, the name tables and the
 * name-or-number parsers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "kelo_core/Crc.h"
#include "sim/SimPacket.h"

using namespace devsim;

namespace {

// Writes little-endian, low byte first, as the SEQ 0x1234 appears as 34 12 in the fixture.
void putU16(std::string& bytes, size_t at, uint16_t v) {
    bytes[at] = static_cast<char>(v & 0xff);
    bytes[at + 1] = static_cast<char>(v >> 8);
}

// Recomputes the header CRC (and the payload CRC when `payloadAt` is given)
// after a test has edited the bytes.
void fixCrcs(std::string& bytes, size_t headerLength, size_t payloadAt = 0) {
    // The header CRC field lies inside the header it covers, so it is zeroed first; the sum never
    // depends on a stale value.
    putU16(bytes, 6, 0);
    putU16(bytes, 6, getcrc16(bytes.data(), headerLength));
    if (payloadAt != 0) {
        // The payload CRC sits two bytes after the block start and covers from the block's length
        // field to the end of the buffer, its own zeroed field included.
        putU16(bytes, payloadAt + 2, 0);
        putU16(bytes, payloadAt + 2, getcrc16(bytes.data() + payloadAt, bytes.size() - payloadAt));
    }
}

// A SYNC_CON from AI to GIMBAL index 1, set 3 id 0x12, SEQ 0x1234, low bits 1,
// a sender token and a 3-byte BINARY payload, spelled out byte by byte.
std::string fixtureBytes() {
    std::string b = {
        '\xAA', '\x21',                                                  // sync; low bits 1, SYNC_CON, BINARY
        '\x34', '\x12',                                                  // SEQ
        '\x14', '\x00',                                                  // header length 20
        '\x00', '\x00',                                                  // header CRC, filled below
        '\x04', '\x43',                                                  // AI -> GIMBAL index 1
        '\x83', '\x04',                                                  // (0x12 << 6) | 3
        '\x02', '\x06', '\x01', '\x02', '\x03', '\x04', '\x05', '\x06',  // sender token
        '\x03', '\x00',                                                  // payload length 3
        '\x00', '\x00',                                                  // payload CRC, filled below
        '\x10', '\x20', '\x30',                                          // payload
    };
    // The header is 20 bytes, so the payload block begins at offset 20.
    fixCrcs(b, 20, 20);
    return b;
}

// Field by field the same packet as fixtureBytes, so encode and decode can each be checked against
// the other.
SimPacket fixturePacket() {
    SimPacket p;
    p.pktType = kSyncCon;
    p.pldType = kPayloadBinary;
    p.sender = kDevAi;
    p.receiver = kDevGimbal;
    p.receiverIndex = 1;
    p.cmdset = 3;
    p.cmdid = 0x12;
    p.seq = 0x1234;
    p.lowBits = 1;
    p.options = {{kOptSenderToken, std::string("\x01\x02\x03\x04\x05\x06", 6)}};
    p.payload = std::string("\x10\x20\x30", 3);
    p.hasPayload = true;
    return p;
}

// Uses EXPECT rather than ASSERT so one run reports every field that differs.
void expectSamePacket(const SimPacket& a, const SimPacket& b) {
    EXPECT_EQ(a.pktType, b.pktType);
    EXPECT_EQ(a.pldType, b.pldType);
    EXPECT_EQ(a.sender, b.sender);
    EXPECT_EQ(a.senderIndex, b.senderIndex);
    EXPECT_EQ(a.receiver, b.receiver);
    EXPECT_EQ(a.receiverIndex, b.receiverIndex);
    EXPECT_EQ(a.cmdset, b.cmdset);
    EXPECT_EQ(a.cmdid, b.cmdid);
    EXPECT_EQ(a.seq, b.seq);
    EXPECT_EQ(a.lowBits, b.lowBits);
    EXPECT_EQ(a.failed, b.failed);
    EXPECT_EQ(a.options, b.options);
    EXPECT_EQ(a.payload, b.payload);
    EXPECT_EQ(a.hasPayload, b.hasPayload);
}

}  // namespace

TEST(SimPacketCodec, EncodesFixtureBytesExactly) {
    EXPECT_EQ(encode(fixturePacket()), fixtureBytes());
}

TEST(SimPacketCodec, DecodesFixtureAndRoundTrips) {
    SimPacket decoded;
    ASSERT_EQ(decode(fixtureBytes(), decoded), kDecodeOk);
    expectSamePacket(decoded, fixturePacket());
    // commandCode puts cmdid above six bits of cmdset: 0x12 << 6 is 0x480, plus set 3 gives 0x483.
    EXPECT_EQ(decoded.commandCode(), 0x483);
    ASSERT_TRUE(decoded.senderToken());
    EXPECT_EQ(*decoded.senderToken(), std::string("\x01\x02\x03\x04\x05\x06", 6));
    EXPECT_FALSE(decoded.recvToken());

    // Every field at its extremes survives a round trip.
    SimPacket wide;
    wide.pktType = kAsyncFinished;
    wide.pldType = kPayloadText;
    wide.sender = 63;
    wide.senderIndex = 3;
    wide.receiver = 17;
    wide.receiverIndex = 2;
    // 63 and 1023 fill the six cmdset bits and the ten left to cmdid in the 16-bit command code.
    wide.cmdset = 63;
    wide.cmdid = 1023;
    wide.seq = 0xffff;
    wide.lowBits = 3;
    wide.failed = true;
    // An empty value, an embedded NUL and a 255-byte value, the longest a one-byte option length
    // can hold.
    wide.options = {{kOptError, "\x0b\x00"},
                    {kOptReason, std::string("why\0", 4)},
                    {7, ""},
                    {kOptAsyncToken, std::string(255, 'x')}};
    wide.payload = std::string(1000, '\x5a');
    wide.hasPayload = true;
    SimPacket back;
    ASSERT_EQ(decode(encode(wide), back), kDecodeOk);
    expectSamePacket(back, wide);
}

TEST(SimPacketCodec, PayloadTypeFollowsPayload) {
    struct Case {
        int askedType;
        std::string payload;
        int wireType;
        size_t wireSize;
    };
    // An empty payload is sent as EMPTY with no payload block, leaving a bare 12-byte header. A
    // non-empty one gets a 4-byte block head (length and CRC) plus its bytes, and EMPTY becomes
    // BINARY.
    const Case cases[] = {
        {kPayloadBinary, "", kPayloadEmpty, 12},
        {kPayloadEmpty, "abc", kPayloadBinary, 12 + 4 + 3},
        {kPayloadProtobuf, "abc", kPayloadProtobuf, 12 + 4 + 3},
        {kPayloadText, "", kPayloadEmpty, 12},
    };
    for (const Case& c : cases) {
        SimPacket p;
        p.pldType = c.askedType;
        p.payload = c.payload;
        const std::string wire = encode(p);
        EXPECT_EQ(wire.size(), c.wireSize) << c.askedType;
        // The payload type sits in bits 5 and 6 of byte 1: the fixture's 0x21 >> 5 gives 1.
        EXPECT_EQ((static_cast<uint8_t>(wire[1]) >> 5) & 3, c.wireType) << c.askedType;
        EXPECT_EQ(static_cast<uint8_t>(wire[4]), 12);
    }
}

TEST(SimPacketCodec, RefusesValuesOutsideTheFormat) {
    SimPacket p;
    // 256 bytes do not fit the one-byte option length, and 0x10000 payload bytes do not fit the
    // 16-bit payload length.
    p.options = {{kOptReason, std::string(256, 'r')}};
    EXPECT_THROW(encode(p), std::length_error);
    p.options.clear();
    p.payload = std::string(0x10000, 'p');
    EXPECT_THROW(encode(p), std::length_error);
}

TEST(SimPacketCodec, DecodeErrorCodes) {
    const std::string good = fixtureBytes();
    // Each case edits its own copy of the fixture, so only one thing is wrong at a time.
    auto edit = [&](auto change) {
        std::string b = good;
        change(b);
        return b;
    };
    struct Case {
        const char* what;
        std::string bytes;
        int code;
    };
    const Case cases[] = {
        {"short buffer", good.substr(0, 11), kDecodeShort},
        {"bad sync", edit([](std::string& b) { b[0] = '\x55'; }), kDecodeBadSync},
        {"header length below 12", edit([](std::string& b) { putU16(b, 4, 11); }), kDecodeHeaderLength},
        {"truncated header", good.substr(0, 15), kDecodeTruncatedHeader},
        {"bad header CRC", edit([](std::string& b) { b[9] ^= 0x01; }), kDecodeHeaderCrc},
        {"option overruns header", edit([](std::string& b) {
             // Offset 13 is the token's length byte. 7 asks for one byte more than the 20-byte
             // header holds, and the fixed CRCs make the overrun the first error met.
             b[13] = 7;
             fixCrcs(b, 20);
         }),
         kDecodeOptionOverrun},
        {"one stray option byte", edit([](std::string& b) {
             // A lone option type byte with no length byte after it. The header grows to 21 and
             // the payload block moves to 21, so both CRCs are redone.
             b.insert(20, 1, '\x02');
             putU16(b, 4, 21);
             fixCrcs(b, 21, 21);
         }),
         kDecodeOptionOverrun},
        {"payload type without payload", good.substr(0, 20), kDecodeMissingPayload},
        {"only the payload block head", good.substr(0, 24), kDecodeMissingPayload},
        {"payload shorter than its length", good.substr(0, 26), kDecodeMissingPayload},
        {"bad payload CRC", edit([](std::string& b) { b.back() ^= 0x40; }), kDecodePayloadCrc},
        {"trailing bytes ignored", good + "tail", kDecodeOk},
    };
    for (const Case& c : cases) {
        SimPacket out;
        EXPECT_EQ(decode(c.bytes, out), c.code) << c.what;
    }
    // The pointer overload is checked apart, since a std::string can never be null.
    SimPacket out;
    EXPECT_EQ(decode(nullptr, 0, out), kDecodeNull);
}

TEST(SimPacketCodec, DecodeNeverReadsPastTheBuffer) {
    // Every prefix of a valid packet is decoded from an exactly sized heap
    // copy, so a sanitizer build catches any overread.
    const std::string good = fixtureBytes();
    // n runs from 0 through the full size, and only the full buffer decodes OK.
    for (size_t n = 0; n <= good.size(); ++n) {
        // Exactly n bytes on the heap, so a read at n or beyond is out of bounds.
        auto exact = std::make_unique<char[]>(n);
        std::copy(good.begin(), good.begin() + static_cast<long>(n), exact.get());
        SimPacket out;
        const int code = decode(exact.get(), n, out);
        EXPECT_EQ(code == kDecodeOk, n == good.size()) << n;
    }
}

TEST(SimPacketCodec, MakeAckSwapsEndsAndEchoesToken) {
    const SimPacket ack = makeAck(fixturePacket());
    EXPECT_EQ(ack.pktType, kAck);
    EXPECT_EQ(ack.sender, kDevGimbal);
    EXPECT_EQ(ack.senderIndex, 1);
    EXPECT_EQ(ack.receiver, kDevAi);
    EXPECT_EQ(ack.receiverIndex, 0);
    EXPECT_EQ(ack.commandCode(), 0x483);
    EXPECT_EQ(ack.seq, 0x1234);
    EXPECT_EQ(ack.lowBits, 1);
    EXPECT_TRUE(ack.payload.empty());
    ASSERT_EQ(ack.options.size(), 1u);
    EXPECT_EQ(ack.options[0].type, kOptRecvToken);
    EXPECT_EQ(ack.options[0].value, std::string("\x01\x02\x03\x04\x05\x06", 6));

    // A 4-byte "token" is not a token, so nothing is echoed.
    SimPacket odd = fixturePacket();
    odd.options = {{kOptSenderToken, "abcd"}};
    EXPECT_TRUE(makeAck(odd).options.empty());
}

TEST(SimPacketText, LogLineOfKnownPacket) {
    EXPECT_EQ(logLine(fixturePacket(), "hello"),
              "AI -> GIMBAL1, GIMBAL, CmdID=0x12, PktType=SYNC_CON, PldType=BINARY, Success=OK, "
              "SEQ=0x1234, Msg = hello");
}

// packetLine prints ids in decimal with hex beside them, and options and payload in hex.
TEST(SimPacketText, PrintedLineShowsDecimalIdsOptionsAndPayload) {
    EXPECT_EQ(
        packetLine(fixturePacket(), "recv"),
        "AI -> GIMBAL1, set=GIMBAL 3 (0x3), id=18 (0x12), PktType=SYNC_CON, PldType=BINARY, Success=OK, "
        "SEQ=4660 (0x1234), Option 2 = 01 02 03 04 05 06, Payload = 10 20 30, Msg = recv");

    SimPacket bare = fixturePacket();
    bare.options.clear();
    bare.payload.clear();
    // Set 40 has no name, so it prints as numbers only.
    bare.cmdset = 40;  // no name
    EXPECT_EQ(packetLine(bare, "x"),
              "AI -> GIMBAL1, set=40 (0x28), id=18 (0x12), PktType=SYNC_CON, PldType=BINARY, Success=OK, "
              "SEQ=4660 (0x1234), Msg = x");

    // A long payload is cut, with its length.
    SimPacket big = fixturePacket();
    // A 1000-byte payload is cut after a few bytes and its length is given, which keeps the line
    // under 400 characters.
    big.payload = std::string(1000, '\xab');
    const std::string line = packetLine(big, "x");
    EXPECT_NE(line.find("Payload = ab ab"), std::string::npos);
    EXPECT_NE(line.find(" ... (1000 bytes), Msg = x"), std::string::npos);
    EXPECT_LT(line.size(), 400u);
}

TEST(SimPacketText, NameTables) {
    // The device's low six bits pick the name and the top two bits the index: 0x42 is (1 << 6) |
    // 2, giving CAMERA1.
    const std::pair<int, const char*> devices[] = {
        {2, "CAMERA"},      {0x42, "CAMERA1"}, {63, "Unknown"},
        {0xff, "Unknown3"}, {0x51, "TARQ1"},   {0, "BROADCAST"},
    };
    for (const auto& [byte, text] : devices) EXPECT_EQ(deviceString(byte), text) << byte;

    // Set 40 has no name, so the string starts with the comma.
    const std::pair<int, const char*> commands[] = {
        {(7 << 6) | 4, "AI, CmdID=0x7"},
        {(7 << 6) | 40, ", CmdID=0x7"},
        {(0x3ff << 6) | 12, "TARQ, CmdID=0x3ff"},
    };
    for (const auto& [code, text] : commands) EXPECT_EQ(commandString(code), text) << code;

    // Bits 2 to 4 hold the packet type, bits 5 and 6 the payload type, and 0x80 marks failure.
    const std::pair<int, const char*> descriptors[] = {
        {2 << 2, "PktType=ACK, PldType=EMPTY, Success=OK"},
        {0x80 | (7 << 2) | (3 << 5), "PktType=Unknown, PldType=TEXT, Success=FAILED"},
        {(5 << 2) | (2 << 5), "PktType=ASYNC_FINISHED, PldType=PROTOBUF, Success=OK"},
    };
    for (const auto& [byte, text] : descriptors) EXPECT_EQ(descriptorString(byte), text) << byte;
}

// Each parser takes a name or a number, in decimal or hex. 64 is refused as a device, being past
// the six-bit range.
TEST(SimPacketText, ParsesNamesAndNumbers) {
    EXPECT_EQ(parsePacketType("NON"), kNon);
    EXPECT_EQ(parsePacketType("5"), kAsyncFinished);
    EXPECT_FALSE(parsePacketType("SOMETIMES"));
    EXPECT_EQ(parseDevice("GIMBAL"), kDevGimbal);
    EXPECT_EQ(parseDevice("0x11"), 17);
    EXPECT_FALSE(parseDevice("64"));
    EXPECT_EQ(parseCommandSet("SDK"), 7);
    EXPECT_FALSE(parseCommandSet(""));
}
