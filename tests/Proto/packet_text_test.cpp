/*
 * Checks the text forms written to logs: device and command names decoded from their wire bytes,
 * the packet descriptor bits, token and option printing, raw option dumps and the one-line packet
 * summary.
 */
#include <gtest/gtest.h>

#include "Proto/kelo_proto_util.h"
#include "support/LogCapture.h"

namespace {
Buffer::Ptr textBytes(const std::string& s) {
    return BufferRaw::make(s);
}
}  // namespace

TEST(PacketText, DeviceNames) {
    struct Case {
        int byte;
        const char* text;
    };
    // A device byte holds the id in its low 6 bits and an index in the top 2, which is appended
    // when nonzero. So 0x42 is CAMERA (2) with index 1, 0x84 is AI with index 2, and 0xff is the
    // unnamed id 63 with index 3.
    const Case kCases[] = {{0, "BROADCAST"},   {2, "CAMERA"},   {0x42, "CAMERA1"}, {4, "AI"},
                           {17, "TARQ"},       {0x51, "TARQ1"}, {18, "Unknown"},   {63, "Unknown"},
                           {0xff, "Unknown3"}, {0x84, "AI2"},   {11, "APP"},       {7, "ROLL"}};
    for (const auto& c : kCases) EXPECT_EQ(getDeviceString(c.byte), c.text) << c.byte;
}

TEST(PacketText, CommandAndDescriptor) {
    // A command code holds the set in its low 6 bits and the id, printed in hex, above them. A set
    // with no name, such as 40, leaves the name empty.
    EXPECT_EQ(getCommandString((7 << 6) | 4), "AI, CmdID=0x7");
    EXPECT_EQ(getCommandString((7 << 6) | 40), ", CmdID=0x7");
    EXPECT_EQ(getCommandString((0x1ff << 6) | 7), "SDK, CmdID=0x1ff");
    EXPECT_EQ(getCommandString(12), "TARQ, CmdID=0x0");

    // The descriptor byte has pktType in bits 2-4, pldType in bits 5-6 and failed in bit 7.
    // pktType 6 has no name.
    EXPECT_EQ(getPacketDescriptorString(0), "PktType=SYNC_CON, PldType=EMPTY, Success=OK");
    EXPECT_EQ(getPacketDescriptorString((2 << 2) | (1 << 5) | 0x80),
              "PktType=ACK, PldType=BINARY, Success=FAILED");
    EXPECT_EQ(getPacketDescriptorString(6 << 2), "PktType=Unknown, PldType=EMPTY, Success=OK");
    EXPECT_EQ(getPacketDescriptorString((5 << 2) | (3 << 5)),
              "PktType=ASYNC_FINISHED, PldType=TEXT, Success=OK");
}

TEST(PacketText, TokensAndOptions) {
    // A token prints as its 6 bytes in hex without leading zeros, joined by colons. Any other
    // length, or null, prints nothing.
    EXPECT_EQ(print_token(textBytes(std::string("\x01\x0a\x00\xff\x10\x0b", 6))), "1:a:0:ff:10:b");
    EXPECT_EQ(print_token(textBytes("12345")), "");
    EXPECT_EQ(print_token(nullptr), "");

    rpccPacket pkt;
    pkt.set_error_msg(11, "payload size invalid.");
    pkt.set_token(textBytes(std::string("\x01\x02\x03\x04\x05\x06", 6)),
                  textBytes(std::string("\xaa\xbb\xcc\xdd\xee\xff", 6)));
    pkt.set_async_token(0xbeef);
    // Type 9 has no printed form, so it is left out of the string.
    pkt.options().emplace_back(9, textBytes("ignored"));
    EXPECT_EQ(pkt.printOptions(),
              "(error = 11)(reason = payload size invalid.)(sender token = 1:2:3:4:5:6)"
              "(recv token = aa:bb:cc:dd:ee:ff)(async token = 0xbeef)");
}

TEST(PacketText, ErrorOptionLengths) {
    struct Case {
        std::string value;
        const char* text;
    };
    // The error value is read by its length: 1 byte as signed (0xf4 gives -12), 2 and 4 bytes as
    // little-endian signed. 3 bytes gives -100 and logs an error.
    const Case kCases[] = {{std::string("\xf4", 1), "(error = -12)"},
                           {std::string("\x0b\x00", 2), "(error = 11)"},
                           {std::string("\xff\xff\xff\xff", 4), "(error = -1)"},
                           {std::string("\x01\x02\x03", 3), "(error = -100)"}};
    LogCapture log;
    for (const auto& c : kCases) {
        rpccPacket pkt;
        pkt.options().emplace_back(OptType::ERROR_CODE, textBytes(c.value));
        EXPECT_EQ(pkt.printOptions(), c.text);
    }
    EXPECT_TRUE(log.contains("option error code with data length invalid: 3", google::GLOG_ERROR));

    rpccPacket noNul;
    noNul.options().emplace_back(OptType::REASON, textBytes("abc"));
    // A reason with no terminating NUL still prints all its bytes.
    EXPECT_EQ(noNul.printOptions(), "(reason = abc)");
}

TEST(PacketText, OptionDump) {
    // The dump shows the type in hex, the length in decimal, then each byte as 0x%02x.
    EXPECT_EQ(rpccTLVData(0x1f, textBytes(std::string("\x00\xab", 2))).print(), "[ 0x1f, 2, ( 0x00 0xab ) ]");
    EXPECT_EQ(rpccTLVData(2, BufferRaw::make(0)).print(), "[ 0x2, 0, ( ) ]");
}

TEST(PacketText, PacketLogLine) {
    PacketHeader h;
    h.pktType = PktType::SYNC_CON;
    h.sender = Device::AI;
    h.receiver = Device::CAMERA;
    h.cmdset = CmdSet::AI;
    h.cmdid = 0x1c0;
    rpccPacket pkt(h);
    pkt.set_seq(0x2a);
    EXPECT_EQ(
        print_packet(pkt, "hello"),
        "AI -> CAMERA, AI, CmdID=0x1c0, PktType=SYNC_CON, PldType=EMPTY, Success=OK, SEQ=0x2a, Msg = hello");
    pkt.set_async_token(1);
    pkt.set_payload(textBytes("abcd"));
    // The packet is serialized before printing, as the format tests do before reading pldType. The
    // line then reports BINARY and, with the third argument true, adds the options and the payload
    // size.
    pkt.serializeAsString();
    EXPECT_EQ(print_packet(pkt, "", true),
              "AI -> CAMERA, AI, CmdID=0x1c0, PktType=SYNC_CON, PldType=BINARY, Success=OK, SEQ=0x2a, "
              "Options=(async token = 0x1), Payload=4, Msg = ");
}
