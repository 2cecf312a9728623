#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <zmq.hpp>

// Request/reply messaging between the device's processes, over libzmq.

// Polls the sockets registered with it and runs their handlers inside poll(),
// on the polling thread.
class ZmqReactor {
public:
    using Ptr = std::shared_ptr<ZmqReactor>;
    using Handler = std::function<void()>;

    // `socket` must outlive its registration.
    void add(zmq::socket_t& socket, Handler onReadable);
    void remove(zmq::socket_t& socket);

    // Waits up to `timeoutMs` for readable sockets and runs their handlers.
    // Returns the number of handlers run.
    int poll(int timeoutMs);

private:
    struct Entry {
        zmq::socket_t* socket;
        Handler handler;
    };
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

std::shared_ptr<zmq::context_t> singleton_ZmqContext();
ZmqReactor::Ptr singleton_ZmqReactor();

// A reply socket bound at an endpoint ("ipc:///log/..." follows VORDA_IPC_DIR).
// A request is two frames: the handler id as a 4-byte little-endian int32 and
// the content; the reply is one frame holding the handler's text. An unknown
// id or a malformed request gets an empty reply and an ERROR line.
class Responder {
public:
    // A request larger than this (all frames) makes the library drop the
    // client's connection instead of buffering it; monitor requests are tiny.
    static constexpr size_t kMaxRequestBytes = 64 * 1024;
    // Requests served per wake-up of the reactor, so that a flood of requests
    // cannot hold the polling thread forever.
    static constexpr int kMaxRequestsPerWake = 1024;

    using Ptr = std::shared_ptr<Responder>;
    using Handler = std::function<std::string(const std::string& content)>;

    Responder(const ZmqReactor::Ptr& reactor, const std::shared_ptr<zmq::context_t>& context,
              const std::string& endpoint);
    ~Responder();
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    void add_handler(int id, Handler handler);
    bool bound() const { return bound_; }
    const std::string& endpoint() const { return endpoint_; }

private:
    // Serves the queued requests; serve() answers one, false when none was queued.
    void serveAll();
    bool serve();

    ZmqReactor::Ptr reactor_;
    std::shared_ptr<zmq::context_t> context_;
    zmq::socket_t socket_;
    std::string endpoint_;
    bool bound_ = false;
    std::mutex mutex_;
    std::map<int, Handler> handlers_;
};
