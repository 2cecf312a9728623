#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "Proto/kelo_proto_util.h"
#include "kelo_core/EventPoller.h"

// The registry of command handlers, keyed by command set and command id.
// Every handler runs as a job on one event poller (the dispatch thread), one
// at a time, in the order the packets arrived.
class rpcHandlerCenter {
public:
    using Handler = std::function<void(const rpccPacket&)>;

    // The process-wide registry; its dispatch poller is taken from the event
    // poller pool on first use and kept for the life of the process.
    static rpcHandlerCenter& Instance();

    // A null poller is replaced by one from the event poller pool.
    explicit rpcHandlerCenter(EventPoller::Ptr poller = nullptr);

    // Registers `handler` for (cmdset, cmdid). An empty handler is refused
    // silently; an existing entry is replaced only with `overwrite`.
    bool set_callback(int cmdset, int cmdid, Handler handler, bool overwrite);

    // Posts the packet's handler with a copy of the packet to the dispatch
    // poller. False when no handler is registered or the post is refused.
    bool execute(const rpccPacket& pkt);

    const EventPoller::Ptr& poller() const { return poller_; }

private:
    EventPoller::Ptr poller_;
    std::mutex mutex_;
    std::map<int, std::map<int, Handler>> handlers_;
};
