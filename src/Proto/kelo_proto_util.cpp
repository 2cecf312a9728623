/*
 * Builds and parses the framed packets laid out below, keeps the process-wide local token and
 * renders packets as log text. PacketHeader::to_header packs the header fields into bytes.
 * rpccPacket::serializeAsString checks the sizes, settles the payload type, then writes the
 * header, the options and the payload block into one buffer and fills both CRCs. parseFromString
 * checks sync, lengths and CRCs, keeps the received buffer, and holds the option values and the
 * payload as views into it. The name tables and print helpers turn header bytes into the text that
 * print_packet assembles.
 */
#include "Proto/kelo_proto_util.h"

#include <glog/logging.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <sstream>

#include "kelo_core/Crc.h"
#include "kelo_core/LogLimit.h"

// Wire format (multi-byte numbers little-endian):
//
//   offset  size  content
//   0       1     sync 0xAA
//   1       1     descriptor: bits 0-1 low bits, 2-4 packet type, 5-6 payload type, 7 failed
//   2       2     SEQ
//   4       2     header length = 12 + bytes of all options
//   6       2     header CRC-16 over bytes [0, header length), this field taken as 0
//   8       1     sender device (bits 0-5), sender index (bits 6-7)
//   9       1     receiver device (bits 0-5), receiver index (bits 6-7)
//   10      2     command code = cmdid << 6 | cmdset
//   12      n     options: type (1), length L (1), L value bytes
//   12+n    2     payload length P          } only when the payload
//   14+n    2     payload CRC-16 over the   } type is not EMPTY
//                 4 + P bytes, field as 0   }
//   16+n    P     payload

namespace {

// Indexed by the 6-bit device or command-set value. The two tables part ways at 7, which names
// ROLL as a device but SDK as a command set.
const char* const kDeviceNames[] = {"BROADCAST", "ROUTER",  "CAMERA",  "GIMBAL", "AI",      "BATTERY",
                                    "LENS",      "ROLL",    "PITCH",   "YAW",    "SDK",     "APP",
                                    "PC",        "UPGRADE", "FACTORY", "WLS",    "MONITOR", "TARQ"};
const char* const kCmdSetNames[] = {"BROADCAST", "ROUTER",  "CAMERA",  "GIMBAL", "AI",      "BATTERY", "LENS",
                                    "SDK",       "UPGRADE", "FACTORY", "WLS",    "MONITOR", "TARQ"};
// Indexed by the top two bits of a device byte.
const char* const kIndexNames[] = {"", "1", "2", "3"};
// Order follows the 3-bit packet type in descriptor bits 2-4. Values 6 and 7 have no entry and
// print as Unknown.
const char* const kPktTypeNames[] = {"SYNC_CON",  "NON",           "ACK",
                                     "ASYNC_CON", "ASYNC_PROCESS", "ASYNC_FINISHED"};
const char* const kPldTypeNames[] = {"EMPTY", "BINARY", "PROTOBUF", "TEXT"};

template <size_t N>
const char* nameOf(const char* const (&table)[N], long long i) {
    // A negative index, or one at or past N, gives nullptr, and each caller substitutes its own
    // fallback text.
    return i >= 0 && static_cast<size_t>(i) < N ? table[i] : nullptr;
}

// CRC-16 over `len` bytes of which bytes [at, at + 2) are taken as zero
// (at + 2 <= len). The first eight bytes go through a copy with the field
// cleared, so the CRC takes whole 8-byte steps from the start.
uint16_t crcWithZeroField(const uint8_t* p, size_t len, size_t at) {
    // Only the first eight bytes are copied, so the zeroed field must lie within them (at + 2 <=
    // 8). Both callers' CRC fields do, at offset 6 of the header and offset 2 of the payload
    // block.
    uint8_t head[8];
    const size_t n = std::min(len, sizeof(head));
    std::memcpy(head, p, n);
    head[at] = 0;
    head[at + 1] = 0;
    return getcrc16_continue(getcrc16(head, n), p + n, len - n);
}

std::string hex(unsigned long long v) {
    std::ostringstream os;
    os << std::hex << v;
    return os.str();
}

Buffer::Ptr makeBuffer(const void* bytes, size_t len) {
    return BufferRaw::make(static_cast<const char*>(bytes), len);
}

Buffer::Ptr makeBuffer(std::string_view bytes) {
    return makeBuffer(bytes.data(), bytes.size());
}

std::string printToken(std::string_view token) {
    // A token of any size other than kTokenSize prints as an empty string. Bytes are printed in
    // hex without padding, so 0x0a, 0xff prints as "a:ff".
    if (token.size() != static_cast<size_t>(kTokenSize)) return "";
    std::string out;
    for (size_t i = 0; i < token.size(); ++i) {
        if (i) out += ":";
        out += hex(static_cast<uint8_t>(token[i]));
    }
    return out;
}

// Guards g_localToken for get_local_token and set_local_token. Readers get the stored pointer
// itself.
std::recursive_mutex g_localTokenMutex;
Buffer::Ptr g_localToken;

}  // namespace

