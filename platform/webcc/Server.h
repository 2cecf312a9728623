#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "webcc/Router.h"

namespace webcc {

// What a peer can make the server hold, each declared here once. The
// defaults are the service's; tests shrink them to see them act.
struct ServerLimits {
    // Request body after chunked transfer and content decoding; larger: 413.
    std::size_t maxBodyBytes = std::size_t{1} << 20;
    // Request line and header fields together; larger: 431.
    std::size_t maxHeaderBytes = std::size_t{8} << 10;
    // Connections open at once. One more closes the connection that has
    // waited longest for a request (a new connection, a keep-alive one
    // between requests, or one whose head or body has not all come) to take
    // its place; when every connection is further on (served, answered), the
    // new one is closed as soon as it is accepted.
    std::size_t maxConnections = 64;
    // The time a connection may take to deliver a request's line and header
    // fields, counted from its accept or the end of the last answer (so an
    // idle keep-alive connection too); then it is closed.
    std::chrono::milliseconds headTimeout{10000};
    // The time a request body may go without a byte of it arriving, counted
    // from the end of the head (or of the "100 Continue" sent for it) and
    // from each read that brought some; then the connection is closed. A
    // body that keeps coming has the whole request's time below.
    std::chrono::milliseconds bodyProgressTimeout{10000};
    // The time a connection may take to deliver a whole request, counted
    // from the same start, and to take an answer; then it is closed.
    std::chrono::milliseconds requestTimeout{30000};
    // Complete requests waiting for a worker; beyond that: 503.
    std::size_t maxQueuedRequests = 256;
};

// The worker count Run accepts: 1 .. kMaxWorkers.
constexpr unsigned kMaxWorkers = 64;

// The HTTP/1.1 server: one I/O loop on the thread that calls Run, and Run's
// worker threads, fed through one bounded queue, calling the views' Handle.
// Answers on a connection go out in request order, with Content-Length and
// never compressed; keep-alive and "Expect: 100-continue" are served.
// Answers of its own: unknown path 404, a method the route does not list 405
// with an Allow field naming the route's methods (the view is not called), an empty response 400 with no
// body, a view that throws 500. Request bodies may be chunked, gzip or deflate coded.
class Server : public Router {
public:
    // Listens at `host` (an IP address) and `port` once Run is called; port 0
    // takes a free one. The document root is accepted; no files are served.
    Server(std::uint16_t port, const std::string& docRoot = "", const std::string& host = "127.0.0.1",
           const ServerLimits& limits = {});
    ~Server();  // Stop()
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens, starts `workers` threads and runs the I/O loop on the calling
    // thread until Stop. `loops` is accepted and not used: there is one loop.
    // Returns at once, with an ERROR, when `workers` is outside
    // 1..kMaxWorkers or the address cannot be bound; logs a WARNING naming
    // the bound address and port when it listens. Runs once per server.
    void Run(unsigned workers = 1, unsigned loops = 1);

    // Ends Run and waits until it has returned (its workers joined). Any
    // thread but a worker's may call it, any number of times, also before Run.
    void Stop();

    // The bound port while Run listens, else 0.
    std::uint16_t ListeningPort() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace webcc
