#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

// The one epoll loop behind every TCP socket of the library. It only watches
// readiness: a callback runs on the reactor thread and must do no more than
// hand the work to a poller. Internal to kelocpp_net.
//
// The reactor owns its thread ("net-epoll"), started on first use. The
// process-wide instance is never destroyed; its thread ends with the process.
class NetReactor {
public:
    using Callback = std::function<void(uint32_t events)>;

    static NetReactor& Instance();

    NetReactor();
    ~NetReactor();
    NetReactor(const NetReactor&) = delete;
    NetReactor& operator=(const NetReactor&) = delete;

    // Watches `fd` for `events` (EPOLL* bits). Returns a handle for remove(),
    // or 0 when epoll refuses the descriptor (errno tells why).
    uint64_t add(int fd, uint32_t events, Callback cb);
    // Stops watching. Once it returns, the callback does not run again, so
    // its captures may die; calling it from inside a callback is allowed.
    void remove(uint64_t id);

private:
    struct Entry {
        int fd;
        Callback cb;
    };

    void run();
    void dispatch(uint64_t id, uint32_t events);

    int epfd_ = -1;
    int wakefd_ = -1;
    std::atomic<bool> stopping_{false};
    // Recursive: a callback may drop the last owner of a socket, whose
    // destructor removes its own entry on this thread.
    std::recursive_mutex mutex_;
    std::unordered_map<uint64_t, Entry> entries_;
    uint64_t nextId_ = 1;
    std::thread thread_;
};
