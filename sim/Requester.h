#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sim/SimPacket.h"

namespace devsim {

class PacketLink;

// The AI service's own command set, where its requests and the camera's live.
constexpr int kAiCommandSet = 4;

// A request as a simulated device (the app, the camera, ...) sends it to the
// service. The tokens are added as options when set: the sender token
// (option 2, 6 bytes) and the async token (option 4).
struct Request {
    int pktType = kSyncCon;
    int sender = kDevApp;
    int senderIndex = 0;
    int receiver = kDevAi;
    int receiverIndex = 0;
    int cmdset = kAiCommandSet;
    int cmdid = 0;
    std::string payload;
    std::optional<std::string> senderToken;
    std::optional<uint16_t> asyncToken;

    // The packet without its SEQ; payload type BINARY when there is a payload.
    SimPacket packet() const;
};

// An acknowledge, decoded.
struct Answer {
    uint16_t seq = 0;
    uint8_t descriptor = 0;
    int pktType = kAck;
    bool failed = false;
    int code = 0;                            // option 0, signed; 0 when absent
    std::string reason;                      // option 1, without its closing NUL
    std::optional<std::string> senderToken;  // option 2
    std::optional<std::string> recvToken;    // option 3
    std::optional<uint16_t> asyncToken;      // option 4
    std::string payload;
    SimPacket packet;  // as it came
};

Answer decodeAnswer(const SimPacket& ack);

// "SEQ=0x8001, descriptor=0x88, code=12, reason=\"\", payload=(none)", with
// ", sender token=..", ", recv token=.." and ", async token=0x.." before the
// payload when the answer carries them; bytes as hex pairs.
std::string answerLine(const Answer& answer);

// Sends requests on a running link as any device and waits for the service's
// acknowledges: the simulated app (and any other device) of tests, benchmarks
// and `devsim --request`.
//
// An acknowledge is the link's recorded ACK with the request's SEQ and
// command code from the request's receiver to its sender (device indexes
// included). Any thread but the link's receive thread, which records the
// acknowledge that a wait waits for.
class Requester {
public:
    // A request on its way: the packet as sent (with its SEQ) and where the
    // link's record stood just before.
    struct Sent {
        SimPacket packet;
        uint64_t since = 0;
    };

    explicit Requester(PacketLink& link) : link_(link) {}

    // Sends `request` with the link's next SEQ; nullopt when nobody listens.
    std::optional<Sent> send(const Request& request);
    // Waits for the acknowledge of `sent`; nullopt after `timeoutMs`, and at
    // once for a packet type that asks for none (NON, ASYNC_PROCESS).
    std::optional<Answer> wait(const Sent& sent, int timeoutMs) const;
    // send, then wait.
    std::optional<Answer> request(const Request& request, int timeoutMs);

private:
    PacketLink& link_;
};

}  // namespace devsim
