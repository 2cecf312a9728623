// The one translation unit of the HTTP layer that sees Boost.Asio and
// Boost.Beast: every other file of the service builds without them.
#include "webcc/Server.h"

#include <glog/logging.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "kelo_core/LogLimit.h"
#include "webcc/ContentCoding.h"
#include "webcc/RequestReader.h"

namespace webcc {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Parser = http::request_parser<http::string_body>;

// Room for a whole header (the parser refuses more than maxHeaderBytes) and a
// read-ahead of the body or of pipelined requests.
constexpr std::size_t kReadBufferBytes = 64 * 1024;
// After an answer that ends a connection early (413 while the client is
// still sending, a malformed request), the rest of what the client sends is
// read and dropped for this long before the socket closes: closing with
// unread data would reset the connection and could take the answer with it.
constexpr std::chrono::seconds kLingerTime{2};
// A failed accept (no descriptor left) is tried again after this pause
// instead of at once, which would spin.
constexpr std::chrono::milliseconds kAcceptRetry{100};

void configure(Parser& parser, const ServerLimits& limits) {
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.maxHeaderBytes, UINT32_MAX)));
    // The coded body is held to the same bound as the decoded one.
    parser.body_limit(limits.maxBodyBytes);
}

// The answer to a request the parser refused.
int refusalStatus(const beast::error_code& ec) {
    if (ec == http::error::body_limit) return 413;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return 431;
    return 400;
}

int decodeStatus(DecodeStatus status) {
    switch (status) {
        case DecodeStatus::Ok:
            return 0;
        case DecodeStatus::TooLarge:
            return 413;
        case DecodeStatus::Unsupported:
            return 415;
        case DecodeStatus::Corrupt:
            break;
    }
    return 400;
}

// A parsed message as a view sees it, or the status that refuses it.
int finishRequest(Parser& parser, const ServerLimits& limits, RequestPtr& request) {
    auto& message = parser.get();
    std::string body = std::move(message.body());
    const auto codings = message[http::field::content_encoding];
    if (!codings.empty()) {
        const int status = decodeStatus(DecodeBody(std::string(codings), body, limits.maxBodyBytes));
        if (status != 0) return status;
    }
    const auto target = message.target();
    const auto path = target.substr(0, target.find('?'));
    request =
        std::make_shared<Request>(std::string(message.method_string()), std::string(path), std::move(body));
    return 0;
}

bool asksContinue(const http::request<http::string_body>& message) {
    return beast::iequals(message[http::field::expect], "100-continue");
}

// Complete requests waiting for a worker, at most `capacity` of them.
class WorkQueue {
public:
    explicit WorkQueue(std::size_t capacity) : capacity_(capacity) {}

    // False when the queue is full or closed.
    bool push(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closed_ || jobs_.size() >= capacity_) return false;
            jobs_.push_back(std::move(job));
        }
        cv_.notify_one();
        return true;
    }

    // Waits for a job; false once the queue is closed.
    bool pop(std::function<void()>& job) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
        if (closed_) return false;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        return true;
    }

    // Wakes every worker; jobs still waiting are dropped with their
    // connections.
    void close() {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
            dropped.swap(jobs_);
        }
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::size_t capacity_;
    bool closed_ = false;
};

class Connection;

// What one Run owns: the I/O loop, the acceptor and the workers' queue.
struct Loop {
    Loop(const ServerLimits& serverLimits, const Router& serverRouter)
        : limits(serverLimits), router(serverRouter), queue(serverLimits.maxQueuedRequests) {}

    // Open connections. Atomic because the last owner of a connection may
    // be a worker's job. Declared before the loop, like the list below:
    // connections still waiting in the loop's handlers count themselves out
    // when the loop is destroyed.
    std::atomic<std::size_t> connections{0};
    // The connections waiting for the rest of a request (its head or its
    // body) while no worker has it, the longest waiting first. I/O thread
    // only.
    std::list<Connection*> waitingRequests;
    const ServerLimits limits;
    const Router& router;
    WorkQueue queue;
    asio::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    asio::steady_timer acceptRetry{ioc};
};

