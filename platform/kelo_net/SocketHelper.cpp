/*
 * Drives one connection: NetReactor watches the descriptor edge-triggered, and its callback only
 * posts read and flush jobs to the socket's poller. Reads run in bounded batches into the socket's
 * single read buffer, handing each chunk to onRecv. send() may run on any thread and only appends
 * to the queue under sendMutex_, while flush jobs drain it with gathered sendmsg calls. closeWith
 * runs its body once: it empties the queue, stops watching, closes the descriptor, then calls
 * onError and onClosed_. start() needs the helper owned by a shared_ptr, since it uses
 * shared_from_this.
 */
#include "kelo_net/SocketHelper.h"

#include <glog/logging.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "kelo_core/Clock.h"
#include "kelo_net/NetReactor.h"

namespace {

// Chunks read per poller job, so that one busy peer cannot hold a poller.
constexpr int kReadsPerJob = 16;
// Buffers handed to one sendmsg call.
constexpr int kIovPerWrite = 16;
constexpr size_t kDefaultReadSize = 4096;

SockException errnoException(int err) {
    return SockException(err, std::strerror(err));
}

}  // namespace

SocketHelper::SocketHelper(Socket::Ptr sock) : sock_(std::move(sock)) {
    // A socket without its own buffer gets a default one of 4096 bytes.
    if (!sock_->getReadBuffer()) sock_->setReadBuffer(BufferRaw::make(kDefaultReadSize));
}

SocketHelper::~SocketHelper() {
    // Once remove() returns, the reactor never calls back into this object.
    stopWatching();
}

void SocketHelper::start() {
    // Weak, so the reactor's entry never keeps the helper alive; a dead helper makes the callback
    // a no-op.
    std::weak_ptr<SocketHelper> weak = weak_from_this();
    const auto onEvents = [weak](uint32_t events) {
        const auto self = weak.lock();
        if (!self) return;
        // Hangups and errors also post a read, because recv then reports the end of file or the
        // error and closes.
        if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) self->scheduleRead();
        if ((events & EPOLLOUT) && self->queuedBytes_ > 0) self->scheduleFlush();
    };
    // Edge-triggered: the poller reads and writes until the kernel says "again".
    reactorId_ =
        NetReactor::Instance().add(sock_->rawFd(), EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, onEvents);
    // errno is read at once; the close is posted so onError runs on the poller like every other
    // path.
    if (reactorId_ == 0) {
        const SockException ex = errnoException(errno);
        getPoller()->async([self = shared_from_this(), ex] { self->closeWith(ex); });
        return;
    }
    // Bytes that came before the registration are read without waiting for an edge.
    scheduleRead();
}

int SocketHelper::send(Buffer::Ptr buf) {
    // A null or empty buffer queues nothing.
    if (!buf || buf->size() <= 0) return 0;
    const size_t len = static_cast<size_t>(buf->size());
    bool overflow = false;
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        if (closed_) return -1;
        // The whole buffer is refused past the limit, and the connection is closed rather than the
        // data dropped silently.
        if (queuedBytes_ + len > kMaxQueuedBytes) {
            overflow = true;
        } else {
            // Starting the clock when the queue becomes non-empty keeps an old idle period from
            // counting toward the send timeout.
            if (queue_.empty()) lastProgress_ = timesource::now();
            queue_.push_back(std::move(buf));
            queuedBytes_ += len;
        }
    }
    if (overflow) {
        // Called after the lock is released; the close itself is posted.
        shutdown(SockException(ENOBUFS, "send queue overflow"));
        return -1;
    }
    scheduleFlush();
    // The count queued, not the count sent.
    return static_cast<int>(len);
}

void SocketHelper::shutdown(const SockException& ex) {
    const auto self = weak_from_this().lock();
    // Skips posting when the helper is already dying or closed; closeWith checks closed_ again.
    if (!self || closed_) return;
    getPoller()->async([self, ex] { self->closeWith(ex); });
}

void SocketHelper::scheduleRead() {
    // At most one read job is pending; events arriving while one is posted merge into it.
    if (readPosted_.exchange(true)) return;
    getPoller()->async([self = shared_from_this()] { self->readReady(); });
}

void SocketHelper::scheduleFlush() {
    if (flushPosted_.exchange(true)) return;
    getPoller()->async([self = shared_from_this()] { self->flush(); });
}

