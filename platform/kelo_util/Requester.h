#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <zmq.hpp>

// The client side of a Responder (see Messaging.h): a request socket that
// sends one request at a time and waits a bounded time for its reply.
// Request: the kind as a 4-byte little-endian int32, then the payload, as
// two frames; reply: one frame. Thread-safe: exchanges are serialised.
class Requester {
public:
    using Ptr = std::shared_ptr<Requester>;

    // `endpoint` follows VORDA_IPC_DIR for "ipc:///log/..." names. With
    // `connect` the socket connects to the service's bound endpoint,
    // otherwise it binds there itself. `timeoutMs` bounds each exchange.
    // `name` appears in log lines.
    Requester(const std::shared_ptr<zmq::context_t>& context, const std::string& endpoint, bool connect,
              int timeoutMs, std::string name);
    Requester(const Requester&) = delete;
    Requester& operator=(const Requester&) = delete;

    // One exchange, waiting at most `timeoutMs` (-1: the requester's own
    // time-out) for the reply. Empty when none came in time or the socket
    // failed; the socket is then replaced, as a request socket that missed
    // its reply cannot send again.
    std::shared_ptr<std::string> invoke(int kind, const std::string& payload, int timeoutMs);

    const std::string& endpoint() const { return endpoint_; }

private:
    void open();

    std::shared_ptr<zmq::context_t> context_;
    std::string endpoint_;
    bool connect_;
    int timeoutMs_;
    std::string name_;
    std::mutex mutex_;
    std::unique_ptr<zmq::socket_t> socket_;
};