// ---- PacketHeader ----------------------------------------------------------

std::array<uint8_t, kPacketHeaderSize> PacketHeader::to_header() const {
    // Zero-initialised: the SEQ, header-length and header-CRC bytes stay zero here and are set
    // later, the last two by serializeAsString.
    std::array<uint8_t, kPacketHeaderSize> h{};
    h[PacketOffset::SYNC] = kPacketSync;
    // Each field is masked to its width before shifting, so it cannot spill into its neighbours.
    // Packet type 2 with payload type 1 gives 2 << 2 | 1 << 5 = 0x28.
    h[PacketOffset::DESCRIPTOR] = static_cast<uint8_t>((lowBits & 3) | ((pktType & 7) << 2) |
                                                       ((pldType & 3) << 5) | ((failed & 1) << 7));
    h[PacketOffset::SENDER] = static_cast<uint8_t>((sender & 0x3f) | ((senderIndex & 3) << 6));
    h[PacketOffset::RECEIVER] = static_cast<uint8_t>((receiver & 0x3f) | ((receiverIndex & 3) << 6));
    // cmdid keeps 10 bits and cmdset keeps 6: cmdid 0x12 with cmdset 4 gives 0x484.
    const uint16_t code = static_cast<uint16_t>(((cmdid & 0x3ff) << 6) | (cmdset & 0x3f));
    le::put16(&h[PacketOffset::CMD_CODE], code);
    return h;
}

// ---- rpccTLVData -----------------------------------------------------------

int rpccTLVData::serialize(uint8_t* out, int room) const {
    const int size = room;
    // Aborts if `room` is smaller than the option's len(). The return value is the number of bytes
    // written, 2 plus the value size.
    CHECK(size >= len());
    const int n = valueSize();
    out[0] = type;
    // serializeAsString refuses any option whose value exceeds kMaxOptionValue before it gets
    // here.
    out[1] = static_cast<uint8_t>(n);
    if (n > 0) std::memcpy(out + 2, value().data(), static_cast<size_t>(n));
    return 2 + n;
}

bool rpccTLVData::parse(const uint8_t* in, int avail) {
    // Needs the two header bytes, and then the declared value length within `avail`. Either
    // failure returns false and leaves this option unchanged.
    if (avail < 2) return false;
    const int n = in[1];
    if (n + 2 > avail) return false;
    type = in[0];
    // The value becomes a view into the caller's bytes, valid only while they live;
    // parseFromString keeps its buffer in wire_ for that reason.
    owned_.reset();
    view_ = std::string_view(reinterpret_cast<const char*>(in + 2), static_cast<size_t>(n));
    return true;
}

std::string rpccTLVData::print() const {
    std::ostringstream os;
    // Type 0x3 with the one-byte value 0x0a prints as "[ 0x3, 1, ( 0x0a ) ]".
    os << "[ 0x" << std::hex << static_cast<int>(type) << std::dec << ", " << valueSize() << ", ( ";
    static const char kHex[] = "0123456789abcdef";
    for (const char c : value()) {
        const auto b = static_cast<uint8_t>(c);
        os << "0x" << kHex[b >> 4] << kHex[b & 0xf] << " ";
    }
    os << ") ]";
    return os.str();
}

