#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kelo_core/Buffer.h"

class TcpServer;
class Timer;

// The private TCP server: accepts clients on one port, answers their framed
// requests and pushes data to all of them. It owns the listening TcpServer
// and the Timer of its 2 s session management tick.
class AIPrivateServer {
public:
    using Ptr = std::shared_ptr<AIPrivateServer>;

    // Listens on `host`:`port` at once (port 0 picks a free one). Throws
    // std::runtime_error "listen on <host>:<port> failed: <reason>".
    explicit AIPrivateServer(int port, const std::string& host = "0.0.0.0");
    ~AIPrivateServer();
    AIPrivateServer(const AIPrivateServer&) = delete;
    AIPrivateServer& operator=(const AIPrivateServer&) = delete;

    // Sends `buf` as it is (framed or not, the caller's choice) to every
    // connected client. Any thread; never waits for a client.
    void push(const Buffer::Ptr& buf);

    // The port listened on.
    uint16_t port() const;
    size_t clientCount() const;

private:
    std::shared_ptr<TcpServer> server_;
    std::shared_ptr<Timer> managerTimer_;
};

// The process-wide server, made on the first call from the configuration
// keys "AIPrivateServer/port" (exactly one value) and "AIPrivateServer/host"
// (optional, "0.0.0.0" by default).
AIPrivateServer::Ptr singleton_AIPrivateServer();
