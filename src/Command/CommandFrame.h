#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Proto/kelo_proto_util.h"

// What every command handler shares: the checks of a request, the answer (an
// acknowledge built from the request) and the checker of the peers'
// acknowledges of the commands the service sends.

// Answer codes (option 0 of an answer).
struct AnswerCode {
    enum : int { OK = 0, PAYLOAD_EMPTY = 10, PAYLOAD_INVALID = 11, REFUSED = 12, NOT_SUPPORTED = -1 };
};

bool is_acknowledge(const rpccPacket& pkt);

// Sends the answer of `request` when its packet type asks for one: same SEQ
// and command code, devices swapped, failure bit set for a non-zero code,
// the request's sender token and async token echoed back.
void answer_request(const rpccPacket& request, int code, const std::string& reason,
                    const Buffer::Ptr& payload = nullptr);

// Takes in a peer's acknowledge of a command the service sent: logs a
// request sent here, or an acknowledge that reports an error.
void check_acknowledge(const rpccPacket& pkt);

// The first steps of a request handler: refuses an acknowledge ("should be
// request.") and, when `minPayload` > 0, a missing or short payload (codes 10
// and 11, answered). True when the handler may go on.
bool accept_request(const rpccPacket& pkt, int minPayload = 0);

// The checks of an acknowledge that carries a record of `required` bytes:
// refuses one with the failure bit ("found error.") or a missing or short
// payload ("payload length error."). Never answers. True when the handler
// may read the record.
bool accept_answer(const rpccPacket& pkt, int required);

// ", from " and the sender device: the end of a command's name line.
std::string from_sender(const rpccPacket& pkt);

// "true" or "false", as the "Call Data: " lines print a flag.
inline const char* true_false(bool v) {
    return v ? "true" : "false";
}

// A command's handler: runs on the dispatch thread with the packet, makes
// its checks and sends its answer, if any, with the helpers above.
using CommandHandler = std::function<void(const rpccPacket&)>;

// The one way a command reaches the dispatch table: registers `handler` for
// command `cmdid` of `cmdset` (the service's own set unless given). An id
// already taken keeps its first handler (the registry logs it).
void register_command(int cmdid, CommandHandler handler, int cmdset = CmdSet::AI);

// Registers, on the AI command set, a request of at least `size` bytes (0:
// the payload is not examined) that writes its name line (the name, ", from "
// and the sender), runs `work` on the payload and is answered code 0 with
// what `work` returns as the answer's payload (null: none).
void register_simple_request(int cmdid, const char* name, int size,
                             std::function<Buffer::Ptr(std::string_view payload)> work);