// ---- rpccPacket ------------------------------------------------------------

rpccPacket::rpccPacket() = default;

rpccPacket::rpccPacket(const PacketHeader& header) : header_(header.to_header()) {}

void rpccPacket::set_pktType(int type) {
    // ~0x1c clears descriptor bits 2-4 and keeps the other bits.
    header_[PacketOffset::DESCRIPTOR] = static_cast<uint8_t>((descriptor() & ~0x1c) | ((type & 7) << 2));
}

void rpccPacket::set_pldType(int type) {
    // ~0x60 clears bits 5-6.
    header_[PacketOffset::DESCRIPTOR] = static_cast<uint8_t>((descriptor() & ~0x60) | ((type & 3) << 5));
}

void rpccPacket::set_failed(bool failed) {
    // 0x7f clears bit 7 and keeps the rest.
    header_[PacketOffset::DESCRIPTOR] = static_cast<uint8_t>((descriptor() & 0x7f) | (failed ? 0x80 : 0));
}

bool rpccPacket::expectsAck() const {
    const int t = pktType();
    // NON, ACK and ASYNC_PROCESS packets return false.
    return t == PktType::SYNC_CON || t == PktType::ASYNC_CON || t == PktType::ASYNC_FINISHED;
}

Buffer::Ptr rpccPacket::serializeAsString() {
    size_t optionBytes = 0;
    for (const auto& opt : options_) {
        // All checks come before any write, so a refused packet returns null with its header
        // unchanged.
        if (opt.valueSize() > kMaxOptionValue) {
            LOG(ERROR) << "option value of " << opt.valueSize() << " bytes does not fit an option (type "
                       << static_cast<int>(opt.type) << "), packet not sent";
            return nullptr;
        }
        optionBytes += static_cast<size_t>(opt.len());
    }
    const size_t headerLen = kPacketHeaderSize + optionBytes;
    const size_t payloadLen = static_cast<size_t>(payloadSize());
    // Both lengths travel in 16-bit fields.
    if (headerLen > kMaxWireLength16 || payloadLen > kMaxWireLength16) {
        LOG(ERROR) << "packet too large for the wire format (header " << headerLen << ", payload "
                   << payloadLen << " bytes), packet not sent";
        return nullptr;
    }

    size_t total = headerLen;
    if (payloadLen > 0) {
        // The payload type follows the payload and is stored in this packet: a payload marked
        // EMPTY goes out as BINARY, and no payload forces EMPTY, so the receiver reads no payload
        // block.
        if (pldType() == PldType::EMPTY) set_pldType(PldType::BINARY);
        total += kPayloadBlockHeaderSize + payloadLen;
    } else {
        set_pldType(PldType::EMPTY);
    }

    // The length and a zero CRC go in before the header is copied, so the CRC below covers the
    // bytes with its own field as zero.
    le::put16(&header_[PacketOffset::HEADER_LENGTH], static_cast<uint16_t>(headerLen));
    le::put16(&header_[PacketOffset::HEADER_CRC], 0);
    // Sized up front and written once, every byte.
    auto out = makeFixedBuffer(total);
    auto* p = reinterpret_cast<uint8_t*>(out->data());
    std::memcpy(p, header_.data(), kPacketHeaderSize);
    size_t at = kPacketHeaderSize;
    for (const auto& opt : options_) {
        // Each option gets the room left in the header. One option with a 4-byte value takes 6
        // bytes, making a header length of 18.
        at += static_cast<size_t>(opt.serialize(p + at, static_cast<int>(headerLen - at)));
    }
    const uint16_t hcrc = getcrc16(p, headerLen);
    le::put16(&header_[PacketOffset::HEADER_CRC], hcrc);
    // The CRC is written both into header_ and into the buffer, so the packet's own header matches
    // what is sent.
    le::put16(p + PacketOffset::HEADER_CRC, hcrc);

    if (payloadLen > 0) {
        uint8_t* block = p + headerLen;
        le::put16(block + PacketOffset::PAYLOAD_LENGTH, static_cast<uint16_t>(payloadLen));
        le::put16(block + PacketOffset::PAYLOAD_CRC, 0);
        std::memcpy(block + kPayloadBlockHeaderSize, payload().data(), payloadLen);
        // Covers the length field, the zeroed CRC field and the payload: the 4 + P bytes of the
        // layout.
        le::put16(block + PacketOffset::PAYLOAD_CRC, getcrc16(block, kPayloadBlockHeaderSize + payloadLen));
    }
    return out;
}

