#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "kelo_core/Buffer.h"
#include "kelo_core/EventPoller.h"
#include "kelo_core/SockException.h"
#include "kelo_net/Socket.h"

class TcpServer;

// One connected socket: its outgoing queue and its callbacks. Every callback
// (onRecv, onError and the derived classes' own) runs on the socket's poller,
// one at a time, so a connection needs no lock of its own.
//
// send() only queues: the poller writes the queue out whenever the socket has
// room. A connection whose queued data cannot move a single byte for the
// socket's send time-out, or whose queue would pass kMaxQueuedBytes, is
// closed with onError().
class SocketHelper : public std::enable_shared_from_this<SocketHelper> {
public:
    using Ptr = std::shared_ptr<SocketHelper>;

    // More than this waiting in one queue means the peer has stopped reading.
    static constexpr size_t kMaxQueuedBytes = 16u << 20;

    explicit SocketHelper(Socket::Ptr sock);
    virtual ~SocketHelper();
    SocketHelper(const SocketHelper&) = delete;
    SocketHelper& operator=(const SocketHelper&) = delete;

    // Queues `buf` for the peer; callable from any thread, never blocks on the
    // network. The buffer is shared, not copied: do not change it afterwards.
    // Returns the bytes queued, or -1 when the connection is closed or its
    // queue is full (the connection is then closed).
    virtual int send(Buffer::Ptr buf);
    // Closes the connection from any thread; onError(ex) follows on the poller.
    virtual void shutdown(const SockException& ex = SockException(ECONNABORTED, "shutdown"));

    // One chunk read from the peer (at most the read buffer's capacity). The
    // buffer is reused by the next read: copy what must be kept.
    virtual void onRecv(const Buffer::Ptr& buf) = 0;
    // The connection failed or ended; it is dropped right after.
    virtual void onError(const SockException& err) = 0;

    const std::string& get_peer_ip() const { return sock_->get_peer_ip(); }
    uint16_t get_peer_port() const { return sock_->get_peer_port(); }
    const Socket::Ptr& getSock() const { return sock_; }
    const EventPoller::Ptr& getPoller() const { return sock_->getPoller(); }
    bool alive() const { return !closed_; }
    // Bytes queued but not yet handed to the kernel.
    size_t queuedBytes() const { return queuedBytes_; }

private:
    friend class TcpServer;
    using TimePoint = std::chrono::steady_clock::time_point;

    // Called by the server once the connection is in its table: starts
    // watching the socket.
    void start();
    // Closes the connection when its queue has been stuck too long.
    void checkSendTimeout();

    void scheduleRead();
    void scheduleFlush();
    void readReady();
    void flush();
    // Writes what the kernel takes; false when the connection broke.
    bool writeSome(bool& wouldBlock);
    void closeWith(const SockException& ex);
    void stopWatching();

    const Socket::Ptr sock_;
    std::atomic<uint64_t> reactorId_{0};
    std::atomic<bool> closed_{false};
    std::atomic<bool> readPosted_{false};
    std::atomic<bool> flushPosted_{false};
    // Set by the server before the session is shared; runs once, after onError().
    std::function<void()> onClosed_;

    // The queue is filled by any thread and drained only by the poller.
    std::mutex sendMutex_;
    std::deque<Buffer::Ptr> queue_;
    size_t frontOffset_ = 0;  // bytes of queue_.front() already written
    std::atomic<size_t> queuedBytes_{0};
    TimePoint lastProgress_;  // last write, or when the queue stopped being empty
};
