/*
 * Checks the packet codec against hand-computed bytes: how header fields pack into bits, the
 * layout of header, TLV options and the CRC-checked payload block, the parse result code for each
 * kind of damage, the option helpers, the size limits on writing, and that parsed packets share
 * the buffer they came from. The helpers turn strings into buffers and packets into strings, build
 * a default AI-to-CAMERA header, and patch little-endian fields and the header CRC in hand-built
 * bytes. This lets a test damage a valid packet and re-sign it, so that only one kind of fault is
 * left.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Proto/kelo_proto_util.h"
#include "kelo_core/Crc.h"
#include "support/LogCapture.h"

namespace {

Buffer::Ptr bytes(const std::string& s) {
    return BufferRaw::make(s);
}

// Returns "<null>" when serialization fails, so a refused packet shows up as a readable mismatch
// rather than a null dereference.
std::string wire(rpccPacket& pkt) {
    const auto out = pkt.serializeAsString();
    return out ? out->toString() : std::string("<null>");
}

// The defaults give SYNC_CON from AI to CAMERA on set AI, id 7. On the wire that is command bytes
// (7 << 6) | 4 = 0x01C4.
PacketHeader request(int pktType = PktType::SYNC_CON, int pldType = PldType::EMPTY) {
    PacketHeader h;
    h.pktType = pktType;
    h.pldType = pldType;
    h.sender = Device::AI;
    h.receiver = Device::CAMERA;
    h.cmdset = CmdSet::AI;
    h.cmdid = 7;
    return h;
}

// Writes v little-endian at offset at; at + 1 must lie inside s.
void put16(std::string& s, size_t at, uint16_t v) {
    s[at] = static_cast<char>(v & 0xff);
    s[at + 1] = static_cast<char>(v >> 8);
}

// Stores a correct header CRC into a hand-built packet.
void fixHeaderCrc(std::string& s) {
    // The header length sits little-endian in bytes 4 and 5.
    const uint16_t hlen = static_cast<uint8_t>(s[4]) | (static_cast<uint8_t>(s[5]) << 8);
    // The CRC is taken over the whole header with its own field in bytes 6 and 7 cleared, so the
    // old value must be zeroed first.
    put16(s, 6, 0);
    put16(s, 6, getcrc16(s.data(), hlen));
}

}  // namespace

TEST(PacketHeader, PacksFieldsIntoWireBits) {
    PacketHeader h;
    h.pktType = PktType::ASYNC_FINISHED;
    h.pldType = PldType::TEXT;
    h.failed = 1;
    h.lowBits = 2;
    h.sender = 17;
    h.senderIndex = 1;
    h.receiver = 3;
    h.receiverIndex = 3;
    h.cmdset = 4;
    h.cmdid = 0x2A7;  // low two bits into byte 10, the rest into byte 11
    const auto b = h.to_header();
    EXPECT_EQ(b[0], 0xAA);
    // Byte 1 holds failed in bit 7, pldType (TEXT = 3) in bits 5-6, pktType (ASYNC_FINISHED = 5)
    // in bits 2-4 and lowBits in bits 0-1.
    EXPECT_EQ(b[1], 0x80 | (3 << 5) | (5 << 2) | 2);
    // to_header() writes zero into bytes 2 to 7, which hold SEQ, header length and CRC.
    EXPECT_EQ(b[2] | b[3] | b[4] | b[5] | b[6] | b[7], 0);
    // The device takes the low 6 bits and the index the top 2: 17 | (1 << 6) = 0x51, and the
    // receiver 3 | (3 << 6) = 0xC3.
    EXPECT_EQ(b[8], 0x51);
    EXPECT_EQ(b[9], 0xC3);
    EXPECT_EQ(b[10] | (b[11] << 8), (0x2A7 << 6) | 4);

    PacketHeader wide;  // out-of-range fields are cut to their widths
    wide.sender = 0x7f;
    wide.cmdset = 0x41;
    wide.cmdid = 0x401;
    const auto w = wide.to_header();
    // The sender keeps 6 bits (0x7f to 0x3f), the command set 6 bits (0x41 to 1) and the command
    // id 10 bits (0x401 to 1).
    EXPECT_EQ(w[8], 0x3f);
    EXPECT_EQ(w[10] | (w[11] << 8), (1 << 6) | 1);
}

// A packet spelled out byte by byte: SYNC_CON AI -> CAMERA, set 4 id 7, SEQ 0x0102,
// one async-token option 0xBEEF and the payload "hi".
TEST(PacketWire, MatchesHandWrittenBytes) {
    // Byte 1 0x20 is pldType 1 (BINARY) with pktType 0. Bytes 2-3 hold SEQ and bytes 4-5 the
    // header length 16, both little-endian. Bytes 10-11 hold 0x01C4. The option is type 4, length
    // 2, with the value little-endian.
    std::string expected = std::string("\xAA\x20\x02\x01\x10\x00\x00\x00\x04\x02\xC4\x01", 12) +
                           std::string("\x04\x02\xEF\xBE", 4);
    fixHeaderCrc(expected);
    // The payload block is a 2-byte length, a 2-byte CRC and then the bytes. Its CRC covers the
    // whole block while the CRC field is still zero.
    std::string block("\x02\x00\x00\x00hi", 6);
    put16(block, 2, getcrc16(block.data(), block.size()));
    expected += block;

    rpccPacket pkt(request());
    pkt.set_seq(0x0102);
    pkt.set_async_token(0xBEEF);
    pkt.set_payload(bytes("hi"));
    EXPECT_EQ(wire(pkt), expected);
    // 12 fixed header bytes plus the 4-byte option.
    EXPECT_EQ(pkt.headerLength(), 16);
    // The EMPTY type given by request() goes out as BINARY once a payload is present.
    EXPECT_EQ(pkt.pldType(), PldType::BINARY);

    rpccPacket back;
    ASSERT_EQ(back.parseFromString(bytes(expected)), ParseCode::OK);
    EXPECT_EQ(back.header(), pkt.header());
    uint16_t token = 0;
    ASSERT_TRUE(back.get_async_token(token));
    EXPECT_EQ(token, 0xBEEF);
    EXPECT_EQ(back.payload(), "hi");
}

TEST(PacketWire, PayloadTypeRules) {
    rpccPacket bare(request(PktType::SYNC_CON, PldType::BINARY));
    const std::string w = wire(bare);
    // A header that asks for BINARY but has no payload is sent as a bare 12-byte header and
    // reported as EMPTY.
    EXPECT_EQ(w.size(), 12u);
    EXPECT_EQ(bare.headerLength(), 12);
    EXPECT_EQ(bare.pldType(), PldType::EMPTY);

    rpccPacket emptyPayload(request(PktType::NON, PldType::TEXT));
    // A zero-length payload counts as none.
    emptyPayload.set_payload(BufferRaw::make(0));
    EXPECT_EQ(wire(emptyPayload).size(), 12u);
    EXPECT_EQ(emptyPayload.pldType(), PldType::EMPTY);

    rpccPacket proto(request(PktType::NON, PldType::PROTOBUF));
    proto.set_payload(bytes("abc"));
    proto.set_async_token(1);
    // 12 header bytes, 4 for the async token option, 4 for the payload block header and 3 of
    // payload. PROTOBUF is kept as given.
    EXPECT_EQ(wire(proto).size(), 12u + 4 + 4 + 3);
    EXPECT_EQ(proto.pldType(), PldType::PROTOBUF);

    rpccPacket binary(request(PktType::NON, PldType::EMPTY));
    binary.set_payload(bytes("abc"));
    EXPECT_EQ(wire(binary).size(), 12u + 4 + 3);
    EXPECT_EQ(binary.pldType(), PldType::BINARY);
}

TEST(PacketWire, RoundTripKeepsHeaderOptionsAndPayload) {
    rpccPacket pkt(request(PktType::ASYNC_CON, PldType::TEXT));
    // 65535 is the top of the 16-bit SEQ field. The option below fills the 255 bytes that one
    // length byte can hold.
    pkt.set_seq(65535);
    pkt.set_failed(true);
    pkt.set_error_msg(-12, "operation refused");
    pkt.set_token(bytes("\x01\x02\x03\x04\x05\x06"), bytes("abcdef"));
    pkt.options().emplace_back(0x77, bytes(std::string(255, 'z')));
    std::string payload(64, '\0');
    // The values i * 7 pass 127 and wrap, so both high bytes and zero bytes go through the
    // payload.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    pkt.set_payload(bytes(payload));

    const auto out = pkt.serializeAsString();
    ASSERT_TRUE(out);
    rpccPacket back;
    ASSERT_EQ(back.parseFromString(out), ParseCode::OK);
    EXPECT_EQ(back.header(), pkt.header());
    ASSERT_EQ(back.options().size(), pkt.options().size());
    for (size_t i = 0; i < pkt.options().size(); ++i) {
        EXPECT_EQ(back.options()[i].type, pkt.options()[i].type);
        EXPECT_EQ(back.options()[i].value(), pkt.options()[i].value());
    }
    EXPECT_EQ(back.payload(), payload);
    EXPECT_TRUE(back.failed());
    EXPECT_EQ(back.pktType(), PktType::ASYNC_CON);
    EXPECT_EQ(back.pldType(), PldType::TEXT);
    EXPECT_EQ(back.seq(), 65535);
    EXPECT_EQ(back.cmdset(), CmdSet::AI);
    EXPECT_EQ(back.cmdid(), 7);
}

TEST(PacketParse, ResultCodes) {
    rpccPacket good(request());
    good.set_async_token(3);
    good.set_payload(bytes("payload"));
    const std::string ok = wire(good);
    // 16 here: the 12 fixed bytes plus the async token option.
    const size_t hlen = good.headerLength();

    std::string badSync = ok;
    badSync[0] = 0x55;
    std::string shortHeader = ok;
    // States a header length of 11, below the 12 fixed bytes.
    put16(shortHeader, 4, 11);
    // Cut to 14 bytes, short of the stated 16.
    std::string longHeader = ok.substr(0, 14);
    std::string badHeaderCrc = ok;
    // Flips a bit of the receiver byte and leaves the CRC as it was.
    badHeaderCrc[9] ^= 0x01;
    // The option's length byte runs past the header length, with a valid header CRC.
    std::string overrun = ok.substr(0, hlen);
    // Byte 13 is the option's length. Set to 3, the value spans bytes 14 to 16 and ends past the
    // 16-byte header.
    overrun[13] = 3;
    fixHeaderCrc(overrun);
    std::string binaryNothingAfter = ok.substr(0, hlen);
    std::string payloadTooLong = ok;
    // Claims a 200-byte payload where only 7 bytes follow.
    put16(payloadTooLong, hlen, 200);
    std::string badPayloadCrc = ok;
    // Changes the last payload byte, so only the payload CRC can catch it.
    badPayloadCrc.back() ^= 0x40;
    // A payload type of EMPTY ignores whatever follows the header.
    std::string trailing = ok.substr(0, hlen);
    // Clearing bits 5 and 6 sets pldType to EMPTY. The CRC is then recomputed, so the appended
    // junk is the only difference from a valid packet.
    trailing[1] = static_cast<char>(trailing[1] & ~0x60);
    fixHeaderCrc(trailing);
    trailing += "junk";

    struct Case {
        const char* name;
        Buffer::Ptr buf;
        int code;
    };
    // Each kind of damage gets its own code, except the payload block faults (missing, cut short
    // or overlong), which all give 8. Zero means success.
    const Case kCases[] = {
        {"null", nullptr, 1},
        {"11 bytes", bytes(ok.substr(0, 11)), 2},
        {"sync 0x55", bytes(badSync), 3},
        {"header length 11", bytes(shortHeader), 4},
        {"shorter than header length", bytes(longHeader), 5},
        {"damaged header CRC", bytes(badHeaderCrc), 6},
        {"option past header", bytes(overrun), 7},
        {"BINARY with nothing after header", bytes(binaryNothingAfter), 8},
        {"BINARY with 4 block bytes only", bytes(ok.substr(0, hlen + 4)), 8},
        {"payload length past the end", bytes(payloadTooLong), 8},
        {"damaged payload CRC", bytes(badPayloadCrc), 9},
        {"EMPTY with trailing bytes", bytes(trailing), 0},
        {"valid", bytes(ok), 0},
    };
    for (const auto& c : kCases) {
        rpccPacket pkt;
        EXPECT_EQ(pkt.parseFromString(c.buf), c.code) << c.name;
    }
    rpccPacket noPayload;
    // Success with EMPTY leaves the payload empty, even though bytes followed the header.
    ASSERT_EQ(noPayload.parseFromString(bytes(trailing)), 0);
    EXPECT_TRUE(noPayload.payload().empty());
}

TEST(PacketOptions, ErrorReasonAndTokens) {
    rpccPacket pkt(request());
    // This gives a 2-byte ERROR_CODE option and a 22-byte REASON option: 21 characters plus a
    // terminating NUL.
    pkt.set_error_msg(11, "payload size invalid.");
    ASSERT_EQ(pkt.options().size(), 2u);
    EXPECT_EQ(pkt.options()[0].type, OptType::ERROR_CODE);
    EXPECT_EQ(pkt.options()[0].valueSize(), 2);
    EXPECT_EQ(pkt.options()[1].type, OptType::REASON);
    EXPECT_EQ(pkt.options()[1].valueSize(), 22);

    rpccPacket none(request());
    // A zero code, an empty reason and null tokens add no options.
    none.set_error_msg(0, "");
    none.set_token(nullptr, nullptr);
    EXPECT_TRUE(none.options().empty());

    rpccPacket tokens(request());
    tokens.set_self_token(bytes("\x01\x02\x03\x04"));  // wrong size: passed over
    tokens.set_self_token(bytes("ABCDEF"));
    EXPECT_EQ(tokens.get_sender_token()->toString(), "ABCDEF");
    // When their options are absent, get_recv_token is null and get_async_token returns false.
    EXPECT_EQ(tokens.get_recv_token(), nullptr);
    uint16_t async = 0;
    EXPECT_FALSE(tokens.get_async_token(async));

    rpccPacket shortOnly(request());
    shortOnly.set_self_token(bytes("\x01\x02\x03\x04"));
    // Only the 4-byte token was offered, so no sender token option exists and printOptions returns
    // an empty string.
    EXPECT_EQ(shortOnly.get_sender_token(), nullptr);
    EXPECT_EQ(shortOnly.printOptions(), "");
}

TEST(PacketOptions, ParseOptionsConsumesExactly) {
    bool ok = false;
    // The two TLVs (type 2, length 1, 'X'; type 4, length 2) use up exactly 7 bytes, so ok is
    // true.
    auto opts = parse_options(bytes(std::string("\x02\x01X\x04\x02\x01\x00", 7)), ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(opts.size(), 2u);
    // The second TLV claims 5 value bytes where only 1 remains. ok turns false, but the first
    // option is still returned.
    opts = parse_options(bytes(std::string("\x02\x01X\x04\x05\x01", 6)), ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(opts.size(), 1u);
    // Null input and empty input both give no options and ok false.
    EXPECT_TRUE(parse_options(nullptr, ok).empty());
    EXPECT_FALSE(ok);
    EXPECT_TRUE(parse_options(BufferRaw::make(0), ok).empty());
    EXPECT_FALSE(ok);
}

TEST(PacketWire, WriterRefusesOversizedPackets) {
    LogCapture log;
    rpccPacket bigOption(request());
    bigOption.set_error_msg(0, std::string(255, 'r'));  // 256 bytes with its NUL
    // One length byte holds at most 255, so the writer returns null for a 256-byte reason.
    EXPECT_EQ(bigOption.serializeAsString(), nullptr);

    rpccPacket bigPayload(request());
    // 65536 is one more than the 16-bit payload length can state.
    bigPayload.set_payload(BufferRaw::make(65536));
    EXPECT_EQ(bigPayload.serializeAsString(), nullptr);

    rpccPacket bigHeader(request());
    // 12 + 270 × 252 = 68052 header bytes, past what the 16-bit header length can state.
    for (int i = 0; i < 270; ++i) bigHeader.options().emplace_back(0x10, BufferRaw::make(250));
    EXPECT_EQ(bigHeader.serializeAsString(), nullptr);
    // Each of the three refusals logs exactly one error line.
    EXPECT_EQ(log.find("packet not sent", google::GLOG_ERROR).size(), 3u);

    rpccPacket largest(request());
    largest.set_payload(BufferRaw::make(65535));
    // 65535 is the largest payload the length field allows.
    ASSERT_TRUE(largest.serializeAsString());
}

TEST(PacketCopy, SharesOptionValuesAndPayload) {
    rpccPacket pkt(request());
    pkt.set_self_token(bytes("ABCDEF"));
    pkt.set_payload(bytes("data"));
    const rpccPacket copy = pkt;
    // The equal data pointers show that the copy shares storage for the payload and option values
    // instead of duplicating bytes.
    EXPECT_EQ(copy.payload().data(), pkt.payload().data());
    EXPECT_EQ(copy.options()[0].value().data(), pkt.options()[0].value().data());
}

// Parsing copies nothing: option values and the payload are views into the
// received buffer, which the packet and its copies keep alive after the
// buffer's other owners (the receive path, the first packet) are gone.
TEST(PacketParse, ViewsOutliveTheReceiveBuffersOtherOwners) {
    rpccPacket sent(request());
    sent.set_self_token(bytes("ABCDEF"));
    sent.set_async_token(0x1234);
    sent.set_payload(bytes("payload bytes"));
    Buffer::Ptr wire = sent.serializeAsString();
    ASSERT_TRUE(wire);
    auto first = std::make_unique<rpccPacket>();
    ASSERT_EQ(first->parseFromString(wire), ParseCode::OK);
    // The payload starts after the header and the payload block header. The self token, added
    // first, is option 0, and its value starts 2 bytes (type and length) past the fixed header.
    const char* payloadAt = wire->data() + first->headerLength() + kPayloadBlockHeaderSize;
    EXPECT_EQ(first->payload().data(), payloadAt);
    EXPECT_EQ(first->options()[0].value().data(), wire->data() + kPacketHeaderSize + 2);

    // Drops the test's own reference to the received buffer. Once the first packet goes too, the
    // copy is the only holder left.
    wire.reset();
    const rpccPacket copy = *first;
    Buffer::Ptr token = first->get_sender_token();
    first.reset();
    EXPECT_EQ(copy.payload(), "payload bytes");
    EXPECT_EQ(copy.payload().data(), payloadAt);
    EXPECT_EQ(copy.options()[0].value(), "ABCDEF");
    uint16_t async = 0;
    ASSERT_TRUE(copy.get_async_token(async));
    EXPECT_EQ(async, 0x1234);
    EXPECT_EQ(token->toString(), "ABCDEF");  // a copy of its own
}

TEST(LocalToken, EmptyUntilSet) {
    // Assumes no earlier test left a local token behind. The reset at the end keeps later tests
    // starting from the same empty state.
    EXPECT_EQ(get_local_token(), nullptr);
    set_local_token(bytes("TOKEN1"));
    EXPECT_EQ(get_local_token()->toString(), "TOKEN1");
    set_local_token(nullptr);
}

TEST(PacketOptionDeathTest, SerializeWithoutRoomIsFatal) {
    // In the threadsafe style the death test's child process re-executes the test binary instead
    // of continuing from a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    rpccTLVData opt(OptType::REASON, BufferRaw::make(std::string("abc")));
    uint8_t out[8];
    // The type byte, the length byte and the 3-byte value need 2 + 3 = 5 bytes. With exactly 5
    // bytes of room, serialize succeeds and returns the count written.
    EXPECT_EQ(opt.serialize(out, 5), 5);
    // One byte short fails a CHECK and ends the process. The regex escapes the parentheses of
    // len().
    EXPECT_DEATH(opt.serialize(out, 4), "Check failed: size >= len\\(\\) ");
}
