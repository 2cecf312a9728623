#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kelo_core/Buffer.h"
#include "kelo_core/EventPoller.h"

// One TCP socket descriptor (listening or connected), closed with the
// object. Non-blocking throughout: the reactor tells when to read or write.
// Settings made here are read by the connection that uses the socket.
class Socket {
public:
    using Ptr = std::shared_ptr<Socket>;

    // `poller` runs the callbacks of the connection on this socket; a pool
    // poller when null.
    explicit Socket(EventPoller::Ptr poller = nullptr);
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Binds `host`:`port` (port 0 picks a free one) and listens. False when
    // the address cannot be used; get_uv_errmsg() then tells why.
    bool listen(uint16_t port, const char* host, int backlog);
    // One pending connection as a new socket on `poller`, or null when none
    // is waiting (or accepting failed; get_uv_errmsg() tells which).
    Ptr accept(EventPoller::Ptr poller);
    void close();

    int rawFd() const { return fd_; }
    const EventPoller::Ptr& getPoller() const { return poller_; }
    uint16_t get_local_port() const;
    // Cached when the connection is accepted, so still valid after close().
    const std::string& get_peer_ip() const { return peerIp_; }
    uint16_t get_peer_port() const { return peerPort_; }

    // How long queued data may wait without any byte going out before the
    // connection is given up (0: never).
    void setSendTimeOutSecond(unsigned int seconds) { sendTimeoutSec_ = seconds; }
    unsigned int getSendTimeOutSecond() const { return sendTimeoutSec_; }
    // The buffer each read lands in; its capacity is the largest chunk that
    // one read delivers. A connection without one reads 4096 bytes at a time.
    void setReadBuffer(BufferRaw::Ptr buf) { readBuffer_ = std::move(buf); }
    const BufferRaw::Ptr& getReadBuffer() const { return readBuffer_; }

    // Only accept() can make one: wraps an accepted descriptor.
    class AcceptedKey {
        friend class Socket;
        AcceptedKey() = default;
    };
    Socket(AcceptedKey, int fd, EventPoller::Ptr poller);

private:
    int fd_ = -1;
    EventPoller::Ptr poller_;
    std::string peerIp_;
    uint16_t peerPort_ = 0;
    unsigned int sendTimeoutSec_ = 10;
    BufferRaw::Ptr readBuffer_;
};

// The text of the last socket failure on this thread. With `readable`, the
// system's message ("Address already in use"); otherwise its error number.
std::string get_uv_errmsg(bool readable = true);
