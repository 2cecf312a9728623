/*
 * Binds a Unix-domain datagram socket under ipc_dir(), sends packets from any thread under a
 * shared lock on the descriptor, and runs a receive thread that polls the socket together with an
 * eventfd. stop() and restart() only set state under controlMutex_ and then write the eventfd, and
 * the thread acts on that state at the top of its loop. A socket failure parks the thread until
 * restart() or stop(). A restart closes the socket, waits out its delay on the eventfd and binds
 * again. The socket file is unlinked before each bind and again on close.
 */
#include "kelo_util/NetLinkClient.h"

#include <glog/logging.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "kelo_core/EventPoller.h"
#include "kelo_core/IpcPath.h"
#include "kelo_core/LogLimit.h"

namespace {

// Room for the largest packet (65,535 bytes) and then some; anything that
// does not fit is reported as truncated rather than handed on in pieces.
constexpr size_t kRecvCapacity = 64 * 1024 + 4096;
// A Unix datagram must fit the sender's buffer whole.
constexpr int kMinSendBuffer = 64 * 1024;
// How long a send may wait for room in a busy peer's queue.
constexpr int kSendTimeoutMs = 500;

std::string errnoText(int code) {
    return std::error_code(code, std::generic_category()).message();
}

// For id 7 this yields ipc_dir() + "/7.sock".
std::string socketPath(int id) {
    return ipc_dir() + "/" + std::to_string(id) + ".sock";
}

// Closes the descriptor unless released.
class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// mkdir -p with mode 0755.
void makeDirs(const std::string& dir) {
    // Searching starts at index 1 so that a leading slash does not give an empty first prefix.
    // Each pass creates the prefix up to the next slash, and the final pass (pos == npos) creates
    // the whole path. For "/run/a/b" that is "/run", then "/run/a", then "/run/a/b". EEXIST is
    // ignored, so directories that already exist pass, and any other error throws.
    for (size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
        const std::string part = dir.substr(0, pos);
        if (!part.empty() && ::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            const int code = errno;
            throw SockException(code, "cannot create " + part + ": " + errnoText(code));
        }
        if (pos == std::string::npos) return;
    }
}

// The struct is zeroed first, so the copied path always ends in a zero byte. A path of
// sizeof(sun_path) bytes or more is refused because it would leave no room for that byte.
bool fillAddress(const std::string& path, sockaddr_un& addr) {
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

// Stores the sender's address as recvmsg gave it into `out`, reusing its
// room: a socket path, the bytes of an abstract address (which start with a
// zero byte), or empty for an unnamed socket.
void assignSource(const sockaddr_un& from, socklen_t length, std::string& out) {
    const size_t offset = offsetof(sockaddr_un, sun_path);
    // A returned length that covers only the family field means the sender's socket has no name.
    if (length <= offset) {
        out.clear();
        return;
    }
    // The copy is capped at sun_path so a length larger than the struct cannot read past it.
    const size_t size = std::min<size_t>(length - offset, sizeof(from.sun_path));
    // A path may or may not count its terminating zero.
    out.assign(from.sun_path, from.sun_path[0] == '\0' ? size : strnlen(from.sun_path, size));
}

// A failed option is only logged, and the socket is used with the kernel's value.
void setIntOption(int fd, int option, int value, const char* label) {
    if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof(value)) != 0) {
        LOG(WARNING) << "Cannot set " << label << " to " << value << ": " << errnoText(errno);
    }
}

}  // namespace

// The buffer size is at least 1 KiB, so a bufferKiB of 0 or below gives 1024 bytes. The eventfd is
// non-blocking so that drainWake() can read until it is empty.
NetLinkClient::NetLinkClient(int localId, int bufferKiB, bool autoStart, int peerId)
    : localPath_(socketPath(localId)),
      peerPath_(socketPath(peerId)),
      bufferBytes_(std::max(bufferKiB, 1) * 1024),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wakeFd_ < 0) throw SockException(errno, "eventfd: " + errnoText(errno));
    if (!autoStart) return;
    try {
        openSocket();
    } catch (const SockException& e) {
        // The receive thread tries again and reports the failure through onErr().
        LOG(ERROR) << "NetLinkClient " << localPath_ << ": " << e.what();
    }
}

// If stop() ran on the receive thread itself, it returned without joining, so the thread is still
// joinable here and is detached instead.
NetLinkClient::~NetLinkClient() {
    stop();
    if (thread_.joinable()) {
        LOG(ERROR) << "NetLinkClient " << localPath_ << " destroyed on its own receive thread";
        thread_.detach();
    }
    closeSocket();
    ::close(wakeFd_);
}

// started_ makes repeated calls no-ops, and stopping_ is never cleared, so start() after stop()
// does nothing. A failed bind leaves fd_ below zero, which makes receiveLoop() try again and
// report through fail().
void NetLinkClient::start() {
    std::lock_guard<std::mutex> lock(controlMutex_);
    if (started_ || stopping_) return;
    started_ = true;
    if (fd_ < 0) {
        try {
            openSocket();
        } catch (const SockException&) {
            // Reported by the receive thread, which owns the error path.
        }
    }
    thread_ = produce_Thread([this] { receiveLoop(); }, "netlink-rx");
}

