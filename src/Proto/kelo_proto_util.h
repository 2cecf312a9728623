#pragma once

#include <cstring>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kelo_core/Buffer.h"
#include "kelo_core/LittleEndian.h"

// The command packet that carries all traffic between the service and the
// device's other processes (camera, gimbal, host application, router).

// Packet types (descriptor bits 2-4). SYNC_CON, ASYNC_CON and ASYNC_FINISHED
// expect an ACK with the same SEQ and command code; NON and ASYNC_PROCESS don't.
struct PktType {
    enum : int { SYNC_CON = 0, NON = 1, ACK = 2, ASYNC_CON = 3, ASYNC_PROCESS = 4, ASYNC_FINISHED = 5 };
};

// Payload types (descriptor bits 5-6).
struct PldType {
    enum : int { EMPTY = 0, BINARY = 1, PROTOBUF = 2, TEXT = 3 };
};

// Device numbers (6 bits of the sender and receiver bytes). The service is AI.
struct Device {
    enum : int {
        BROADCAST = 0,
        ROUTER = 1,
        CAMERA = 2,
        GIMBAL = 3,
        AI = 4,
        BATTERY = 5,
        LENS = 6,
        ROLL = 7,
        PITCH = 8,
        YAW = 9,
        SDK = 10,
        APP = 11,
        PC = 12,
        UPGRADE = 13,
        FACTORY = 14,
        WLS = 15,
        MONITOR = 16,
        TARQ = 17
    };
};

// Command sets (low 6 bits of the command code). The service's own set is AI,
// the gimbal's is GIMBAL.
struct CmdSet {
    enum : int {
        BROADCAST = 0,
        ROUTER = 1,
        CAMERA = 2,
        GIMBAL = 3,
        AI = 4,
        BATTERY = 5,
        LENS = 6,
        SDK = 7,
        UPGRADE = 8,
        FACTORY = 9,
        WLS = 10,
        MONITOR = 11,
        TARQ = 12
    };
};

// Option (TLV) types.
struct OptType {
    enum : uint8_t { ERROR_CODE = 0, REASON = 1, SENDER_TOKEN = 2, RECV_TOKEN = 3, ASYNC_TOKEN = 4 };
};

// Sizes of the wire format.
constexpr int kPacketHeaderSize = 12;
constexpr int kPayloadBlockHeaderSize = 4;  // payload length + payload CRC
constexpr int kTokenSize = 6;
constexpr int kMaxOptionValue = 255;
constexpr int kMaxWireLength16 = 65535;
constexpr uint8_t kPacketSync = 0xAA;

// The fixed header (12 bytes, numbers little-endian):
//   offset  size  content
//   0       1     sync, 0xAA
//   1       1     descriptor: bits 0-1 kept, 2-4 packet type, 5-6 payload
//                 type, 7 failure
//   2       2     SEQ
//   4       2     header length: the fixed header and the options
//   6       2     CRC-16 of the header length's bytes, this field taken as 0
//   8       1     sender: bits 0-5 device, 6-7 index
//   9       1     receiver: the same
//   10      2     command code: bits 0-5 command set, 6-15 command id
// then the options (type, length, value), then, when there is a payload, a
// block of its length (2), its CRC-16 (2, over the block with this field
// taken as 0) and its bytes.
struct PacketOffset {
    enum : int {
        SYNC = 0,
        DESCRIPTOR = 1,
        SEQ = 2,
        HEADER_LENGTH = 4,
        HEADER_CRC = 6,
        SENDER = 8,
        RECEIVER = 9,
        CMD_CODE = 10,
        // Within the payload block.
        PAYLOAD_LENGTH = 0,
        PAYLOAD_CRC = 2,
    };
};

// Result codes of rpccPacket::parseFromString.
struct ParseCode {
    enum : int {
        OK = 0,
        NULL_BUFFER = 1,
        TOO_SHORT = 2,
        BAD_SYNC = 3,
        HEADER_LENGTH_SMALL = 4,
        HEADER_TRUNCATED = 5,
        HEADER_CRC = 6,
        OPTION_OVERRUN = 7,
        PAYLOAD_TRUNCATED = 8,
        PAYLOAD_CRC = 9
    };
};

// The unpacked header a sender fills. Out-of-range fields are cut to their
// bit widths when packed.
struct PacketHeader {
    int32_t pktType = 0;
    int32_t pldType = 0;
    int32_t sender = 0;
    int32_t receiver = 0;
    int32_t cmdset = 0;
    int32_t cmdid = 0;
    int32_t senderIndex = 0;
    int32_t receiverIndex = 0;
    int32_t lowBits = 0;
    int32_t failed = 0;

    // The 12 header bytes with sync, descriptor, devices and command code;
    // SEQ, header length and header CRC (bytes 2-7) are zero.
    std::array<uint8_t, kPacketHeaderSize> to_header() const;
};

// The bytes of a buffer (none for a null buffer).
inline std::string_view bytesOf(const Buffer::Ptr& buf) {
    return buf && buf->size() > 0 ? std::string_view(buf->data(), static_cast<size_t>(buf->size()))
                                  : std::string_view();
}

// One option: an 8-bit type and its value (at most 255 bytes on the wire).
// An option made by a sender owns its value buffer; a parsed option is a view
// into the received bytes, so parsing copies nothing. A view is valid while
// the packet it was parsed into (or a copy of that packet) lives.
struct rpccTLVData {
    uint8_t type = 0;

    rpccTLVData() = default;
    rpccTLVData(uint8_t t, Buffer::Ptr v) : type(t), owned_(std::move(v)) {}

    // The value bytes (empty for a null value).
    std::string_view value() const { return owned_ ? bytesOf(owned_) : view_; }
    int valueSize() const { return static_cast<int>(value().size()); }
    // Bytes on the wire: type, length, value.
    int len() const { return 2 + valueSize(); }

