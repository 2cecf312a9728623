/*
 * Builds, checks and prints the simulator's command packets. encode() writes the fixed 12-byte
 * header, the options and the header CRC, then, only for a non-empty payload, a block of length,
 * CRC and payload. decode() reads the same layout back, checks each field in wire order and
 * returns the first failing DecodeResult. The packed-byte accessors (commandCode, senderByte,
 * receiverByte, descriptor) mask every field to its bit width, and both encode() and the log text
 * are built from them. The name tables turn small numbers into the names printed in logs and
 * parsed from command lines; lookup gives nullptr past a table's end.
 */
#include "sim/SimPacket.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "kelo_core/Crc.h"
#include "kelo_core/LittleEndian.h"

namespace devsim {
namespace {

constexpr uint8_t kSync = 0xAA;
// Fixed header bytes before the first option; also the smallest datagram decode() will look at.
constexpr size_t kHeaderSize = 12;
constexpr size_t kPayloadBlockHead = 4;  // payload length + payload CRC

// Indexed by the 6-bit device number; numbers 18 to 63 have no name and print as "Unknown".
const std::array<const char*, 18> kDeviceNames = {
    "BROADCAST", "ROUTER", "CAMERA", "GIMBAL", "AI",      "BATTERY", "LENS", "ROLL",    "PITCH",
    "YAW",       "SDK",    "APP",    "PC",     "UPGRADE", "FACTORY", "WLS",  "MONITOR", "TARQ"};
// Command sets follow their own numbering, not the device table's: set 7 is SDK here, while device
// 7 is ROLL.
const std::array<const char*, 13> kCommandSetNames = {"BROADCAST", "ROUTER",  "CAMERA", "GIMBAL",  "AI",
                                                      "BATTERY",   "LENS",    "SDK",    "UPGRADE", "FACTORY",
                                                      "WLS",       "MONITOR", "TARQ"};
// Indexed by the 2-bit device index; index 0 adds nothing, so byte 0x42 prints as "CAMERA1" and
// byte 0x02 as plain "CAMERA".
const std::array<const char*, 4> kIndexNames = {"", "1", "2", "3"};
// Indexed by the 3-bit packet type; types 6 and 7 have no name.
const std::array<const char*, 6> kPacketTypeNames = {"SYNC_CON",  "NON",           "ACK",
                                                     "ASYNC_CON", "ASYNC_PROCESS", "ASYNC_FINISHED"};
const std::array<const char*, 4> kPayloadTypeNames = {"EMPTY", "BINARY", "PROTOBUF", "TEXT"};

template <size_t N>
const char* lookup(const std::array<const char*, N>& table, int i) {
    // Negative indices and indices at or past N give nullptr rather than reading outside the
    // table.
    return i >= 0 && static_cast<size_t>(i) < N ? table[static_cast<size_t>(i)] : nullptr;
}

// Lower-case hex without a "0x" prefix; callers add the prefix themselves.
std::string hex(unsigned v) {
    std::ostringstream os;
    os << std::hex << v;
    return os.str();
}

// A decimal or 0x-prefixed number covering the whole text.
std::optional<int> parseNumber(const std::string& text) {
    // strtol on "" leaves `end` at the terminator and returns 0, so without this check an empty
    // text would parse as 0.
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    // Base 0 takes decimal, 0x hex and also leading-zero octal ("010" gives 8).
    const long v = std::strtol(text.c_str(), &end, 0);
    // Trailing characters and negative values are refused; 0xffff is only an outer cap, and each
    // caller narrows it to its field's width.
    if (*end != '\0' || v < 0 || v > 0xffff) return std::nullopt;
    return static_cast<int>(v);
}

template <size_t N>
std::optional<int> parseNameOrNumber(const std::array<const char*, N>& table, const std::string& text) {
    // Names are matched first, exactly and case-sensitively ("AI" gives 4); anything else falls
    // through to a number.
    for (size_t i = 0; i < N; ++i) {
        if (text == table[i]) return static_cast<int>(i);
    }
    return parseNumber(text);
}

}  // namespace

uint16_t SimPacket::commandCode() const {
    // cmdid takes the high 10 bits, cmdset the low 6: cmdset 4 (AI) with cmdid 1 gives 0x44.
    // Higher bits of either are dropped.
    return static_cast<uint16_t>(((cmdid & 0x3ff) << 6) | (cmdset & 0x3f));
}

uint8_t SimPacket::senderByte() const {
    // Device in bits 0-5, index in bits 6-7: device 2 with index 1 gives 0x42.
    return static_cast<uint8_t>((sender & 0x3f) | ((senderIndex & 3) << 6));
}

uint8_t SimPacket::receiverByte() const {
    return static_cast<uint8_t>((receiver & 0x3f) | ((receiverIndex & 3) << 6));
}

uint8_t SimPacket::descriptor() const {
    // Example: an ACK (2) with a BINARY payload (1) and low bits 0 gives (2 << 2) | (1 << 5) =
    // 0x28.
    return static_cast<uint8_t>((lowBits & 3) | ((pktType & 7) << 2) | ((pldType & 3) << 5) |
                                (failed ? 0x80 : 0));
}

const SimOption* SimPacket::findOption(uint8_t type, int size) const {
    // Options are searched in packet order, so the first match wins when a type repeats.
    for (const SimOption& o : options) {
        if (o.type == type && (size < 0 || o.value.size() == static_cast<size_t>(size))) return &o;
    }
    return nullptr;
}

std::optional<std::string> SimPacket::senderToken() const {
    // Only a 6-byte option counts; a sender-token option of any other length yields nullopt.
    const SimOption* o = findOption(kOptSenderToken, 6);
    return o ? std::optional<std::string>(o->value) : std::nullopt;
}

std::optional<std::string> SimPacket::recvToken() const {
    const SimOption* o = findOption(kOptRecvToken, 6);
    return o ? std::optional<std::string>(o->value) : std::nullopt;
}

bool expectsAck(int pktType) {
    return pktType == kSyncCon || pktType == kAsyncCon || pktType == kAsyncFinished;
}

SimPacket makeAck(const SimPacket& request) {
    // The ACK keeps the request's SEQ, command code and low bits so the requester can pair them;
    // it carries no payload and is not marked failed.
    SimPacket ack;
    ack.pktType = kAck;
    ack.sender = request.receiver;
    ack.senderIndex = request.receiverIndex;
    ack.receiver = request.sender;
    ack.receiverIndex = request.senderIndex;
    ack.cmdset = request.cmdset;
    ack.cmdid = request.cmdid;
    ack.seq = request.seq;
    ack.lowBits = request.lowBits;
    // The token is only echoed when the request has a 6-byte sender token; otherwise the ACK has
    // no options.
    if (auto token = request.senderToken()) ack.options.push_back({kOptRecvToken, *token});
    return ack;
}

std::string encode(const SimPacket& packet) {
    size_t headerLength = kHeaderSize;
    for (const SimOption& o : packet.options) {
        // The option's length travels in a single byte.
        if (o.value.size() > 255) throw std::length_error("option value longer than 255 bytes");
        // Each option costs its type byte, its length byte and its value.
        headerLength += 2 + o.value.size();
    }
    // Both lengths go into 16-bit fields, so anything larger is refused before any byte is
    // written.
    if (headerLength > 0xffff) throw std::length_error("header longer than 65535 bytes");
    if (packet.payload.size() > 0xffff) throw std::length_error("payload longer than 65535 bytes");

    // A payload needs a non-empty payload type and an absent one forces EMPTY,
    // whatever the caller filled in.
    SimPacket header = packet;
    if (packet.payload.empty()) {
        header.pldType = kPayloadEmpty;
    } else if (header.pldType == kPayloadEmpty) {
        header.pldType = kPayloadBinary;
    }

    std::string out(kHeaderSize, '\0');
    out[0] = static_cast<char>(kSync);
    // Only the descriptor comes from the adjusted copy; every other field is the caller's packet
    // unchanged.
    out[1] = static_cast<char>(header.descriptor());
    // Bytes 6-7 stay zero here; they hold the header CRC, which can only be computed once the
    // options are appended.
    le::put16(out, 2, packet.seq);
    le::put16(out, 4, static_cast<uint16_t>(headerLength));
    out[8] = static_cast<char>(packet.senderByte());
    out[9] = static_cast<char>(packet.receiverByte());
    le::put16(out, 10, packet.commandCode());
    for (const SimOption& o : packet.options) {
        out.push_back(static_cast<char>(o.type));
        out.push_back(static_cast<char>(o.value.size()));
        out += o.value;
    }
    // The CRC covers every header byte, options included, with its own field still zero; decode()
    // zeroes the same two bytes before checking.
    le::put16(out, 6, getcrc16(out.data(), out.size()));

    if (!packet.payload.empty()) {
        const size_t block = out.size();
        // Reserves the payload length and CRC fields; the CRC field must be zero while the block's
        // CRC is computed. A 4-byte payload gives an 8-byte block.
        out.append(kPayloadBlockHead, '\0');
        le::put16(out, block, static_cast<uint16_t>(packet.payload.size()));
        out += packet.payload;
        le::put16(out, block + 2, getcrc16(out.data() + block, out.size() - block));
    }
    return out;
}

// Wire layout (little-endian), checked in this order; the first failure wins:
//
//   offset   size  content                                       failure
//   0        1     sync 0xAA                                     3 (2 if < 12 bytes)
//   1        1     descriptor: b0-1 low bits, b2-4 packet type,
//                  b5-6 payload type, b7 failed
//   2        2     SEQ
//   4        2     header length HL = 12 + option bytes           4 if < 12, 5 if > buffer
//   6        2     CRC-16 of bytes [0, HL) with this field zero   6
//   8        1     sender device b0-5, index b6-7
//   9        1     receiver device b0-5, index b6-7
//   10       2     command code: cmdid << 6 | cmdset
//   12       n     options: type(1) len L(1) value(L), up to HL   7
//   HL       2     payload length P   (only if payload type != 0) 8 if buffer <= HL+4 or < HL+4+P
//   HL+2     2     CRC-16 of the 4+P block with this field zero   9
//   HL+4     P     payload
//
// Bytes after the payload block (or after HL without a payload) are ignored.
int decode(const void* data, size_t len, SimPacket& out) {
    if (data == nullptr) return kDecodeNull;
    const auto* b = static_cast<const uint8_t*>(data);
    if (len < kHeaderSize) return kDecodeShort;
    if (b[0] != kSync) return kDecodeBadSync;
    const size_t headerLength = le::get16(b + 4);
    if (headerLength < kHeaderSize) return kDecodeHeaderLength;
    if (len < headerLength) return kDecodeTruncatedHeader;

    // A copy, so the CRC field can be zeroed without writing to the caller's buffer.
    std::string header(reinterpret_cast<const char*>(b), headerLength);
    header[6] = header[7] = '\0';
    if (getcrc16(header.data(), header.size()) != le::get16(b + 6)) return kDecodeHeaderCrc;

    // Failures before this line leave `out` as the caller passed it; later ones leave the header
    // fields and any options already read.
    out = SimPacket();
    out.lowBits = b[1] & 3;
    out.pktType = (b[1] >> 2) & 7;
    out.pldType = (b[1] >> 5) & 3;
    out.failed = (b[1] & 0x80) != 0;
    out.seq = le::get16(b + 2);
    out.sender = b[8] & 0x3f;
    out.senderIndex = b[8] >> 6;
    out.receiver = b[9] & 0x3f;
    out.receiverIndex = b[9] >> 6;
    const uint16_t code = le::get16(b + 10);
    out.cmdset = code & 0x3f;
    out.cmdid = code >> 6;

    for (size_t at = kHeaderSize; at < headerLength;) {
        const size_t left = headerLength - at;
        // The length byte is read only once two bytes are known to remain; an option running past
        // the header length is refused rather than read into the payload block.
        if (left < 2 || static_cast<size_t>(b[at + 1]) + 2 > left) return kDecodeOptionOverrun;
        out.options.push_back({b[at], std::string(reinterpret_cast<const char*>(b + at + 2), b[at + 1])});
        at += 2 + b[at + 1];
    }

    // With an EMPTY payload type, anything after the header is ignored and hasPayload stays false.
    if (out.pldType == kPayloadEmpty) return kDecodeOk;
    // The four-byte block head must be present before its length is read; a block with a
    // zero-length payload (exactly HL + 4 bytes) also counts as missing, and encode() never writes
    // one.
    if (len <= headerLength + kPayloadBlockHead) return kDecodeMissingPayload;
    const size_t payloadLength = le::get16(b + headerLength);
    if (len < headerLength + kPayloadBlockHead + payloadLength) return kDecodeMissingPayload;

    // Copied so the CRC field can be zeroed for the check; bytes after the block are never read.
    std::string block(reinterpret_cast<const char*>(b + headerLength), kPayloadBlockHead + payloadLength);
    block[2] = block[3] = '\0';
    if (getcrc16(block.data(), block.size()) != le::get16(b + headerLength + 2)) return kDecodePayloadCrc;
    out.payload = block.substr(kPayloadBlockHead);
    out.hasPayload = true;
    return kDecodeOk;
}

int decode(const std::string& bytes, SimPacket& out) {
    return decode(bytes.data(), bytes.size(), out);
}

std::string deviceString(int deviceByte) {
    const char* name = lookup(kDeviceNames, deviceByte & 0x3f);
    std::string text = name ? name : "Unknown";
    // An index suffix is added only when bits 6-7 are set, i.e. the byte is above 63.
    if (deviceByte > 63) {
        const char* index = lookup(kIndexNames, deviceByte >> 6);
        text += index ? index : "Unknown";
    }
    return text;
}

std::string commandString(int commandCode) {
    const char* set = lookup(kCommandSetNames, commandCode & 0x3f);
    // An unknown set prints as an empty name: code 0x44 gives "AI, CmdID=0x1", code 0x7f gives ",
    // CmdID=0x1".
    return std::string(set ? set : "") + ", CmdID=0x" + hex(static_cast<unsigned>(commandCode) >> 6);
}

std::string descriptorString(int descriptorByte) {
    // The low two bits are not shown. Descriptor 0x28 gives "PktType=ACK, PldType=BINARY,
    // Success=OK".
    const char* type = packetTypeName((descriptorByte >> 2) & 7);
    const char* payload = payloadTypeName((descriptorByte >> 5) & 3);
    return std::string("PktType=") + (type ? type : "Unknown") +
           ", PldType=" + (payload ? payload : "Unknown") +
           ", Success=" + ((descriptorByte & 0x80) ? "FAILED" : "OK");
}

const char* packetTypeName(int pktType) {
    return lookup(kPacketTypeNames, pktType);
}
const char* payloadTypeName(int pldType) {
    return lookup(kPayloadTypeNames, pldType);
}

std::optional<int> parsePacketType(const std::string& text) {
    auto v = parseNameOrNumber(kPacketTypeNames, text);
    // Numbers 6 and 7 are accepted although they have no names; the limit is the 3-bit field.
    return v && *v < 8 ? v : std::nullopt;
}

std::optional<int> parseDevice(const std::string& text) {
    auto v = parseNameOrNumber(kDeviceNames, text);
    // 64 is the limit of the 6-bit device field.
    return v && *v < 64 ? v : std::nullopt;
}

std::optional<int> parseCommandSet(const std::string& text) {
    auto v = parseNameOrNumber(kCommandSetNames, text);
    return v && *v < 64 ? v : std::nullopt;
}

std::string logLine(const SimPacket& packet, const std::string& msg) {
    // Built from the packed bytes, so fields wider than their bits show as they would go on the
    // wire.
    return deviceString(packet.senderByte()) + " -> " + deviceString(packet.receiverByte()) + ", " +
           commandString(packet.commandCode()) + ", " + descriptorString(packet.descriptor()) + ", SEQ=0x" +
           hex(packet.seq) + ", Msg = " + msg;
}

std::string hexBytes(const std::string& bytes, size_t max) {
    static const char* const kDigits = "0123456789abcdef";
    std::string out;
    const size_t n = std::min(bytes.size(), max);
    // Three characters per byte; the last pair has no trailing space.
    out.reserve(n * 3);
    for (size_t i = 0; i < n; ++i) {
        const auto b = static_cast<uint8_t>(bytes[i]);
        if (i) out.push_back(' ');
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

std::string packetLine(const SimPacket& packet, const std::string& msg) {
    // Prints a value in decimal with its hex beside it, e.g. "4660 (0x1234)".
    auto decHex = [](unsigned v) { return std::to_string(v) + " (0x" + hex(v) + ")"; };
    const char* set = lookup(kCommandSetNames, packet.cmdset);
    // The set's name is printed only when the table knows it; otherwise only the number appears.
    std::string line = deviceString(packet.senderByte()) + " -> " + deviceString(packet.receiverByte()) +
                       ", set=" + (set ? std::string(set) + " " : "") + decHex(unsigned(packet.cmdset)) +
                       ", id=" + decHex(unsigned(packet.cmdid)) + ", " +
                       descriptorString(packet.descriptor()) + ", SEQ=" + decHex(packet.seq);
    for (const SimOption& o : packet.options) {
        // Option values are cut at the same length as the payload, but without the byte count.
        line += ", Option " + std::to_string(o.type) + " = " + hexBytes(o.value, kMaxPrintedPayload);
    }
    if (!packet.payload.empty()) {
        line += ", Payload = " + hexBytes(packet.payload, kMaxPrintedPayload);
        // Only a cut payload gets its full length appended.
        if (packet.payload.size() > kMaxPrintedPayload) {
            line += " ... (" + std::to_string(packet.payload.size()) + " bytes)";
        }
    }
    return line + ", Msg = " + msg;
}

}  // namespace devsim