void SocketHelper::readReady() {
    // Cleared before reading, so an edge arriving during the reads posts a new job instead of
    // being lost.
    readPosted_ = false;
    const BufferRaw::Ptr& buf = sock_->getReadBuffer();
    for (int i = 0; i < kReadsPerJob; ++i) {
        if (closed_) return;
        const ssize_t n = ::recv(sock_->rawFd(), buf->data(), buf->getCapacity(), 0);
        if (n > 0) {
            buf->setSize(static_cast<size_t>(n));
            // Each chunk reuses the same buffer, so onRecv must finish with it before the next
            // recv overwrites it.
            onRecv(buf);
            continue;
        }
        if (n == 0) return closeWith(SockException(0, "end of file"));
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        return closeWith(errnoException(errno));
    }
    // More may be waiting, and no new edge will announce it.
    scheduleRead();
}

void SocketHelper::flush() {
    flushPosted_ = false;
    bool wouldBlock = false;
    // Stops when the queue empties, the kernel would block, or writeSome closed the connection.
    while (!closed_ && queuedBytes_ > 0 && !wouldBlock) {
        if (!writeSome(wouldBlock)) return;
    }
    // On "would block" the reactor's next writable edge schedules the next flush.
}

bool SocketHelper::writeSome(bool& wouldBlock) {
    iovec iov[kIovPerWrite];
    size_t count = 0;
    {
        // Only this thread pops, so the buffers stay alive outside the lock.
        std::lock_guard<std::mutex> lock(sendMutex_);
        for (const auto& buf : queue_) {
            if (count == kIovPerWrite) break;
            // frontOffset_ counts the bytes of the front buffer already sent.
            const size_t skip = count == 0 ? frontOffset_ : 0;
            iov[count].iov_base = buf->data() + skip;
            iov[count].iov_len = static_cast<size_t>(buf->size()) - skip;
            ++count;
        }
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    // MSG_NOSIGNAL makes a vanished peer give EPIPE instead of raising SIGPIPE.
    const ssize_t n = ::sendmsg(sock_->rawFd(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
        if (errno == EINTR) return true;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wouldBlock = true;
            return true;
        }
        closeWith(errnoException(errno));
        return false;
    }
    std::lock_guard<std::mutex> lock(sendMutex_);
    // Example: queued 100 and 50 bytes with frontOffset_ 40, and n = 80: the first 60 pop it, and
    // the remaining 20 set frontOffset_ to 20 in the second.
    size_t left = static_cast<size_t>(n);
    queuedBytes_ -= left;
    while (left > 0) {
        const size_t rest = static_cast<size_t>(queue_.front()->size()) - frontOffset_;
        const size_t used = std::min(rest, left);
        frontOffset_ += used;
        left -= used;
        if (used == rest) {
            queue_.pop_front();
            frontOffset_ = 0;
        }
    }
    lastProgress_ = timesource::now();
    return true;
}

void SocketHelper::checkSendTimeout() {
    const unsigned int limit = sock_->getSendTimeOutSecond();
    if (limit == 0 || closed_) return;
    bool expired = false;
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        // Expired only with data pending and no byte sent for the whole limit; a limit of 0
        // disables the check.
        expired = !queue_.empty() && timesource::now() - lastProgress_ >= std::chrono::seconds(limit);
    }
    if (expired) closeWith(SockException(ETIMEDOUT, "send timeout"));
}

void SocketHelper::closeWith(const SockException& ex) {
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        if (closed_) return;
        // Set under the lock, so a concurrent send() returns -1 instead of queueing.
        closed_ = true;
        queue_.clear();
        frontOffset_ = 0;
        queuedBytes_ = 0;
    }
    // Unregistered before the descriptor is closed, so a reused descriptor number never reaches
    // this helper.
    stopWatching();
    sock_->close();
    onError(ex);
    if (onClosed_) {
        // Moved out and cleared before the call, so it runs once even if it re-enters.
        const auto onClosed = std::move(onClosed_);
        onClosed_ = nullptr;
        onClosed();
    }
}

void SocketHelper::stopWatching() {
    // The exchange makes remove() run at most once, whether from closeWith or the destructor.
    const uint64_t id = reactorId_.exchange(0);
    if (id != 0) NetReactor::Instance().remove(id);
}