    // Writes type, length and value into `out`; `room` must hold len() bytes
    // (a fatal check otherwise). Returns the bytes written.
    int serialize(uint8_t* out, int room) const;
    // Reads one option from `in` (`avail` bytes); false when it does not fit.
    // The value is a view into `in`, which the caller keeps alive.
    bool parse(const uint8_t* in, int avail);
    // "[ 0x2, 6, ( 0x01 0x02 ... ) ]"
    std::string print() const;

private:
    Buffer::Ptr owned_;
    std::string_view view_;
};

// One command packet: the header in wire form, the options in wire order and
// an optional payload. Copies share the option values and the payload.
//
// A parsed packet holds the received buffer, and its option values and
// payload are views into it: one parse costs at most one allocation (the
// option list), however many options it has. The buffer's owner must not
// change its bytes once they are parsed.
class rpccPacket {
public:
    rpccPacket();
    explicit rpccPacket(const PacketHeader& header);

    // The wire bytes (null when the packet is outside the format: an option
    // value over 255 bytes or a header or payload length over 16 bits; that is
    // logged at ERROR). Updates this packet's header length, CRC and payload type.
    Buffer::Ptr serializeAsString();
    // Fills the packet from wire bytes and keeps `buf`, which its option
    // values and payload point into; returns a ParseCode. Never reads outside
    // the buffer.
    int parseFromString(const Buffer::Ptr& buf);

    void set_error_msg(int code, const std::string& reason);
    void set_self_token(const Buffer::Ptr& token);
    void set_peer_token(const Buffer::Ptr& token);
    void set_token(const Buffer::Ptr& senderToken, const Buffer::Ptr& recvToken);
    void set_async_token(uint16_t token);

    // A buffer of their own, so that they may outlive this packet.
    Buffer::Ptr get_sender_token() const;
    Buffer::Ptr get_recv_token() const;
    bool get_async_token(uint16_t& token) const;

    std::string printOptions() const;

    // Header fields, read and written in the wire bytes.
    uint8_t descriptor() const { return header_[PacketOffset::DESCRIPTOR]; }
    int pktType() const { return (descriptor() >> 2) & 7; }
    int pldType() const { return (descriptor() >> 5) & 3; }
    bool failed() const { return (descriptor() & 0x80) != 0; }
    void set_pktType(int type);
    void set_pldType(int type);
    void set_failed(bool failed);
    uint16_t seq() const { return le::get16(&header_[PacketOffset::SEQ]); }
    void set_seq(uint16_t seq) { le::put16(&header_[PacketOffset::SEQ], seq); }
    uint16_t headerLength() const { return le::get16(&header_[PacketOffset::HEADER_LENGTH]); }
    uint16_t headerCrc() const { return le::get16(&header_[PacketOffset::HEADER_CRC]); }
    uint8_t senderByte() const { return header_[PacketOffset::SENDER]; }
    uint8_t receiverByte() const { return header_[PacketOffset::RECEIVER]; }
    int sender() const { return senderByte() & 0x3f; }
    int senderIndex() const { return senderByte() >> 6; }
    int receiver() const { return receiverByte() & 0x3f; }
    int receiverIndex() const { return receiverByte() >> 6; }
    uint16_t cmdCode() const { return le::get16(&header_[PacketOffset::CMD_CODE]); }
    int cmdset() const { return cmdCode() & 0x3f; }
    int cmdid() const { return cmdCode() >> 6; }
    bool expectsAck() const;

    const std::array<uint8_t, kPacketHeaderSize>& header() const { return header_; }
    std::array<uint8_t, kPacketHeaderSize>& header() { return header_; }
    const std::vector<rpccTLVData>& options() const { return options_; }
    std::vector<rpccTLVData>& options() { return options_; }
    // The payload bytes; empty when there is none. Valid while this packet
    // (or a copy of it) lives.
    std::string_view payload() const { return ownPayload_ ? bytesOf(ownPayload_) : payloadView_; }
    void set_payload(Buffer::Ptr payload) {
        ownPayload_ = std::move(payload);
        payloadView_ = {};
    }
    int payloadSize() const { return static_cast<int>(payload().size()); }

private:
    const rpccTLVData* firstOption(uint8_t type, int size) const;

    std::array<uint8_t, kPacketHeaderSize> header_{};
    std::vector<rpccTLVData> options_;
    // The received bytes that parsed option values and the payload view.
    Buffer::Ptr wire_;
    Buffer::Ptr ownPayload_;
    std::string_view payloadView_;
};

// Options read from a whole buffer; `ok` is true only when the buffer is
// consumed exactly. A malformed option ends the read (ok false). The values
// are copies, independent of `buf`.
std::vector<rpccTLVData> parse_options(const Buffer::Ptr& buf, bool& ok);

// The process-wide local token (empty unless set).
Buffer::Ptr get_local_token();
void set_local_token(const Buffer::Ptr& token);

// Texts of the packet log line.
std::string getDeviceString(int deviceByte);
std::string getCommandString(int cmdCode);
std::string getPacketDescriptorString(int descriptor);
std::string print_token(const Buffer::Ptr& token);

// The packet log line: "AI -> CAMERA, AI, CmdID=0x7, PktType=..., SEQ=0x1, Msg = text";
// the detailed form adds ", Options=..." and ", Payload=<size>" before the message.
std::string print_packet(const rpccPacket& pkt, const std::string& msg, bool detailed = false);

// One value's bytes, as they lie in memory, as an answer payload.
template <typename T>
Buffer::Ptr getBufOfPayload(const T& value) {
    auto buf = BufferRaw::make(sizeof(T));
    std::memcpy(buf->data(), &value, sizeof(T));
    return buf;
}