// One client connection. Its members are touched on the I/O thread only; a
// worker holds it only to post the answer back. One request at a time: the
// next is read after the answer to the last was written, which keeps the
// answers in request order.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, Loop& loop)
        : stream_(std::move(socket)), loop_(loop), buffer_(kReadBufferBytes) {
        ++loop_.connections;
    }
    // A connection still waiting for a request is held by the loop's
    // pending read or write alone, so it is never destroyed off the I/O
    // thread.
    ~Connection() {
        stopWaiting();
        leave();
    }

    void start() { readHeader(); }

    // Closes the connection, which waits for the rest of a request, so that
    // a new one takes its place.
    void displace() { close(); }

private:
    void readHeader() {
        parser_.emplace();
        configure(*parser_, loop_.limits);
        // The head's deadline and the whole request's count from now.
        requestDeadline_ = std::chrono::steady_clock::now() + loop_.limits.requestTimeout;
        stream_.expires_after(std::min(loop_.limits.headTimeout, loop_.limits.requestTimeout));
        // Displaceable until the request is whole, body included.
        waitSlot_ = loop_.waitingRequests.insert(loop_.waitingRequests.end(), this);
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
    }

    void stopWaiting() {
        if (!waitSlot_) return;
        loop_.waitingRequests.erase(*waitSlot_);
        waitSlot_.reset();
    }

    // Counts the connection out of the open ones, once.
    void leave() {
        if (!counted_) return;
        counted_ = false;
        --loop_.connections;
    }

    void onHeader(beast::error_code ec) {
        if (ec) return fail(ec);
        if (parser_->is_done()) return onRequest();
        if (!asksContinue(parser_->get())) return startBody();
        stream_.expires_at(requestDeadline_);
        continue_.emplace(http::status::continue_, parser_->get().version());
        http::async_write(stream_, *continue_,
                          [self = shared_from_this()](beast::error_code ec2, std::size_t) {
                              if (ec2) return self->close();
                              self->startBody();
                          });
    }

    // The body is read a step at a time so that each step that brings some
    // of it renews its progress deadline: a body that stalls is closed long
    // before the whole request's deadline, one that keeps coming is not.
    void startBody() {
        renewBodyDeadline();
        readBody();
    }

    void renewBodyDeadline() {
        stream_.expires_at(
            std::min(std::chrono::steady_clock::now() + loop_.limits.bodyProgressTimeout, requestDeadline_));
    }

    void readBody() {
        http::async_read_some(stream_, buffer_, *parser_,
                              [self = shared_from_this()](beast::error_code ec, std::size_t parsed) {
                                  if (ec) return self->fail(ec);
                                  if (self->parser_->is_done()) return self->onRequest();
                                  if (parsed > 0) self->renewBodyDeadline();
                                  self->readBody();
                              });
    }

    void fail(beast::error_code ec) {
        stopWaiting();
        // A client that goes away, a time-out or Stop end the connection;
        // only what the parser refused gets an answer.
        const bool refused = ec.category() == make_error_code(http::error::bad_method).category() &&
                             ec != http::error::end_of_stream && ec != http::error::partial_message;
        if (!refused) return close();
        refuse(refusalStatus(ec));
    }

    void onRequest() {
        stopWaiting();
        stream_.expires_never();
        const auto& message = parser_->get();
        version_ = message.version();
        keepAlive_ = message.keep_alive();
        RequestPtr request;
        const int refused = finishRequest(*parser_, loop_.limits, request);
        if (refused != 0) return answer(refused);

        ViewPtr view;
        switch (loop_.router.Find(request->path(), request->method(), view)) {
            case Router::Match::NoPath:
                return answer(404);
            case Router::Match::NoMethod:
                return write(std::make_shared<Response>(405),
                             allowField(loop_.router.Methods(request->path())));
            case Router::Match::Found:
                break;
        }
        auto job = [self = shared_from_this(), view, request] {
            ResponsePtr response = handle(*view, request);
            asio::post(self->loop_.ioc, [self, response] { self->write(response); });
        };
        if (!loop_.queue.push(std::move(job))) answer(503);
    }

    // Runs on a worker.
    static ResponsePtr handle(View& view, const RequestPtr& request) {
        try {
            ResponsePtr response = view.Handle(request);
            // The answer to an empty response.
            return response ? response : std::make_shared<Response>(400);
        } catch (const std::exception& e) {
            LOG_LIMITED(ERROR) << "HTTP " << request->method() << " " << request->path() << ": " << e.what();
        } catch (...) {
            LOG_LIMITED(ERROR) << "HTTP " << request->method() << " " << request->path() << ": unknown error";
        }
        return std::make_shared<Response>(500);
    }

    void answer(int code) { write(std::make_shared<Response>(code)); }

    // An answer after which the connection closes, for a request that
    // could not be read whole.
    void refuse(int code) {
        keepAlive_ = false;
        lingering_ = true;
        answer(code);
    }

    // The Allow field of a 405: the route's methods.
    static std::string allowField(const Strings& methods) {
        std::string field;
        for (const std::string& method : methods) field += (field.empty() ? "" : ", ") + method;
        return field;
    }

    void write(const ResponsePtr& response, const std::string& allow = {}) {
        const unsigned code = response->code() >= 100 && response->code() <= 999 ? response->code() : 500;
        response_ = {};
        response_.result(code);
        response_.version(version_);
        response_.keep_alive(keepAlive_);
        if (!response->media_type().empty()) {
            std::string type = response->media_type();
            if (!response->charset().empty()) type += "; charset=" + response->charset();
            response_.set(http::field::content_type, type);
        }
        if (!allow.empty()) response_.set(http::field::allow, allow);
        response_.body() = response->data();
        response_.prepare_payload();
        stream_.expires_after(loop_.limits.requestTimeout);
        http::async_write(stream_, response_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->close();
            if (self->lingering_) return self->linger();
            if (!self->keepAlive_) return self->close();
            self->readHeader();
        });
    }

    void linger() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(std::min<std::chrono::milliseconds>(kLingerTime, loop_.limits.requestTimeout));
        drain();
    }

    void drain() {
        buffer_.clear();
        stream_.async_read_some(buffer_.prepare(kReadBufferBytes),
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    if (ec) return self->close();
                                    self->drain();
                                });
    }

    // Counts the connection out at once: the place is free for a new one
    // even while handlers that still hold this one wind up.
    void close() {
        stopWaiting();
        leave();
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

    beast::tcp_stream stream_;
    Loop& loop_;
    beast::flat_buffer buffer_;
    std::optional<Parser> parser_;
    std::chrono::steady_clock::time_point requestDeadline_;
    // The connection's place in the loop's list while it waits for the rest
    // of a request.
    std::optional<std::list<Connection*>::iterator> waitSlot_;
    bool counted_ = true;
    std::optional<http::response<http::empty_body>> continue_;
    http::response<http::string_body> response_;
    unsigned version_ = 11;
    bool keepAlive_ = false;
    bool lingering_ = false;
};