// stopping_ is set before the wake-up so that the thread sees it once it is woken. Without a
// joinable thread, or on the thread itself, the socket stays open until the destructor closes it.
void NetLinkClient::stop() {
    {
        std::lock_guard<std::mutex> lock(controlMutex_);
        stopping_ = true;
    }
    wake();
    // From a callback the thread ends by itself once the callback returns.
    if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
    thread_.join();
    closeSocket();
}

// A negative delay counts as 0. A second call before the thread acts replaces the pending delay.
void NetLinkClient::restart(int ms) {
    {
        std::lock_guard<std::mutex> lock(controlMutex_);
        restartMs_ = std::max(ms, 0);
    }
    wake();
}

int NetLinkClient::send(const Buffer::Ptr& buf, const std::string& peer) {
    // The address is built before the lock is taken, so a bad path never holds up closeSocket().
    const std::string& dest = peer.empty() ? peerPath_ : peer;
    if (!buf) {
        LOG(ERROR) << "NetLinkClient " << localPath_ << ": refusing to send a null buffer to " << dest;
        return -1;
    }
    sockaddr_un addr;
    if (!fillAddress(dest, addr)) {
        LOG_LIMITED(ERROR) << "NetLinkClient " << localPath_ << ": bad peer socket path \"" << dest << "\"";
        return -1;
    }
    // The shared lock lets sends run at the same time as each other, while a close or re-bind
    // waits for them to finish. A closed socket fails at once instead of waiting.
    std::shared_lock<std::shared_mutex> lock(fdMutex_);
    if (fd_ < 0) {
        LOG_LIMITED(ERROR) << "NetLinkClient " << localPath_ << ": socket closed, " << buf->size()
                           << " bytes to " << dest << " not sent";
        return -1;
    }
    ssize_t sent;
    // A send interrupted by a signal is retried. A full peer queue blocks only up to SO_SNDTIMEO
    // and then fails, which returns -1.
    do {
        sent = ::sendto(fd_, buf->data(), static_cast<size_t>(buf->size()), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        const int code = errno;
        LOG_LIMITED(ERROR) << "NetLinkClient " << localPath_ << ": send of " << buf->size() << " bytes to "
                           << dest << " failed: " << errnoText(code);
        return -1;
    }
    return static_cast<int>(sent);
}

void NetLinkClient::onRecv(const Buffer::Ptr& pkt) {
    VLOG(1) << "NetLinkClient " << localPath_ << ": " << pkt->size() << " bytes, nobody listening";
}

void NetLinkClient::onErr(const SockException& ex) {
    LOG_LIMITED(ERROR) << "NetLinkClient " << localPath_ << ": " << ex.what();
}

// The socket is fully configured and bound before fd_ is published under the exclusive lock. On
// any throw, UniqueFd closes the half-built descriptor.
void NetLinkClient::openSocket() {
    const std::string dir = localPath_.substr(0, localPath_.rfind('/'));
    makeDirs(dir);
    sockaddr_un addr;
    if (!fillAddress(localPath_, addr)) throw SockException(ENAMETOOLONG, "socket path too long");

    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) throw SockException(errno, "socket: " + errnoText(errno));
    setIntOption(fd.get(), SO_RCVBUF, bufferBytes_, "SO_RCVBUF");
    // With bufferKiB 16 the receive buffer is 16384 bytes and the send buffer is 65536.
    setIntOption(fd.get(), SO_SNDBUF, std::max(bufferBytes_, kMinSendBuffer), "SO_SNDBUF");
    // 500 ms becomes {0 s, 500000 µs}.
    const timeval timeout{kSendTimeoutMs / 1000, (kSendTimeoutMs % 1000) * 1000};
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)) != 0) {
        LOG(WARNING) << "Cannot set SO_SNDTIMEO: " << errnoText(errno);
    }
    // A file left by an earlier run would make bind fail.
    ::unlink(localPath_.c_str());
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        const int code = errno;
        throw SockException(code, "bind " + localPath_ + ": " + errnoText(code));
    }
    std::unique_lock<std::shared_mutex> lock(fdMutex_);
    fd_ = fd.release();
}

// Calling this twice is harmless. The exclusive lock waits for in-flight sends before the
// descriptor is closed.
void NetLinkClient::closeSocket() {
    std::unique_lock<std::shared_mutex> lock(fdMutex_);
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    ::unlink(localPath_.c_str());
}

void NetLinkClient::receiveLoop() {
    std::vector<char> buf(kRecvCapacity);
    // A bind that failed in the constructor or start() is tried once more here; a failure parks
    // the loop through fail().
    if (fd_ < 0) {
        try {
            openSocket();
        } catch (const SockException& e) {
            fail(e.getErrCode(), e.what());
        }
    }
    for (;;) {
        // The restart check comes first so that a restart also releases a parked thread.
        if (restartIfAsked()) continue;
        bool parked;
        {
            std::lock_guard<std::mutex> lock(controlMutex_);
            if (stopping_) return;
            parked = parked_;
        }
        if (parked) {
            waitWake(-1);
            continue;
        }
        // poll skips a negative descriptor, and the wake-up is checked before data so that stop()
        // and restart() take priority over a busy socket.
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno != EINTR) fail(errno, "poll: " + errnoText(errno));
            continue;
        }
        if (fds[1].revents != 0) {
            drainWake();  // stop or restart, handled at the top of the loop
            continue;
        }
        if (fds[0].revents & POLLIN) {
            receiveBurst(buf);
        } else if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            fail(EIO,
                 "socket " + localPath_ + " failed (poll events " + std::to_string(fds[0].revents) + ")");
        }
    }
}

