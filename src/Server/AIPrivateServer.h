#pragma once

#include <cstddef>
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

    // Clients served at once, unless configured otherwise.
    static constexpr int kDefaultMaxSessions = 64;

    // Listens on `host`:`port` at once (port 0 picks a free one) and serves
    // at most `maxSessions` clients at a time (at least 1); a client beyond
    // them is disconnected at once. Throws std::runtime_error
    // "listen on <host>:<port> failed: <reason>".
    explicit AIPrivateServer(int port, const std::string& host = "0.0.0.0",
                             size_t maxSessions = kDefaultMaxSessions);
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
// keys:
//   AIPrivateServer/port         int, exactly one value; 0..65535, 0 picks a
//                                free port. Anything else is fatal.
//   AIPrivateServer/host         IPv4 address to listen on; absent: "0.0.0.0"
//                                (every interface). Present, it must hold
//                                exactly one value (fatal otherwise).
//   AIPrivateServer/maxSessions  int, clients served at once, at least 1
//                                (fatal otherwise); absent: 64.
AIPrivateServer::Ptr singleton_AIPrivateServer();
