#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelo_core/EventPoller.h"
#include "kelo_net/Socket.h"
#include "kelo_net/TcpSession.h"

// Accepts TCP connections on one port and keeps a session for each. Accepting
// runs on the server's poller; each session is served on a pool poller,
// handed out round-robin, so connections spread over the pool's threads.
//
// The server owns the listening socket, the session table and a 1 s
// housekeeping Timer that enforces the sessions' send time-outs. Destroying
// the server stops accepting and closes every session. Make it with
// std::make_shared: listening hands weak references of it to the reactor.
//
// Every session holds a descriptor and its buffers for as long as its peer
// keeps the connection open, so a server facing untrusted peers sets a
// session cap (setMaxSessions): connections beyond it are accepted and closed
// at once, which costs one descriptor for a moment instead of one each.
class TcpServer : public std::enable_shared_from_this<TcpServer> {
public:
    using Ptr = std::shared_ptr<TcpServer>;
    using SessionFactory = std::function<TcpSession::Ptr(const Socket::Ptr&)>;

    // `poller` accepts the connections; a pool poller when null.
    explicit TcpServer(EventPoller::Ptr poller = nullptr);
    ~TcpServer();
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    // Makes the session of each accepted socket. Set it before listen().
    void setSessionFactory(SessionFactory factory);
    template <typename SessionType>
    void setSessionType() {
        setSessionFactory([](const Socket::Ptr& sock) { return std::make_shared<SessionType>(sock); });
    }

    // At most `max` sessions at a time; 0 (the default) sets no limit. A
    // connection that comes while the table is full is closed without a
    // session, with a rate-limited WARNING. Any thread; applies to the
    // connections accepted afterwards.
    void setMaxSessions(size_t max) { maxSessions_ = max; }
    size_t maxSessions() const { return maxSessions_; }

    // Listens on `host`:`port` (0 picks a free port). False when the address
    // cannot be used; get_uv_errmsg() tells why.
    bool listen(uint16_t port, const std::string& host, int backlog);
    // The port actually bound (0 before listen()).
    uint16_t getPort() const;

    // Calls onManager() of every session, each on its own poller.
    void onManagerSession();
    // A snapshot of the current sessions.
    std::vector<TcpSession::Ptr> getSessions() const;
    size_t sessionCount() const;
    const EventPoller::Ptr& getPoller() const { return poller_; }

private:
    // Shared with the sessions, so that a session closing after the server
    // is gone finds nothing to remove itself from.
    struct SessionTable {
        mutable std::mutex mutex;
        std::unordered_map<const TcpSession*, TcpSession::Ptr> sessions;
    };

    void scheduleAccept();
    void acceptAll();
    void adopt(const Socket::Ptr& sock);
    void refuse(const Socket::Ptr& sock, size_t max);
    void checkSendTimeouts();

    const EventPoller::Ptr poller_;
    const std::shared_ptr<SessionTable> table_;
    Socket listenSock_;
    uint64_t reactorId_ = 0;
    std::atomic<bool> acceptPosted_{false};
    std::atomic<size_t> maxSessions_{0};
    SessionFactory factory_;
    std::shared_ptr<Timer> housekeeping_;
};