// Closes the connection that has waited longest for a request, if any waits,
// so that a new one can open: a peer that holds connections open without
// finishing their requests (head or body) cannot shut other clients out.
bool makeRoom(Loop& loop) {
    if (loop.waitingRequests.empty()) return false;
    LOG_LIMITED(WARNING) << "HTTP connection closed: " << loop.limits.maxConnections
                         << " connections are open and it waited longest for a request";
    loop.waitingRequests.front()->displace();
    return true;
}

void accept(Loop& loop) {
    loop.acceptor.async_accept([&loop](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted) return;
        if (ec) {
            LOG_LIMITED(ERROR) << "HTTP server cannot accept: " << ec.message();
            loop.acceptRetry.expires_after(kAcceptRetry);
            loop.acceptRetry.async_wait([&loop](beast::error_code waited) {
                if (!waited) accept(loop);
            });
            return;
        }
        if (loop.connections.load() >= loop.limits.maxConnections && !makeRoom(loop)) {
            LOG_LIMITED(WARNING) << "HTTP connection refused: " << loop.limits.maxConnections
                                 << " connections are open";
            beast::error_code ignored;
            socket.close(ignored);
        } else {
            std::make_shared<Connection>(std::move(socket), loop)->start();
        }
        accept(loop);
    });
}

