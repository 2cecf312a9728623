#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "Proto/kelo_proto_util.h"
#include "kelo_core/EventPoller.h"

// The registry of command handlers, keyed by command set and command id.
// Every handler runs as a job on one event poller (the dispatch thread), one
// at a time, in the order the packets arrived.
class rpcHandlerCenter {
public:
    using Handler = std::function<void(const rpccPacket&)>;
    using Refused = std::function<void(const rpccPacket&)>;

    // Packets waiting for the dispatch thread. A peer that sends faster than
    // the handlers run would otherwise grow the queue without end; beyond
    // this the newest packets are dropped, and the receive thread never waits.
    static constexpr size_t kMaxQueuedPackets = 4096;

    // The process-wide registry; its dispatch poller is taken from the event
    // poller pool on first use and kept for the life of the process.
    static rpcHandlerCenter& Instance();

    // A null poller is replaced by one from the event poller pool.
    explicit rpcHandlerCenter(EventPoller::Ptr poller = nullptr);

    // Registers `handler` for (cmdset, cmdid). An empty handler is refused
    // silently; an existing entry is replaced only with `overwrite`.
    bool set_callback(int cmdset, int cmdid, Handler handler, bool overwrite);

    // Posts the packet's handler with a copy of the packet to the dispatch
    // poller. False when no handler is registered, the queue is full or the
    // post is refused.
    bool execute(const rpccPacket& pkt);

    // The same for a burst of packets, posted as one job, so that a burst
    // costs the dispatch thread one wake-up; the handlers still run one at a
    // time in the packets' order, each counted in the queue bound. Every
    // packet that execute() would refuse goes to `refused` instead, on the
    // calling thread. Takes the packets out of `burst`.
    void execute(std::vector<rpccPacket>& burst, const Refused& refused);

    // Every registered (command set, command id), in ascending order.
    std::vector<std::pair<int, int>> keys() const;

    // Packets dropped so far because the queue was full.
    uint64_t dropped() const { return dropped_.load(); }

    const EventPoller::Ptr& poller() const { return poller_; }

private:
    struct Job {
        Handler handler;
        rpccPacket packet;
    };

    // The packet's handler, or an empty one after an ERROR line.
    Handler lookup(const rpccPacket& pkt);
    // Takes room for `n` more packets in the queue and returns how many fit;
    // the rest are counted as dropped.
    size_t reserve(size_t n);

    EventPoller::Ptr poller_;
    // Shared with the queued jobs, which may outlive a registry made in a test.
    std::shared_ptr<std::atomic<size_t>> queued_ = std::make_shared<std::atomic<size_t>>(0);
    std::atomic<uint64_t> dropped_{0};
    mutable std::mutex mutex_;
    std::map<int, std::map<int, Handler>> handlers_;
};
