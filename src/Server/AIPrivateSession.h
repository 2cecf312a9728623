#pragma once

#include "Server/AiPrivateFrameStream.h"
#include "kelo_core/Clock.h"
#include "kelo_net/TcpSession.h"

// One client of the private TCP protocol: takes frames out of its byte
// stream and answers each through the private command registry.
class AIPrivateSession : public TcpSession {
public:
    // Reads come in chunks of at most this many bytes.
    static constexpr size_t kReadChunk = 4096;
    static constexpr unsigned int kSendTimeoutSeconds = 10;
    // A client that leaves a frame unfinished for this long (s, on the
    // injectable time source) is closed: it would pin up to one maximum
    // frame for as long as it pleased. Checked on the server's 2 s tick.
    static constexpr int kPartialFrameIdleSeconds = 20;

    explicit AIPrivateSession(const Socket::Ptr& sock);
    ~AIPrivateSession() override;

    // On the session's poller, like every callback.
    void onRecv(const Buffer::Ptr& buf) override;
    void onError(const SockException& err) override;
    void onManager() override;

private:
    void dispatch(const AiPrivateProtoHeader& header, const Buffer::Ptr& payload);

    AiPrivateFrameStream stream_;
    // Since the last bytes came in: every byte received either grows the
    // unfinished frame or is consumed.
    Clock<> sinceLastBytes_;
};