int rpccPacket::parseFromString(const Buffer::Ptr& buf) {
    if (!buf) return ParseCode::NULL_BUFFER;
    const auto* p = reinterpret_cast<const uint8_t*>(buf->data());
    // A negative size counts as zero, which gives TOO_SHORT.
    const size_t size = buf->size() > 0 ? static_cast<size_t>(buf->size()) : 0;
    if (size < kPacketHeaderSize) return ParseCode::TOO_SHORT;
    if (p[PacketOffset::SYNC] != kPacketSync) return ParseCode::BAD_SYNC;
    const size_t headerLen = le::get16(p + PacketOffset::HEADER_LENGTH);
    if (headerLen < kPacketHeaderSize) return ParseCode::HEADER_LENGTH_SMALL;
    if (size < headerLen) return ParseCode::HEADER_TRUNCATED;
    // The CRC covers the whole header, options included.
    if (crcWithZeroField(p, headerLen, PacketOffset::HEADER_CRC) != le::get16(p + PacketOffset::HEADER_CRC)) {
        return ParseCode::HEADER_CRC;
    }

    // Every failure above leaves the packet as it was. From here on it is overwritten, so later
    // failures leave a partly filled packet.
    std::memcpy(header_.data(), p, kPacketHeaderSize);
    options_.clear();
    ownPayload_.reset();
    payloadView_ = {};
    // Option values and the payload below are views into these bytes.
    wire_ = buf;

    // Count the options first so that the vector is allocated once.
    size_t count = 0;
    // Steps by 2 plus each length byte, like the loop below. A malformed option only affects the
    // reservation.
    for (size_t at = kPacketHeaderSize; at + 2 <= headerLen; at += 2u + p[at + 1]) ++count;
    options_.reserve(count);

    size_t at = kPacketHeaderSize;
    while (at < headerLen) {
        rpccTLVData opt;
        // An option whose declared length runs past the header end gives OPTION_OVERRUN. Options
        // parsed before it stay in options_.
        if (!opt.parse(p + at, static_cast<int>(headerLen - at))) return ParseCode::OPTION_OVERRUN;
        at += static_cast<size_t>(opt.len());
        options_.push_back(std::move(opt));
    }

    // With an EMPTY payload type, any bytes after the header are ignored.
    if (pldType() == PldType::EMPTY) return ParseCode::OK;
    // The check needs more than the 4-byte block header: with a 12-byte header, a 16-byte datagram
    // is refused even if it declares P = 0.
    if (size <= headerLen + kPayloadBlockHeaderSize) return ParseCode::PAYLOAD_TRUNCATED;
    const uint8_t* block = p + headerLen;
    const size_t payloadLen = le::get16(block + PacketOffset::PAYLOAD_LENGTH);
    // Bytes beyond the declared payload are ignored.
    if (size < headerLen + kPayloadBlockHeaderSize + payloadLen) return ParseCode::PAYLOAD_TRUNCATED;
    if (crcWithZeroField(block, kPayloadBlockHeaderSize + payloadLen, PacketOffset::PAYLOAD_CRC) !=
        le::get16(block + PacketOffset::PAYLOAD_CRC)) {
        return ParseCode::PAYLOAD_CRC;
    }
    payloadView_ =
        std::string_view(reinterpret_cast<const char*>(block + kPayloadBlockHeaderSize), payloadLen);
    return ParseCode::OK;
}

