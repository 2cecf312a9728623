#pragma once

#include "Server/AiPrivateFrameStream.h"
#include "kelo_net/TcpSession.h"

// One client of the private TCP protocol: takes frames out of its byte
// stream and answers each through the private command registry.
class AIPrivateSession : public TcpSession {
public:
    // Reads come in chunks of at most this many bytes.
    static constexpr size_t kReadChunk = 4096;
    static constexpr unsigned int kSendTimeoutSeconds = 10;

    explicit AIPrivateSession(const Socket::Ptr& sock);
    ~AIPrivateSession() override;

    void onRecv(const Buffer::Ptr& buf) override;
    void onError(const SockException& err) override;
    void onManager() override {}

private:
    void dispatch(const AiPrivateProtoHeader& header, const Buffer::Ptr& payload);

    AiPrivateFrameStream stream_;
};
