#include "kelo_net/TcpServer.h"

#include <glog/logging.h>
#include <sys/epoll.h>

#include <cerrno>
#include <exception>
#include <utility>

#include "kelo_core/LogLimit.h"
#include "kelo_net/NetReactor.h"

namespace {
constexpr float kHousekeepingSeconds = 1.0f;
// Connections taken per poller job, so that a connection flood cannot hold
// the poller that other work shares.
constexpr int kAcceptsPerJob = 64;
}  // namespace

TcpServer::TcpServer(EventPoller::Ptr poller)
    : poller_(poller ? std::move(poller) : EventPollerPool::Instance().getPoller()),
      table_(std::make_shared<SessionTable>()),
      listenSock_(poller_) {}

TcpServer::~TcpServer() {
    if (reactorId_ != 0) NetReactor::Instance().remove(reactorId_);
    listenSock_.close();
    housekeeping_.reset();
    std::unordered_map<const TcpSession*, TcpSession::Ptr> sessions;
    {
        std::lock_guard<std::mutex> lock(table_->mutex);
        sessions.swap(table_->sessions);
    }
    for (auto& entry : sessions) entry.second->shutdown(SockException(ECANCELED, "server shutdown"));
}

void TcpServer::setSessionFactory(SessionFactory factory) {
    factory_ = std::move(factory);
}

bool TcpServer::listen(uint16_t port, const std::string& host, int backlog) {
    if (!listenSock_.listen(port, host.c_str(), backlog)) return false;
    std::weak_ptr<TcpServer> weak = weak_from_this();
    reactorId_ = NetReactor::Instance().add(listenSock_.rawFd(), EPOLLIN | EPOLLET, [weak](uint32_t) {
        if (const auto self = weak.lock()) self->scheduleAccept();
    });
    if (reactorId_ == 0) {
        listenSock_.close();
        return false;
    }
    housekeeping_ = std::make_shared<Timer>(
        kHousekeepingSeconds,
        [weak] {
            if (const auto self = weak.lock()) self->checkSendTimeouts();
            return true;
        },
        poller_, true);
    return true;
}

uint16_t TcpServer::getPort() const {
    return listenSock_.get_local_port();
}

void TcpServer::scheduleAccept() {
    if (acceptPosted_.exchange(true)) return;
    poller_->async([self = shared_from_this()] { self->acceptAll(); });
}

void TcpServer::acceptAll() {
    acceptPosted_ = false;
    for (int i = 0; i < kAcceptsPerJob; ++i) {
        const Socket::Ptr sock = listenSock_.accept(EventPollerPool::Instance().getPoller());
        if (!sock) {
            // "Again" is the normal end; anything else (out of descriptors) is
            // retried on the next connection.
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                LOG_LIMITED(ERROR) << "accept failed: " << get_uv_errmsg(true);
            return;
        }
        // Only this poller adds sessions, so the table cannot fill up between
        // the count and adopt(); closing sessions only make room.
        const size_t max = maxSessions_;
        if (max != 0 && sessionCount() >= max) {
            refuse(sock, max);
            continue;
        }
        adopt(sock);
    }
    // More may be waiting, and no new edge will announce it.
    scheduleAccept();
}

void TcpServer::refuse(const Socket::Ptr& sock, size_t max) {
    LOG_LIMITED(WARNING) << sock->get_peer_ip() << ":" << sock->get_peer_port() << " refused: " << max
                         << " sessions already, the most allowed";
    sock->close();
}

void TcpServer::adopt(const Socket::Ptr& sock) {
    if (!factory_) return;  // the socket closes with its last owner
    TcpSession::Ptr session;
    try {
        session = factory_(sock);
    } catch (const std::exception& e) {
        LOG_LIMITED(ERROR) << "session set-up failed: " << e.what();
        return;
    }
    if (!session) return;
    session->attachServer(*this);
    // Set before the session is reachable: a push may already close it.
    std::weak_ptr<SessionTable> table = table_;
    const TcpSession* key = session.get();
    session->onClosed_ = [table, key] {
        const auto t = table.lock();
        if (!t) return;
        TcpSession::Ptr dropped;  // released after the lock, never under it
        std::lock_guard<std::mutex> lock(t->mutex);
        const auto it = t->sessions.find(key);
        if (it == t->sessions.end()) return;
        dropped = std::move(it->second);
        t->sessions.erase(it);
    };
    {
        std::lock_guard<std::mutex> lock(table_->mutex);
        table_->sessions.emplace(key, session);
    }
    session->start();
}

void TcpServer::onManagerSession() {
    for (const auto& session : getSessions()) {
        session->getPoller()->async([session] {
            if (session->alive()) session->onManager();
        });
    }
}

void TcpServer::checkSendTimeouts() {
    for (const auto& session : getSessions()) {
        if (session->queuedBytes() == 0) continue;
        session->getPoller()->async([session] { session->checkSendTimeout(); });
    }
}

std::vector<TcpSession::Ptr> TcpServer::getSessions() const {
    std::vector<TcpSession::Ptr> out;
    std::lock_guard<std::mutex> lock(table_->mutex);
    out.reserve(table_->sessions.size());
    for (const auto& entry : table_->sessions) out.push_back(entry.second);
    return out;
}

size_t TcpServer::sessionCount() const {
    std::lock_guard<std::mutex> lock(table_->mutex);
    return table_->sessions.size();
}