void rpccPacket::set_error_msg(int code, const std::string& reason) {
    if (code != 0) {
        uint8_t v[2];
        // Stored as a 16-bit little-endian two's-complement value, so -1 becomes ff ff. Code 0
        // adds no option, and neither does an empty reason.
        le::put16(v, static_cast<uint16_t>(static_cast<int16_t>(code)));
        options_.emplace_back(OptType::ERROR_CODE, makeBuffer(v, 2));
    }
    if (!reason.empty()) {
        // The value carries a terminating NUL, so its size is the reason's length plus 1.
        // printReasonOption stops at the first NUL.
        auto text = BufferRaw::make(reason.size() + 1);
        std::memcpy(text->data(), reason.data(), reason.size());
        text->data()[reason.size()] = '\0';
        options_.emplace_back(OptType::REASON, text);
    }
}

void rpccPacket::set_self_token(const Buffer::Ptr& token) {
    // A null token adds nothing. Each call appends another option, and the getters read the first
    // one of the right size.
    if (token) options_.emplace_back(OptType::SENDER_TOKEN, token);
}

void rpccPacket::set_peer_token(const Buffer::Ptr& token) {
    if (token) options_.emplace_back(OptType::RECV_TOKEN, token);
}

void rpccPacket::set_token(const Buffer::Ptr& senderToken, const Buffer::Ptr& recvToken) {
    set_self_token(senderToken);
    set_peer_token(recvToken);
}

void rpccPacket::set_async_token(uint16_t token) {
    uint8_t v[2];
    le::put16(v, token);
    options_.emplace_back(OptType::ASYNC_TOKEN, makeBuffer(v, 2));
}

const rpccTLVData* rpccPacket::firstOption(uint8_t type, int size) const {
    for (const auto& opt : options_) {
        // A match needs both the type and the exact value size; options of that type with another
        // size are skipped.
        if (opt.type == type && opt.valueSize() == size) return &opt;
    }
    return nullptr;
}

Buffer::Ptr rpccPacket::get_sender_token() const {
    const rpccTLVData* opt = firstOption(OptType::SENDER_TOKEN, kTokenSize);
    return opt ? makeBuffer(opt->value()) : nullptr;
}

Buffer::Ptr rpccPacket::get_recv_token() const {
    const rpccTLVData* opt = firstOption(OptType::RECV_TOKEN, kTokenSize);
    return opt ? makeBuffer(opt->value()) : nullptr;
}

bool rpccPacket::get_async_token(uint16_t& token) const {
    const rpccTLVData* opt = firstOption(OptType::ASYNC_TOKEN, 2);
    if (!opt) return false;
    token = le::get16(reinterpret_cast<const uint8_t*>(opt->value().data()));
    return true;
}

namespace {

std::string printErrorOption(const rpccTLVData& opt) {
    const auto* v = reinterpret_cast<const uint8_t*>(opt.value().data());
    // -100 is what prints for any value size other than 1, 2 or 4.
    long long code = -100;
    switch (opt.valueSize()) {
        case 1:
            code = static_cast<int8_t>(v[0]);
            break;
        case 2:
            code = static_cast<int16_t>(le::get16(v));
            break;
        case 4:
            // Two little-endian halves, with the low half first.
            code = static_cast<int32_t>(le::get16(v) | (static_cast<uint32_t>(le::get16(v + 2)) << 16));
            break;
        default:
            LOG_LIMITED(ERROR) << "option error code with data length invalid: " << opt.valueSize();
    }
    return "(error = " + std::to_string(code) + ")";
}

std::string printReasonOption(const rpccTLVData& opt) {
    const std::string_view v = opt.value();
    // Text up to the first NUL, or the whole value if there is none.
    return "(reason = " + std::string(v.substr(0, v.find('\0'))) + ")";
}

}  // namespace