void NetLinkClient::receiveBurst(std::vector<char>& buf) {
    int received = 0;
    while (received < kMaxBurst && receiveOne(buf)) ++received;
    // onRecvDrained() runs only after at least one call returned true, and an exception it throws
    // is logged so the thread keeps running.
    if (received == 0) return;
    try {
        onRecvDrained();
    } catch (const std::exception& e) {
        LOG_LIMITED(ERROR) << "NetLinkClient " << localPath_ << ": packet handler threw: " << e.what();
    }
}

bool NetLinkClient::receiveOne(std::vector<char>& buf) {
    iovec iov{buf.data(), buf.size()};
    sockaddr_un from{};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // MSG_TRUNC makes the call return the datagram's real length.
    const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
        const int code = errno;
        if (code == EINTR) return true;
        // Empty: the burst is over. Anything else is a socket failure.
        if (code != EAGAIN && code != EWOULDBLOCK) {
            fail(code, "receive on " + localPath_ + ": " + errnoText(code));
        }
        return false;
    }
    // Because of MSG_TRUNC, n is the datagram's full length, so a 70000-byte datagram shows n =
    // 70000, above the 69632-byte capacity.
    if ((msg.msg_flags & MSG_TRUNC) || static_cast<size_t>(n) > buf.size()) {
        LOG_LIMITED(ERROR) << "NetLinkClient " << localPath_ << ": dropped a datagram of " << n
                           << " bytes, larger than " << buf.size();
        return true;
    }
    // The source is stored before onRecv() so that recvSource() describes this packet.
    assignSource(from, msg.msg_namelen, recvSource_);
    // Exact size, one allocation: the packet keeps this buffer for its views.
    const Buffer::Ptr pkt = makeFixedBuffer(static_cast<size_t>(n));
    // A zero-length datagram yields an empty buffer without a copy.
    if (n > 0) std::memcpy(pkt->data(), buf.data(), static_cast<size_t>(n));
    try {
        onRecv(pkt);
    } catch (const std::exception& e) {
        LOG_LIMITED(ERROR) << "NetLinkClient " << localPath_ << ": packet handler threw: " << e.what();
    }
    return true;
}

// restartMs_ is reset to -1 so that each request runs once, and parked_ is cleared. A restart()
// that arrives during the wait sets a new request, which the next loop pass handles. A delay of 0
// makes the deadline already past, so the socket binds again at once.
bool NetLinkClient::restartIfAsked() {
    int ms;
    {
        std::lock_guard<std::mutex> lock(controlMutex_);
        if (restartMs_ < 0 || stopping_) return false;
        ms = std::exchange(restartMs_, -1);
        parked_ = false;
    }
    closeSocket();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (auto now = std::chrono::steady_clock::now(); now < deadline;
         now = std::chrono::steady_clock::now()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        // One extra millisecond keeps poll's rounding from ending the wait just short of the
        // deadline. Once stopping, this returns at once and the loop exits at its top.
        if (!waitWake(static_cast<int>(left) + 1)) return true;
    }
    try {
        openSocket();
        LOG_LIMITED(INFO) << "NetLinkClient " << localPath_ << " bound again after " << ms << " ms";
    } catch (const SockException& e) {
        fail(e.getErrCode(), e.what());
    }
    return true;
}

// The thread is parked before onErr() runs, so an onErr() that calls restart() still takes effect
// at the next loop pass.
void NetLinkClient::fail(int code, const std::string& what) {
    {
        std::lock_guard<std::mutex> lock(controlMutex_);
        parked_ = true;
    }
    try {
        onErr(SockException(code, what));
    } catch (const std::exception& e) {
        LOG(ERROR) << "NetLinkClient " << localPath_ << ": error handler threw: " << e.what();
    }
}

bool NetLinkClient::waitWake(int ms) {
    pollfd fd{wakeFd_, POLLIN, 0};
    // A timeout or poll error leaves the result to depend only on stopping_.
    if (::poll(&fd, 1, ms) > 0) drainWake();
    std::lock_guard<std::mutex> lock(controlMutex_);
    return !stopping_;
}

void NetLinkClient::drainWake() {
    uint64_t count;
    // The eventfd is non-blocking, so the loop ends when the read fails on an empty counter.
    while (::read(wakeFd_, &count, sizeof(count)) > 0) {
    }
}

void NetLinkClient::wake() {
    const uint64_t one = 1;
    if (::write(wakeFd_, &one, sizeof(one)) < 0) {
        // Only fails when the counter is saturated, which still wakes the thread.
    }
}
