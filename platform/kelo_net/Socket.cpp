/*
 * Wraps one non-blocking IPv4 TCP descriptor for listening, accepting and closing. Failures copy
 * errno into a per-thread slot that get_uv_errmsg reads, so the text survives later calls that
 * change errno. Accepted sockets cache their peer address and turn off Nagle's algorithm.
 */
#include "kelo_net/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Thread-local, so one thread's failure never overwrites another's text.
thread_local int t_lastError = 0;

// Returns false, so callers can write "return fail();".
bool fail() {
    t_lastError = errno;
    return false;
}

EventPoller::Ptr orPoolPoller(EventPoller::Ptr poller) {
    return poller ? std::move(poller) : EventPollerPool::Instance().getPoller();
}

}  // namespace

std::string get_uv_errmsg(bool readable) {
    return readable ? std::string(std::strerror(t_lastError)) : std::to_string(t_lastError);
}

Socket::Socket(EventPoller::Ptr poller) : poller_(orPoolPoller(std::move(poller))) {}

// IPv4 only; when getpeername fails, the peer stays empty with port 0.
Socket::Socket(AcceptedKey, int fd, EventPoller::Ptr poller)
    : fd_(fd), poller_(orPoolPoller(std::move(poller))) {
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
        peerIp_ = text;
        peerPort_ = ntohs(peer.sin_port);
    }
    // Pushes are small and latency matters more than packing them.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

Socket::~Socket() {
    close();
}

void Socket::close() {
    if (fd_ >= 0) ::close(fd_);
    // Reset, so a second close() or the destructor never closes a descriptor number reused
    // elsewhere.
    fd_ = -1;
}

bool Socket::listen(uint16_t port, const char* host, int backlog) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // host must be dotted IPv4 text; inet_pton sets no errno for bad text, hence the explicit
    // EINVAL.
    if (::inet_pton(AF_INET, host, &addr.sin_addr) != 1) {
        errno = EINVAL;
        return fail();
    }
    // A socket that already held a descriptor drops it before making a new one.
    close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return fail();
    // A restarted service can listen again while old connections linger in TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd_, backlog) != 0) {
        // Records errno before close() can change it.
        fail();
        close();
        return false;
    }
    return true;
}

Socket::Ptr Socket::accept(EventPoller::Ptr poller) {
    for (;;) {
        const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) return std::make_shared<Socket>(AcceptedKey(), fd, std::move(poller));
        // Retries an interrupted call or a connection the peer aborted while queued; EAGAIN means
        // none is waiting and yields null.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        fail();
        return nullptr;
    }
}

uint16_t Socket::get_local_port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    // 0 when the socket is closed or the query fails.
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}
