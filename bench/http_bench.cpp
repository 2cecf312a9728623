// The HTTP layer beside a bare Boost.Beast server, both answering the same
// fixed bytes on loopback, in one run: requests per second and the 99th
// percentile latency over 1 and 8 keep-alive connections, and the threads and
// memory an idle layer server adds to the process.
//
//   build/bench/bench_http [seconds per measurement, default 2]
#include <glog/logging.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "webcc/ResponseBuilder.h"
#include "webcc/Server.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kAnswer = R"({"ai_enable":true,"ai_ready":true,"main_mode":2,"sub_mode":0,"version":"3.0.1.185"})";
constexpr unsigned kLayerWorkers = 2;

class FixedView : public webcc::View {
public:
    webcc::ResponsePtr Handle(webcc::RequestPtr) override {
        return webcc::ResponseBuilder{}.OK().Body(kAnswer).Json().Utf8()();
    }
};

// The bare server: one I/O thread, each connection answers every request
// with the same bytes, keep-alive.
class BareSession : public std::enable_shared_from_this<BareSession> {
public:
    explicit BareSession(tcp::socket socket) : stream_(std::move(socket)) {}
    void read() {
        request_ = {};
        http::async_read(stream_, buffer_, request_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return;
            self->write();
        });
    }

private:
    void write() {
        response_ = {};
        response_.result(http::status::ok);
        response_.version(request_.version());
        response_.keep_alive(request_.keep_alive());
        response_.set(http::field::content_type, "application/json; charset=utf-8");
        response_.body() = kAnswer;
        response_.prepare_payload();
        http::async_write(stream_, response_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return;
            self->read();
        });
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> request_;
    http::response<http::string_body> response_;
};

class BareServer {
public:
    BareServer() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        accept();
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~BareServer() {
        ioc_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    void accept() {
        acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (ec) return;
            std::make_shared<BareSession>(std::move(socket))->read();
            accept();
        });
    }
    asio::io_context ioc_{1};
    tcp::acceptor acceptor_;
    std::thread thread_;
};

class LayerServer {
public:
    LayerServer() : server_(0, "", "127.0.0.1") {
        server_.Route("/zemrix/vexa5/ai", std::make_shared<FixedView>(), {"GET"});
        thread_ = std::thread([this] { server_.Run(kLayerWorkers, 1); });
        while (server_.ListeningPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LayerServer() {
        server_.Stop();
        thread_.join();
    }
    std::uint16_t port() const { return server_.ListeningPort(); }

private:
    webcc::Server server_;
    std::thread thread_;
};

struct Result {
    double requestsPerSecond = 0;
    double p50Us = 0;
    double p99Us = 0;
    long failures = 0;
};

// `connections` clients, each one keep-alive connection sending GETs back to
// back for `seconds`.
Result measure(std::uint16_t port, int connections, double seconds) {
    std::vector<std::vector<double>> latencies(connections);
    std::atomic<long> failures{0};
    std::atomic<bool> go{false};
    const auto end = [&] { return Clock::now(); };
    std::vector<std::thread> clients;
    Clock::time_point stopAt;
    for (int c = 0; c < connections; ++c) {
        clients.emplace_back([&, c] {
            asio::io_context ioc;
            tcp::socket socket(ioc);
            beast::error_code ec;
            socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
            if (ec) {
                ++failures;
                return;
            }
            socket.set_option(tcp::no_delay(true));
            http::request<http::empty_body> request(http::verb::get, "/zemrix/vexa5/ai", 11);
            request.set(http::field::host, "127.0.0.1");
            beast::flat_buffer buffer;
            while (!go) std::this_thread::yield();
            while (end() < stopAt) {
                const auto t0 = Clock::now();
                http::write(socket, request, ec);
                http::response<http::string_body> response;
                if (!ec) http::read(socket, buffer, response, ec);
                if (ec || response.body() != kAnswer) {
                    ++failures;
                    return;
                }
                latencies[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // all connected
    const auto t0 = Clock::now();
    stopAt = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    go = true;
    for (auto& t : clients) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    std::vector<double> all;
    for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    Result r;
    r.failures = failures;
    if (all.empty()) return r;
    r.requestsPerSecond = static_cast<double>(all.size()) / elapsed;
    r.p50Us = all[all.size() / 2];
    r.p99Us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    return r;
}

// A field of /proc/self/status as a number ("Threads", "VmRSS" in KiB).
long selfStatus(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, field.size() + 1, field + ":") == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    google::InitGoogleLogging(argv[0]);
    FLAGS_minloglevel = google::GLOG_ERROR;
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;

    {
        const long threads0 = selfStatus("Threads"), rss0 = selfStatus("VmRSS");
        LayerServer idle;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::printf("idle layer server (%u workers): +%ld threads, +%ld KiB resident\n", kLayerWorkers,
                    selfStatus("Threads") - threads0, selfStatus("VmRSS") - rss0);
    }

    BareServer bare;
    LayerServer layer;
    std::printf("%-6s %-12s %12s %10s %10s %9s\n", "conns", "server", "requests/s", "p50 us", "p99 us", "failures");
    for (const int connections : {1, 8}) {
        const Result b = measure(bare.port(), connections, seconds);
        const Result l = measure(layer.port(), connections, seconds);
        std::printf("%-6d %-12s %12.0f %10.1f %10.1f %9ld\n", connections, "bare beast", b.requestsPerSecond, b.p50Us,
                    b.p99Us, b.failures);
        std::printf("%-6d %-12s %12.0f %10.1f %10.1f %9ld\n", connections, "layer", l.requestsPerSecond, l.p50Us,
                    l.p99Us, l.failures);
        std::printf("%-6d layer/bare   %12.2f\n", connections, l.requestsPerSecond / b.requestsPerSecond);
    }
    return 0;
}