std::string rpccPacket::printOptions() const {
    std::string out;
    for (const auto& opt : options_) {
        // Option types without a case, and tokens of the wrong size, print nothing.
        switch (opt.type) {
            case OptType::ERROR_CODE:
                out += printErrorOption(opt);
                break;
            case OptType::REASON:
                out += printReasonOption(opt);
                break;
            case OptType::SENDER_TOKEN:
                if (opt.valueSize() == kTokenSize) out += "(sender token = " + printToken(opt.value()) + ")";
                break;
            case OptType::RECV_TOKEN:
                if (opt.valueSize() == kTokenSize) out += "(recv token = " + printToken(opt.value()) + ")";
                break;
            case OptType::ASYNC_TOKEN:
                if (opt.valueSize() == 2) {
                    out += "(async token = 0x" +
                           hex(le::get16(reinterpret_cast<const uint8_t*>(opt.value().data()))) + ")";
                }
                break;
            default:
                break;
        }
    }
    return out;
}

// Parses a bare run of options. `ok` is true only when the options exactly fill the buffer. On a
// bad option, the options read so far come back with `ok` false; a null or empty buffer gives an
// empty vector.
std::vector<rpccTLVData> parse_options(const Buffer::Ptr& buf, bool& ok) {
    ok = false;
    std::vector<rpccTLVData> out;
    if (!buf || buf->size() <= 0) return out;
    const auto* p = reinterpret_cast<const uint8_t*>(buf->data());
    const size_t size = static_cast<size_t>(buf->size());
    size_t at = 0;
    while (at < size) {
        rpccTLVData view;
        if (!view.parse(p + at, static_cast<int>(size - at))) return out;
        at += static_cast<size_t>(view.len());
        out.emplace_back(view.type, makeBuffer(view.value()));
    }
    ok = true;
    return out;
}

Buffer::Ptr get_local_token() {
    std::lock_guard<std::recursive_mutex> lock(g_localTokenMutex);
    return g_localToken;
}

void set_local_token(const Buffer::Ptr& token) {
    std::lock_guard<std::recursive_mutex> lock(g_localTokenMutex);
    g_localToken = token;
}

// ---- Texts -----------------------------------------------------------------

std::string getDeviceString(int deviceByte) {
    const char* name = nameOf(kDeviceNames, deviceByte & 0x3f);
    std::string out = name ? name : "Unknown";
    // Bytes above 63 carry index bits: 0x42 is device 2 with index 1, printed "CAMERA1". Index
    // bits past 3 print as Unknown.
    if (deviceByte > 63) {
        const char* index = nameOf(kIndexNames, deviceByte >> 6);
        out += index ? index : "Unknown";
    }
    return out;
}

std::string getCommandString(int cmdCode) {
    const char* set = nameOf(kCmdSetNames, cmdCode & 0x3f);
    // An unknown command set gives an empty name. Code 0x484 prints as "AI, CmdID=0x12".
    return std::string(set ? set : "") + ", CmdID=0x" + hex(static_cast<unsigned>(cmdCode) >> 6);
}

std::string getPacketDescriptorString(int descriptor) {
    const char* pkt = nameOf(kPktTypeNames, (descriptor >> 2) & 7);
    const char* pld = nameOf(kPldTypeNames, (descriptor >> 5) & 3);
    // Bit 7 set prints FAILED, otherwise OK.
    return std::string("PktType=") + (pkt ? pkt : "Unknown") + ", PldType=" + (pld ? pld : "Unknown") +
           ", Success=" + ((descriptor & 0x80) ? "FAILED" : "OK");
}

std::string print_token(const Buffer::Ptr& token) {
    return printToken(bytesOf(token));
}

std::string print_packet(const rpccPacket& pkt, const std::string& msg, bool detailed) {
    // Options and payload size are added only when `detailed`.
    std::string out = getDeviceString(pkt.senderByte()) + " -> " + getDeviceString(pkt.receiverByte()) +
                      ", " + getCommandString(pkt.cmdCode()) + ", " +
                      getPacketDescriptorString(pkt.descriptor()) + ", SEQ=0x" + hex(pkt.seq());
    if (detailed) {
        out += ", Options=" + pkt.printOptions() + ", Payload=" + std::to_string(pkt.payloadSize());
    }
    return out + ", Msg = " + msg;
}
