#pragma once

#include <memory>
#include <string>

#include "kelo_net/SocketHelper.h"

class TcpServer;

// A connection accepted by a TcpServer. Derived classes add the protocol.
class TcpSession : public SocketHelper {
public:
    using Ptr = std::shared_ptr<TcpSession>;

    explicit TcpSession(const Socket::Ptr& sock);
    ~TcpSession() override = default;

    // The server's management tick, on the session's poller.
    virtual void onManager() {}
    // Called once, right after the server made the session.
    virtual void attachServer(const TcpServer& /*server*/) {}
    // Unique among the sessions of the process.
    virtual std::string getIdentifier() const { return identifier_; }

private:
    const std::string identifier_;
};
