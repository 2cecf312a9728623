/*
 * Each HttpClient owns its own io_context and a single TCP stream to the loopback address. Every
 * operation is started asynchronously and then run to completion by Impl::run, with the stream's
 * expiry as its stretched deadline, so each call is effectively synchronous. request writes and
 * then calls readReply. The shared read buffer keeps bytes that arrive after one answer for the
 * next readReply. closedByServer empties that buffer, and staysQuiet polls the socket directly.
 */
#include "support/HttpClient.h"

#include <poll.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <chrono>
#include <cstdlib>

#include "support/Slowdown.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Answers in these tests are small; a larger one is a fault of its own.
constexpr std::size_t kMaxAnswerBytes = 8u << 20;

}  // namespace

struct HttpClient::Impl {
    asio::io_context ioc;
    beast::tcp_stream stream{ioc};
    // Persists across readReply calls, so a second pipelined answer already received is parsed on
    // the next read.
    beast::flat_buffer buffer;
    bool connected = false;

    // Runs one asynchronous operation to its end or to the deadline.
    template <typename Start>
    beast::error_code run(int timeoutMs, Start start) {
        // Stays would_block only if the completion handler never ran.
        beast::error_code result = asio::error::would_block;
        stream.expires_after(std::chrono::milliseconds(testsupport::scaledMs(timeoutMs)));
        start([&result](beast::error_code ec, auto&&...) { result = ec; });
        // A previous run() leaves the context stopped; without restart, run() would return at
        // once.
        ioc.restart();
        ioc.run();
        return result;
    }
};

HttpClient::HttpClient(std::uint16_t port, int timeoutMs) : impl_(std::make_unique<Impl>()) {
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    const auto ec =
        impl_->run(timeoutMs, [&](auto handler) { impl_->stream.async_connect(endpoint, handler); });
    // Set once here; later failures do not clear it.
    impl_->connected = !ec;
}

HttpClient::~HttpClient() = default;

bool HttpClient::connected() const {
    return impl_->connected;
}

HttpReply HttpClient::request(const std::string& method, const std::string& target, const std::string& body,
                              const HttpHeaders& headers) {
    http::request<http::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(http::field::host, "127.0.0.1");
    // set() replaces an existing field, so a caller's Host overrides the default.
    for (const auto& [name, value] : headers) req.set(name, value);
    req.body() = body;
    // Only a non-empty body gets a Content-Length.
    if (!body.empty()) req.prepare_payload();
    const auto ec = impl_->run(2000, [&](auto handler) { http::async_write(impl_->stream, req, handler); });
    // A failed write yields a status-0 reply.
    if (ec) return {};
    return readReply();
}

bool HttpClient::sendRaw(const std::string& bytes) {
    const auto ec = impl_->run(
        2000, [&](auto handler) { asio::async_write(impl_->stream, asio::buffer(bytes), handler); });
    return !ec;
}

HttpReply HttpClient::readReply(int timeoutMs) {
    http::response_parser<http::string_body> parser;
    // A larger answer fails the read, which gives status 0.
    parser.body_limit(kMaxAnswerBytes);
    const auto ec = impl_->run(
        timeoutMs, [&](auto handler) { http::async_read(impl_->stream, impl_->buffer, parser, handler); });
    if (ec) return {};
    const auto& res = parser.get();
    HttpReply reply;
    reply.status = static_cast<int>(res.result_int());
    reply.body = res.body();
    for (const auto& field : res) {
        // Names are lower-cased; a repeated field keeps only its last value.
        std::string name(field.name_string());
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        reply.headers[name] = std::string(field.value());
    }
    return reply;
}

bool HttpClient::closedByServer(int timeoutMs) {
    // Leftover buffered bytes are discarded, as the header promises.
    impl_->buffer.clear();
    char scratch[4096];
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::scaledMs(timeoutMs));
    while (std::chrono::steady_clock::now() < deadline) {
        const auto ec = impl_->run(
            timeoutMs, [&](auto handler) { impl_->stream.async_read_some(asio::buffer(scratch), handler); });
        // Each read gets its own stretched timeoutMs. Arriving data just loops, until the outer
        // deadline passes.
        if (ec == beast::error::timeout) return false;
        if (ec) return true;  // end of stream or reset
    }
    return false;
}

bool HttpClient::staysQuiet(int ms) {
    // Waits on the socket itself: a timed-out read of the stream would close it.
    pollfd socket{impl_->stream.socket().native_handle(), POLLIN | POLLRDHUP, 0};
    // Only a timeout with no event counts as quiet; a poll error counts as not quiet.
    return ::poll(&socket, 1, testsupport::scaledMs(ms)) == 0;
}

HttpReply httpRequest(std::uint16_t port, const std::string& method, const std::string& target,
                      const std::string& body, const HttpHeaders& headers) {
    HttpClient client(port);
    if (!client.connected()) return {};
    return client.request(method, target, body, headers);
}

std::uint16_t loggedHttpPort(const std::string& output) {
    const std::string key = "HTTP server listening on 127.0.0.1:";
    const size_t at = output.rfind(key);
    // rfind picks the newest log line. atoi stops at the first non-digit, so ":8080\n" gives 8080.
    return at == std::string::npos ? 0
                                   : static_cast<std::uint16_t>(std::atoi(output.c_str() + at + key.size()));
}
