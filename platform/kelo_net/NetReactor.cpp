#include "kelo_net/NetReactor.h"

#include <glog/logging.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kelo_core/EventPoller.h"

namespace {
// Marks the wake-up descriptor in epoll's data; real handles start at 1.
constexpr uint64_t kWakeId = 0;
constexpr int kMaxEvents = 64;
}  // namespace

NetReactor& NetReactor::Instance() {
    // Never destroyed: a poller pool made before the reactor is destroyed
    // after it, and its jobs may still be closing sockets while the process's
    // statics go away.
    static NetReactor* const reactor = new NetReactor();
    return *reactor;
}

NetReactor::NetReactor() {
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wakefd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    PCHECK(epfd_ >= 0 && wakefd_ >= 0) << "cannot set up the network reactor";
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeId;
    PCHECK(::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev) == 0) << "cannot watch the reactor wake-up";
    thread_ = produce_Thread([this] { run(); }, "net-epoll");
}

NetReactor::~NetReactor() {
    stopping_ = true;
    const uint64_t one = 1;
    if (::write(wakefd_, &one, sizeof(one)) < 0) {
        // A saturated counter still wakes the loop.
    }
    if (thread_.joinable()) thread_.join();
    ::close(wakefd_);
    ::close(epfd_);
}

uint64_t NetReactor::add(int fd, uint32_t events, Callback cb) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const uint64_t id = nextId_++;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
    entries_.emplace(id, Entry{fd, std::move(cb)});
    return id;
}

void NetReactor::remove(uint64_t id) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const auto it = entries_.find(id);
    if (it == entries_.end()) return;
    // The descriptor may already be closed, which removed it from epoll.
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    entries_.erase(it);
}

void NetReactor::run() {
    epoll_event events[kMaxEvents];
    while (!stopping_) {
        const int n = ::epoll_wait(epfd_, events, kMaxEvents, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            PLOG(ERROR) << "epoll_wait failed";
            return;
        }
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 != kWakeId) dispatch(events[i].data.u64, events[i].events);
        }
    }
}

void NetReactor::dispatch(uint64_t id, uint32_t events) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const auto it = entries_.find(id);
    if (it == entries_.end()) return;  // removed after epoll reported it
    // A copy: the callback may remove its own entry.
    const Callback cb = it->second.cb;
    cb(events);
}
