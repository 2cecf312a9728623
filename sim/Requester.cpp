/*
 * Turns a Request into a link packet, sends it with the link's next SEQ, and finds the matching
 * acknowledge among the packets the link records, decoding it into an Answer. send notes the
 * link's record count before sending, so wait searches only packets recorded after that point;
 * request runs the two in that order. decodeAnswer pulls the error, reason, token and payload
 * options out of an acknowledge, and answerLine prints one as a single line.
 */
#include "sim/Requester.h"

#include <cstdio>

#include "kelo_core/LittleEndian.h"
#include "sim/PacketLink.h"

namespace devsim {
namespace {

constexpr size_t kTokenSize = 6;

// Option 0 as the service writes it (two bytes), or as one or four.
int errorCode(const SimOption& o) {
    // The value's length picks the width, read little-endian and sign-extended: the two bytes F6
    // FF give -10. Any other length reads as 0, the same as no option at all.
    const auto* v = reinterpret_cast<const uint8_t*>(o.value.data());
    switch (o.value.size()) {
        case 1:
            return static_cast<int8_t>(v[0]);
        case 2:
            return static_cast<int16_t>(le::get16(v));
        case 4:
            return static_cast<int32_t>(le::get32(v));
        default:
            return 0;
    }
}

// At least four hex digits: 26 becomes "0x001a"; the buffer fits the six characters and the NUL.
std::string hex16(uint16_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04x", v);
    return buf;
}

}  // namespace

SimPacket Request::packet() const {
    SimPacket p;
    p.pktType = pktType;
    p.sender = sender;
    p.senderIndex = senderIndex;
    p.receiver = receiver;
    p.receiverIndex = receiverIndex;
    p.cmdset = cmdset;
    p.cmdid = cmdid;
    p.payload = payload;
    p.pldType = payload.empty() ? kPayloadEmpty : kPayloadBinary;
    if (senderToken) p.options.push_back({kOptSenderToken, *senderToken});
    if (asyncToken) {
        std::string token;
        // The async token goes into its option as two little-endian bytes.
        le::append16(token, *asyncToken);
        p.options.push_back({kOptAsyncToken, token});
    }
    return p;
}

Answer decodeAnswer(const SimPacket& ack) {
    Answer a;
    a.seq = ack.seq;
    a.descriptor = ack.descriptor();
    a.pktType = ack.pktType;
    a.failed = ack.failed;
    if (const SimOption* o = ack.findOption(kOptError)) a.code = errorCode(*o);
    // The reason ends at its first NUL, or takes the whole value when there is none.
    if (const SimOption* o = ack.findOption(kOptReason)) a.reason = o->value.substr(0, o->value.find('\0'));
    a.senderToken = ack.senderToken();
    a.recvToken = ack.recvToken();
    if (const SimOption* o = ack.findOption(kOptAsyncToken, 2)) a.asyncToken = le::get16(o->value, 0);
    a.payload = ack.payload;
    a.packet = ack;
    return a;
}

std::string answerLine(const Answer& a) {
    char head[64];
    std::snprintf(head, sizeof head, "SEQ=0x%x, descriptor=0x%02x, code=%d", a.seq, a.descriptor, a.code);
    std::string line = head;
    line += ", reason=\"" + a.reason + "\"";
    if (a.senderToken) line += ", sender token=" + hexBytes(*a.senderToken);
    if (a.recvToken) line += ", recv token=" + hexBytes(*a.recvToken);
    if (a.asyncToken) line += ", async token=" + hex16(*a.asyncToken);
    line += ", payload=" + (a.payload.empty() ? std::string("(none)") : hexBytes(a.payload));
    return line;
}

std::optional<Requester::Sent> Requester::send(const Request& request) {
    Sent sent{request.packet(), 0};
    sent.packet.seq = link_.nextSeq();
    // Taken before the send: the acknowledge can only come after it.
    sent.since = link_.recordedCount();
    // A failed send returns nothing, so no wait is ever started for a packet that did not go out.
    if (!link_.send(sent.packet)) return std::nullopt;
    return sent;
}

std::optional<Answer> Requester::wait(const Sent& sent, int timeoutMs) const {
    const SimPacket& r = sent.packet;
    if (!expectsAck(r.pktType)) return std::nullopt;
    SimPacket ack;
    const bool found = link_.waitFor(
        [&r](const SimPacket& p) {
            return p.pktType == kAck && p.seq == r.seq && p.commandCode() == r.commandCode() &&
                   p.senderByte() == r.receiverByte() && p.receiverByte() == r.senderByte();
        },
        timeoutMs, &ack, sent.since);
    if (!found) return std::nullopt;
    return decodeAnswer(ack);
}

std::optional<Answer> Requester::request(const Request& request, int timeoutMs) {
    const auto sent = send(request);
    if (!sent) return std::nullopt;
    return wait(*sent, timeoutMs);
}

}  // namespace devsim
