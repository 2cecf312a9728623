#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Proto/kelo_proto_util.h"
#include "kelo_core/EventPoller.h"

// The registry of command handlers, keyed by command set and command id.
// Every handler runs as a job on one event poller (the dispatch thread), one
// at a time. Each peer's packets wait in a queue of their own, in the order
// they arrived. The dispatch thread serves the source addresses in turn, one
// packet at a time, and within an address its sender devices in turn: a peer
// that sends faster than the handlers run only delays itself, and a process
// that sends as any number of devices still gets only its address's share.
class rpcHandlerCenter {
public:
    using Handler = std::function<void(const rpccPacket&)>;
    using Refused = std::function<void(const rpccPacket&)>;

    // Packets waiting for the dispatch thread, all peers together. A peer
    // that sends faster than the handlers run would otherwise grow the
    // queues without end; the receive thread never waits. When they are
    // full, the source address holding the most packets gives up its newest
    // (of its longest device queue) for a packet of an address holding at
    // least two fewer, so that a flood from many sockets, or from one socket
    // as many devices, still leaves room for the other addresses; within an
    // address, its longest device queue makes room for a shorter one the same
    // way. The peers and addresses waiting are bounded by it too: each is
    // kept only while it has a packet waiting.
    static constexpr size_t kMaxQueuedPackets = 4096;
    // Packets of one peer waiting; beyond that its newest are dropped.
    static constexpr size_t kMaxQueuedPerPeer = 1024;
    // Handlers the dispatch thread runs before it lets the other jobs of its
    // poller have a turn.
    static constexpr size_t kHandlersPerJob = 256;

    // A received packet and the datagram's source address: a socket path,
    // empty for an unnamed socket. A peer is that address together with the
    // packet's sender byte (device and index), so that the devices behind
    // one router are told apart; the unnamed sockets of one sender device
    // are one peer.
    struct Arrival {
        std::string from;
        rpccPacket packet;
    };

    // The process-wide registry; its dispatch poller is taken from the event
    // poller pool on first use and kept for the life of the process.
    static rpcHandlerCenter& Instance();

    // A null poller is replaced by one from the event poller pool.
    explicit rpcHandlerCenter(EventPoller::Ptr poller = nullptr);

    // Registers `handler` for (cmdset, cmdid). An empty handler is refused
    // silently; an existing entry is replaced only with `overwrite`.
    bool set_callback(int cmdset, int cmdid, Handler handler, bool overwrite);

    // Queues the packet's handler with a copy of the packet for the dispatch
    // poller, as a packet that came from `from`. False when no handler is
    // registered, there is no room or the poller refuses the work.
    bool execute(const rpccPacket& pkt, const std::string& from = "");

    // The same for a burst of packets, which costs the dispatch thread at most
    // one wake-up. Every packet that execute() would refuse, and every waiting
    // packet that gives up its place to one of them, goes to `refused`
    // instead, on the calling thread. Takes the packets out of `burst`.
    void execute(std::vector<Arrival>& burst, const Refused& refused);

    // Every registered (command set, command id), in ascending order.
    std::vector<std::pair<int, int>> keys() const;

    // Packets dropped so far because a queue was full.
    uint64_t dropped() const { return dropped_.load(); }

    const EventPoller::Ptr& poller() const { return poller_; }

private:
    struct Job {
        Handler handler;
        rpccPacket packet;
    };
    struct Peer {
        std::string address;
        uint8_t device = 0;
    };
    struct Queues;
    class Dispatch;

    // The packet's handler, or an empty one after an ERROR line.
    Handler lookup(const rpccPacket& pkt);
    // Queues the jobs and makes sure that the dispatch thread will run them.
    // The packets that found no room, or that gave up theirs, go to `refused`
    // when given. Returns how many of `jobs` were queued.
    size_t enqueue(std::vector<std::pair<Peer, Job>>& jobs, const Refused& refused);

    EventPoller::Ptr poller_;
    // Shared with the dispatch job, which may outlive a registry made in a test.
    std::shared_ptr<Queues> queues_;
    std::atomic<uint64_t> dropped_{0};
    mutable std::mutex mutex_;
    std::map<int, std::map<int, Handler>> handlers_;
};
