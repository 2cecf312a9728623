#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The simulator's own view of a command packet. It is written from the wire
// format alone and shares no code with the service, so that the two sides can
// check each other.

namespace devsim {

enum PacketType : int {
    kSyncCon = 0,
    kNon = 1,
    kAck = 2,
    kAsyncCon = 3,
    kAsyncProcess = 4,
    kAsyncFinished = 5,
};

enum PayloadType : int {
    kPayloadEmpty = 0,
    kPayloadBinary = 1,
    kPayloadProtobuf = 2,
    kPayloadText = 3,
};

enum Device : int {
    kDevBroadcast = 0,
    kDevRouter = 1,
    kDevCamera = 2,
    kDevGimbal = 3,
    kDevAi = 4,
    kDevApp = 11,
};

enum OptionType : uint8_t {
    kOptError = 0,
    kOptReason = 1,
    kOptSenderToken = 2,
    kOptRecvToken = 3,
    kOptAsyncToken = 4,
};

// Result codes of decode(); the service's parser uses the same numbers.
enum DecodeResult : int {
    kDecodeOk = 0,
    kDecodeNull = 1,
    kDecodeShort = 2,
    kDecodeBadSync = 3,
    kDecodeHeaderLength = 4,
    kDecodeTruncatedHeader = 5,
    kDecodeHeaderCrc = 6,
    kDecodeOptionOverrun = 7,
    kDecodeMissingPayload = 8,
    kDecodePayloadCrc = 9,
};

struct SimOption {
    uint8_t type = 0;
    std::string value;

    bool operator==(const SimOption& o) const { return type == o.type && value == o.value; }
};

struct SimPacket {
    int pktType = kSyncCon;
    int pldType = kPayloadEmpty;
    int sender = 0;
    int senderIndex = 0;
    int receiver = 0;
    int receiverIndex = 0;
    int cmdset = 0;
    int cmdid = 0;
    uint16_t seq = 0;
    int lowBits = 0;
    bool failed = false;
    std::vector<SimOption> options;
    // encode() writes a payload block exactly when `payload` is not empty.
    // decode() sets `hasPayload` when the wire carried a payload block.
    std::string payload;
    bool hasPayload = false;

    uint16_t commandCode() const;
    uint8_t senderByte() const;
    uint8_t receiverByte() const;
    uint8_t descriptor() const;
    // The first option of `type` whose value is `size` bytes long (any size when -1).
    const SimOption* findOption(uint8_t type, int size = -1) const;
    // The 6-byte sender token, or nullopt when the packet carries none.
    std::optional<std::string> senderToken() const;
    std::optional<std::string> recvToken() const;
};

// Requests of these types expect an ACK; NON and ASYNC_PROCESS do not.
bool expectsAck(int pktType);

// The plain acknowledge of `request`: same SEQ, command code and low bits,
// sender and receiver swapped, the request's sender token echoed as recv token.
SimPacket makeAck(const SimPacket& request);

// Exact wire bytes. Throws std::length_error for an option value over 255
// bytes or a header or payload beyond the 16-bit lengths.
std::string encode(const SimPacket& packet);

// Decodes one datagram into `out` (left partly filled on failure) and returns
// a DecodeResult. Never reads outside [data, data + len).
int decode(const void* data, size_t len, SimPacket& out);
int decode(const std::string& bytes, SimPacket& out);

// Name tables shared with the other processes' logs.
std::string deviceString(int deviceByte);
std::string commandString(int commandCode);
std::string descriptorString(int descriptorByte);
const char* packetTypeName(int pktType);   // nullptr when out of the table
const char* payloadTypeName(int pldType);  // nullptr when out of the table

// Reverse look-ups for command lines: a decimal/0x number or a table name.
std::optional<int> parsePacketType(const std::string& text);
std::optional<int> parseDevice(const std::string& text);
std::optional<int> parseCommandSet(const std::string& text);

// The one-line packet text of every packet log:
// "<sender> -> <receiver>, <command>, <descriptor>, SEQ=0x<seq>, Msg = <msg>".
std::string logLine(const SimPacket& packet, const std::string& msg);

// The simulator's own printed packet line: the ids in decimal with hex
// beside, the descriptor, the options and the payload in hex, e.g.
// "APP -> AI, set=AI 4 (0x4), id=1 (0x1), PktType=ACK, PldType=BINARY, Success=OK,
//  SEQ=4660 (0x1234), Payload = b9 01 00 03, Msg = recv". A payload over
// kMaxPrintedPayload bytes is cut there, with its length.
constexpr size_t kMaxPrintedPayload = 64;
std::string packetLine(const SimPacket& packet, const std::string& msg);
// Bytes as space-separated lower-case hex pairs.
std::string hexBytes(const std::string& bytes, size_t max = std::string::npos);

}  // namespace devsim