// Binds and listens; false with an ERROR when it cannot.
bool listen(Loop& loop, const std::string& host, std::uint16_t port) {
    beast::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (ec) {
        LOG(ERROR) << "HTTP server cannot listen on " << host << ":" << port << ": not an IP address";
        return false;
    }
    const tcp::endpoint endpoint(address, port);
    loop.acceptor.open(endpoint.protocol(), ec);
    if (!ec) loop.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) loop.acceptor.bind(endpoint, ec);
    if (!ec) loop.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        LOG(ERROR) << "HTTP server cannot listen on " << host << ":" << port << ": " << ec.message();
        return false;
    }
    return true;
}

}  // namespace

struct Server::Impl {
    Impl(std::uint16_t listenPort, std::string listenHost, const ServerLimits& serverLimits)
        : port(listenPort), host(std::move(listenHost)), limits(serverLimits) {}

    const std::uint16_t port;
    const std::string host;
    const ServerLimits limits;

    std::mutex mutex;
    std::condition_variable cv;
    bool stopAsked = false;
    bool ran = false;
    bool running = false;
    asio::io_context* ioc = nullptr;  // while Run's loop may run
    std::atomic<std::uint16_t> listeningPort{0};
};

Server::Server(std::uint16_t port, const std::string& /*docRoot*/, const std::string& host,
               const ServerLimits& limits)
    : impl_(std::make_unique<Impl>(port, host, limits)) {}

Server::~Server() {
    Stop();
}

void Server::Run(unsigned workers, unsigned /*loops*/) {
    if (workers < 1 || workers > kMaxWorkers) {
        LOG(ERROR) << "HTTP server: " << workers << " workers is outside 1.." << kMaxWorkers
                   << "; not listening";
        return;
    }
    auto loop = std::make_unique<Loop>(impl_->limits, *this);
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (impl_->stopAsked || impl_->ran) return;
        impl_->ran = true;
        impl_->running = true;
        impl_->ioc = &loop->ioc;
    }
    std::vector<std::thread> threads;
    // Whatever way Run leaves, the workers are joined and Stop released.
    const auto finish = [&] {
        {
            std::lock_guard<std::mutex> lock(impl_->mutex);
            impl_->ioc = nullptr;
        }
        impl_->listeningPort = 0;
        loop->queue.close();
        for (auto& thread : threads) thread.join();
        loop.reset();
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->running = false;
        impl_->cv.notify_all();
    };
    try {
        if (listen(*loop, impl_->host, impl_->port)) {
            const std::uint16_t bound = loop->acceptor.local_endpoint().port();
            LOG(WARNING) << "HTTP server listening on " << impl_->host << ":" << bound << " with " << workers
                         << " workers";
            // After the line: whoever sees the port can find the line.
            impl_->listeningPort = bound;
            for (unsigned i = 0; i < workers; ++i) {
                threads.emplace_back([&queue = loop->queue] {
                    std::function<void()> job;
                    while (queue.pop(job)) {
                        job();
                        job = nullptr;
                    }
                });
            }
            accept(*loop);
            loop->ioc.run();
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
}

void Server::Stop() {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    impl_->stopAsked = true;
    if (impl_->ioc) impl_->ioc->stop();
    impl_->cv.wait(lock, [&] { return !impl_->running; });
}

std::uint16_t Server::ListeningPort() const {
    return impl_->listeningPort.load();
}

int ReadRequests(const std::string& bytes, const ServerLimits& limits,
                 const std::function<void(RequestPtr)>& onRequest) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        Parser parser;
        configure(parser, limits);
        parser.eager(true);
        beast::error_code ec;
        while (!parser.is_done() && offset < bytes.size()) {
            const std::size_t used =
                parser.put(asio::buffer(bytes.data() + offset, bytes.size() - offset), ec);
            offset += used;
            if (ec == http::error::need_more) return 0;
            if (ec) return refusalStatus(ec);
            if (used == 0) break;
        }
        // End of input ends a body of unknown length.
        if (!parser.is_done()) {
            parser.put_eof(ec);
            if (ec) return ec == http::error::partial_message ? 0 : refusalStatus(ec);
        }
        RequestPtr request;
        const int refused = finishRequest(parser, limits, request);
        if (refused != 0) return refused;
        onRequest(request);
    }
    return 0;
}

}  // namespace webcc
