/*
 * Gives the command handlers their shared checks and answers. accept_request() and accept_answer()
 * gate packets with rate-limited logs. answer_request() builds an acknowledge from the request's
 * own header and sends it through the local transceiver. register_command() and
 * register_simple_request() put handlers into the rpcHandlerCenter dispatch table.
 */
#include "Command/CommandFrame.h"

#include <glog/logging.h>

#include <utility>

#include "Proto/TransceiverLocal.h"
#include "Proto/rpcHandlerCenter.h"
#include "kelo_core/LogLimit.h"

std::string from_sender(const rpccPacket& pkt) {
    return ", from " + getDeviceString(pkt.senderByte());
}

bool is_acknowledge(const rpccPacket& pkt) {
    return pkt.pktType() == PktType::ACK;
}

void answer_request(const rpccPacket& request, int code, const std::string& reason,
                    const Buffer::Ptr& payload) {
    if (!request.expectsAck()) return;

    rpccPacket answer;
    auto& h = answer.header();
    h = request.header();
    // Sender and receiver bytes swap so the answer goes back to the requester.
    h[8] = request.receiverByte();
    h[9] = request.senderByte();
    // Byte 1 keeps the request's two low descriptor bits and adds the acknowledge type, the
    // payload type (binary or empty) and, for a non-zero code, the 0x80 failure bit.
    h[1] = static_cast<uint8_t>((request.descriptor() & 0x03) | (PktType::ACK << 2) |
                                ((payload ? PldType::BINARY : PldType::EMPTY) << 5) | (code != 0 ? 0x80 : 0));
    answer.set_error_msg(code, reason);
    answer.set_self_token(get_local_token());
    if (const auto token = request.get_sender_token()) answer.set_peer_token(token);
    uint16_t asyncToken = 0;
    if (request.get_async_token(asyncToken)) answer.set_async_token(asyncToken);
    if (payload) answer.set_payload(payload);
    TransceiverLocal::Instance()->sendKeloPacket(answer, nullptr, 500, 1);
}

void check_acknowledge(const rpccPacket& pkt) {
    if (!is_acknowledge(pkt)) {
        LOG_LIMITED(ERROR) << print_packet(pkt, "should be ack.");
        return;
    }
    if (pkt.failed()) {
        LOG_LIMITED(ERROR) << print_packet(pkt, "found error.");
        LOG_LIMITED(ERROR) << "packet find error. " << pkt.printOptions();
    }
}

bool accept_request(const rpccPacket& pkt, int minPayload) {
    if (is_acknowledge(pkt)) {
        LOG_LIMITED(ERROR) << print_packet(pkt, "should be request.");
        return false;
    }
    // Zero or below accepts any payload, even an empty one.
    if (minPayload <= 0) return true;
    if (pkt.payload().empty()) {
        LOG_LIMITED(ERROR) << print_packet(pkt, "payload empty.");
        // The empty check comes first: with minPayload 4, no payload is answered code 10 and a
        // 2-byte one code 11.
        answer_request(pkt, AnswerCode::PAYLOAD_EMPTY, "");
        return false;
    }
    if (pkt.payloadSize() < minPayload) {
        LOG_LIMITED(ERROR) << print_packet(pkt, "payload size invalid.");
        answer_request(pkt, AnswerCode::PAYLOAD_INVALID, "");
        return false;
    }
    return true;
}

// Does not test the packet type and sends no answer on failure.
bool accept_answer(const rpccPacket& pkt, int required) {
    if (pkt.failed()) {
        LOG_LIMITED(ERROR) << print_packet(pkt, "found error.");
        LOG_LIMITED(ERROR) << "packet find error. " << pkt.printOptions();
        return false;
    }
    const int size = pkt.payloadSize();
    if (size < required) {
        LOG_LIMITED(ERROR) << print_packet(pkt, "payload length error.");
        LOG_LIMITED(ERROR) << "Payload size invalid: " << size << ", required " << required;
        return false;
    }
    return true;
}

void register_command(int cmdid, CommandHandler handler, int cmdset) {
    rpcHandlerCenter::Instance().set_callback(cmdset, cmdid, std::move(handler), false);
}

void register_simple_request(int cmdid, const char* name, int size,
                             std::function<Buffer::Ptr(std::string_view payload)> work) {
    // The lambda copies `name` as a pointer, so the string must outlive the registration.
    register_command(cmdid, [=](const rpccPacket& pkt) {
        if (!accept_request(pkt, size)) return;
        LOG_LIMITED(WARNING) << name << from_sender(pkt);
        // A null buffer from `work` makes an answer with the empty payload type.
        answer_request(pkt, AnswerCode::OK, "", work(pkt.payload()));
    });
}
