#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <zmq.hpp>

#include "kelo_core/EventPoller.h"

// The process's worker for short jobs of the runtime library (the
// publishers' sends), one thread named "func-worker".
EventPoller::Ptr singleton_FunctionWorker();

// A publish socket (libzmq PUB) that never blocks its callers: push() queues
// a record; the worker sends the queue at least every group interval, and at
// once when it holds a group's capacity. A record that is the first one an
// interval or more after the last send leaves at once from the caller's
// thread (the worker only when a send is under way). The interval's timer
// runs only while records come closer than that: an idle publisher, or one
// whose records come an interval apart, does not wake the process. The
// queue holds up to the larger of a group's capacity and the last number
// while the worker is behind, and then drops its oldest record. Each record
// leaves as one message. "ipc:///log/..." addresses follow VORDA_IPC_DIR.
// Subscribers that connect late miss what went before.
class Publisher {
public:
    using Ptr = std::shared_ptr<Publisher>;

    struct Parameter {
        EventPoller::Ptr worker;  // runs the sends; none: singleton_FunctionWorker()
        bool flag = false;        // reserved: the callers pass false
        std::shared_ptr<zmq::context_t> context;
        std::string address;
        bool asServer = false;  // bind the address, else connect to it
        std::string name;       // in log lines
        uint32_t msgGroupCapacity = 1;
        uint32_t msgGroupIntervalMs = 100;
        // Messages the socket holds for a slow subscriber before it drops.
        int lastNumber = 1000;
    };

    explicit Publisher(Parameter parameter);
    virtual ~Publisher();
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    // Any thread; never blocks on the network.
    virtual void push(std::shared_ptr<std::string> record);

    // Records dropped because the queue was full.
    uint64_t dropped() const;

protected:
    // For stand-ins of a publisher in tests: no socket, no worker.
    Publisher() = default;

private:
    struct State;
    std::shared_ptr<State> state_;
    EventPoller::Ptr worker_;
};
