// The HTTP layer beside a bare Boost.Beast server, both answering the same
// bytes on loopback, in one run: requests per second and the 99th percentile
// latency over 1 and 8 keep-alive connections, and the threads and memory an
// idle layer server adds to the process. First a fixed view in this process;
// then the views of a real vordad (beside the device simulator's camera and
// gimbal), each beside a bare server answering the bytes that view answers;
// last the option view's commands, whose answers wait for the settings file.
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
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "kelo_core/Clock.h"
#include "sim/CameraModule.h"
#include "sim/GimbalModule.h"
#include "sim/PacketLink.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "webcc/ResponseBuilder.h"
#include "webcc/Server.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

const std::string kAnswer =
    R"({"ai_enable":true,"ai_ready":true,"main_mode":2,"sub_mode":0,"version":"3.0.1.185"})";
constexpr unsigned kLayerWorkers = 2;

class FixedView : public webcc::View {
public:
    webcc::ResponsePtr Handle(webcc::RequestPtr) override {
        return webcc::ResponseBuilder{}.OK().Body(kAnswer).Json().Utf8()();
    }
};

// What a bare server answers to every request: a 200 with this body, as JSON
// or (json false) without a media type.
struct Answer {
    std::string body;
    bool json = true;
};

// The bare server: one I/O thread, each connection answers every request
// with the same bytes, keep-alive.
class BareSession : public std::enable_shared_from_this<BareSession> {
public:
    BareSession(tcp::socket socket, const Answer& answer) : stream_(std::move(socket)), answer_(answer) {}
    void read() {
        request_ = {};
        http::async_read(stream_, buffer_, request_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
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
        if (answer_.json) response_.set(http::field::content_type, "application/json; charset=utf-8");
        response_.body() = answer_.body;
        response_.prepare_payload();
        http::async_write(stream_, response_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return;
            self->read();
        });
    }

    beast::tcp_stream stream_;
    const Answer answer_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> request_;
    http::response<http::string_body> response_;
};

class BareServer {
public:
    explicit BareServer(Answer answer)
        : answer_(std::move(answer)), acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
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
            std::make_shared<BareSession>(std::move(socket), answer_)->read();
            accept();
        });
    }
    const Answer answer_;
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

// One request as the clients send it, and the body its answer must carry.
struct Call {
    http::verb method = http::verb::get;
    std::string target = "/zemrix/vexa5/ai";
    std::string body;
    std::string answer = kAnswer;
    // False: any body will do (a status document that moves with the device).
    bool exact = true;
};

// `connections` clients, each one keep-alive connection sending `call` back
// to back for `seconds`.
Result measure(std::uint16_t port, int connections, double seconds, const Call& call = {}) {
    std::vector<std::vector<double>> latencies(connections);
    std::atomic<long> failures{0};
    std::atomic<bool> go{false};
    const auto end = [&] { return SteadyClock::now(); };
    std::vector<std::thread> clients;
    SteadyClock::time_point stopAt;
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
            http::request<http::string_body> request(call.method, call.target, 11);
            request.set(http::field::host, "127.0.0.1");
            if (!call.body.empty()) request.body() = call.body;
            request.prepare_payload();
            beast::flat_buffer buffer;
            while (!go) std::this_thread::yield();
            while (end() < stopAt) {
                const auto t0 = SteadyClock::now();
                http::write(socket, request, ec);
                http::response<http::string_body> response;
                if (!ec) http::read(socket, buffer, response, ec);
                if (ec || response.result() != http::status::ok ||
                    (call.exact && response.body() != call.answer)) {
                    ++failures;
                    return;
                }
                latencies[c].push_back(
                    std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // all connected
    const auto t0 = SteadyClock::now();
    stopAt = t0 + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
    go = true;
    for (auto& t : clients) t.join();
    const double elapsed = std::chrono::duration<double>(SteadyClock::now() - t0).count();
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
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

void printHeader() {
    std::printf("%-6s %-14s %-10s %12s %10s %10s %9s\n", "conns", "route", "server", "requests/s", "p50 us",
                "p99 us", "failures");
}

void printRow(int connections, const char* route, const char* server, const Result& r) {
    std::printf("%-6d %-14s %-10s %12.0f %10.1f %10.1f %9ld\n", connections, route, server,
                r.requestsPerSecond, r.p50Us, r.p99Us, r.failures);
}

void compare(int connections, const char* route, const Result& bare, const Result& layer) {
    printRow(connections, route, "bare", bare);
    printRow(connections, route, "layer", layer);
    std::printf("%-6d %-14s layer/bare %12.2f\n", connections, route,
                bare.requestsPerSecond > 0 ? layer.requestsPerSecond / bare.requestsPerSecond : 0.0);
}

// The body of one GET, empty when it fails.
std::string fetch(std::uint16_t port, const std::string& target) {
    asio::io_context ioc;
    tcp::socket socket(ioc);
    beast::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return {};
    http::request<http::empty_body> request(http::verb::get, target, 11);
    request.set(http::field::host, "127.0.0.1");
    http::write(socket, request, ec);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    if (!ec) http::read(socket, buffer, response, ec);
    return ec ? std::string() : response.body();
}

// vordad on a copy of the bundled binary root, with its HTTP server on a
// free loopback port, beside the simulator's camera and gimbal.
class Service {
public:
    Service() {
        const std::string root = dir_.path() + "/bin";
        std::filesystem::copy(DEPLOY_DIR, root, std::filesystem::copy_options::recursive);
        const std::string cfg = root + "/config/common/default.json";
        std::ifstream in(cfg);
        nlohmann::json doc = nlohmann::json::parse(in);
        doc["AIPrivateServer"]["port"] = 0;
        doc["HttpServer"]["port"] = 0;
        std::ofstream(cfg, std::ios::trunc) << doc.dump(2);
        router_ =
            std::make_unique<devsim::PacketLink>(dir_.path() + "/9999.sock", dir_.path() + "/8888.sock");
        router_->addModule(std::make_shared<devsim::CameraModule>());
        router_->addModule(gimbal_);
        router_->start();
        std::filesystem::create_directories(dir_.path() + "/user");
        std::filesystem::create_directories(dir_.path() + "/logs");
        process_ = std::make_unique<ChildProcess>(
            VORDAD_PATH,
            std::vector<std::string>{"--binaryRootPath=" + root,
                                     "--userdataRootPath=" + dir_.path() + "/user",
                                     "--glogLogDir=" + dir_.path() + "/logs"},
            std::map<std::string, std::string>{{"VORDA_IPC_DIR", dir_.path()}}, dir_.path() + "/output.txt");
        // The service writes its log to files only: its port is read there.
        for (int i = 0; i < 2000 && port_ == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            port_ = loggedPort();
        }
        if (port_ != 0) std::this_thread::sleep_for(std::chrono::seconds(2));  // start-up's own work settles
    }
    ~Service() {
        process_.reset();
        router_->stop();
    }

    std::string output() const { return process_->output(); }
    devsim::GimbalModule& gimbal() { return *gimbal_; }
    std::uint16_t httpPort() const { return port_; }

private:
    std::uint16_t loggedPort() const {
        const std::string key = "HTTP server listening on 127.0.0.1:";
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path() + "/logs")) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path());
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const size_t at = text.find(key);
            if (at != std::string::npos)
                return static_cast<std::uint16_t>(std::atoi(text.c_str() + at + key.size()));
        }
        return 0;
    }

    TempDir dir_;
    std::unique_ptr<devsim::PacketLink> router_;
    std::shared_ptr<devsim::GimbalModule> gimbal_ = std::make_shared<devsim::GimbalModule>();
    std::unique_ptr<ChildProcess> process_;
    std::uint16_t port_ = 0;
};

// From a POST of a gimbal command to its packet at the simulated gimbal, one
// request at a time on one keep-alive connection: p50 and p99 in
// microseconds over `count` requests.
std::pair<double, double> postToPacket(std::uint16_t port, devsim::GimbalModule& gimbal, int count) {
    constexpr int kLock = 34;
    asio::io_context ioc;
    tcp::socket socket(ioc);
    beast::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return {0, 0};
    http::request<http::string_body> request(http::verb::post, "/zemrix/vexa5/ai/gimbal", 11);
    request.set(http::field::host, "127.0.0.1");
    request.body() = R"({"cmd":"lock","lock":false})";
    request.prepare_payload();
    beast::flat_buffer buffer;
    gimbal.clearCommands();
    std::vector<double> latencies;
    for (int i = 0; i < count; ++i) {
        const auto t0 = timesource::now();
        http::write(socket, request, ec);
        http::response<http::string_body> response;
        if (!ec) http::read(socket, buffer, response, ec);
        if (ec) break;
        const auto deadline = SteadyClock::now() + std::chrono::seconds(2);
        while (gimbal.commands(kLock).size() < static_cast<size_t>(i + 1) && SteadyClock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        const auto commands = gimbal.commands(kLock);
        if (commands.size() < static_cast<size_t>(i + 1)) break;
        latencies.push_back(std::chrono::duration<double, std::micro>(commands[i].at - t0).count());
    }
    if (latencies.empty()) return {0, 0};
    std::sort(latencies.begin(), latencies.end());
    return {latencies[latencies.size() / 2],
            latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)]};
}

constexpr const char* kOptionRoute = "/zemrix/vexa5/ai/option";

// One request on a connection of its own; the answer's body, empty when it fails.
std::string exchange(std::uint16_t port, http::verb method, const std::string& target,
                     const std::string& body) {
    asio::io_context ioc;
    tcp::socket socket(ioc);
    beast::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return {};
    http::request<http::string_body> request(method, target, 11);
    request.set(http::field::host, "127.0.0.1");
    request.body() = body;
    request.prepare_payload();
    http::write(socket, request, ec);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    if (!ec) http::read(socket, buffer, response, ec);
    return ec ? std::string() : response.body();
}

// `count` requests one after the other on one keep-alive connection: p50 and
// p99 of their answer times in microseconds.
std::pair<double, double> sequentialLatency(std::uint16_t port, const Call& call, int count) {
    asio::io_context ioc;
    tcp::socket socket(ioc);
    beast::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return {0, 0};
    http::request<http::string_body> request(call.method, call.target, 11);
    request.set(http::field::host, "127.0.0.1");
    request.body() = call.body;
    request.prepare_payload();
    beast::flat_buffer buffer;
    std::vector<double> latencies;
    for (int i = 0; i < count; ++i) {
        const auto t0 = SteadyClock::now();
        http::write(socket, request, ec);
        http::response<http::string_body> response;
        if (!ec) http::read(socket, buffer, response, ec);
        if (ec || response.result() != http::status::ok) break;
        latencies.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());
    }
    if (latencies.empty()) return {0, 0};
    std::sort(latencies.begin(), latencies.end());
    return {latencies[latencies.size() / 2],
            latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)]};
}

// A command of the option view and what the figures call it.
struct OptionPost {
    const char* name;
    const char* body;
};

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

    BareServer bare({kAnswer, true});
    LayerServer layer;
    printHeader();
    for (const int connections : {1, 8}) {
        compare(connections, "fixed view", measure(bare.port(), connections, seconds),
                measure(layer.port(), connections, seconds));
    }

    Service service;
    const std::uint16_t port = service.httpPort();
    if (port == 0) {
        std::printf("vordad did not start its HTTP server:\n%s\n", service.output().c_str());
        return 1;
    }
    const Call aiGet{http::verb::get, "/zemrix/vexa5/ai", "", fetch(port, "/zemrix/vexa5/ai")};
    const Call aiEnable{http::verb::post, "/zemrix/vexa5/ai", R"({"cmd":"AiEnable","enable":true})", ""};
    // The gimbal's document moves with its pushes: the bare server answers
    // one of them, the service's answers are taken whatever they say.
    const Call gimbalGet{http::verb::get, "/zemrix/vexa5/ai/gimbal", "",
                         fetch(port, "/zemrix/vexa5/ai/gimbal"), false};
    struct Row {
        const char* name;
        Call call;
        Answer bare;
    };
    const Row rows[] = {
        {"GET ai", aiGet, {aiGet.answer, true}},
        {"POST AiEnable", aiEnable, {"", false}},
        {"GET gimbal", gimbalGet, {gimbalGet.answer, true}},
    };
    for (const auto& row : rows) {
        BareServer same(row.bare);
        for (const int connections : {1, 8}) {
            compare(connections, row.name, measure(same.port(), connections, seconds, row.call),
                    measure(port, connections, seconds, row.call));
        }
    }
    const auto latency = postToPacket(port, service.gimbal(), 500);
    std::printf("POST {\"cmd\":\"lock\"} to its packet at the gimbal: p50 %.1f us, p99 %.1f us\n",
                latency.first, latency.second);

    // The option view's document, then its commands one at a time: each
    // answer comes after the settings file was written.
    const Call optionGet{http::verb::get, kOptionRoute, "", fetch(port, kOptionRoute)};
    {
        BareServer same({optionGet.answer, true});
        for (const int connections : {1, 8}) {
            compare(connections, "GET option", measure(same.port(), connections, seconds, optionGet),
                    measure(port, connections, seconds, optionGet));
        }
    }
    const OptionPost fields[] = {
        {"field (set)", R"({"cmd":"ControllerSetOffsetX","offset_x":0.05})"},
        {"sync (whiteboard)", R"({"cmd":"WhiteBoardSetDrcEnabled","drc_enabled":true})"},
        {"set (hand tracking)", R"({"cmd":"HandTrackingSetPanLimitMin","pan_limit_min":-40})"},
    };
    for (const auto& field : fields) {
        const Result r = measure(port, 1, seconds, {http::verb::post, kOptionRoute, field.body, ""});
        std::printf("POST option %-22s 1 conn: %8.0f requests/s, p50 %.1f us, p99 %.1f us, failures %ld\n",
                    field.name, r.requestsPerSecond, r.p50Us, r.p99Us, r.failures);
    }

    // The trigger of a preset where the gimbal already is: in the normal mode
    // the answer comes at once, in tracking after the pre-action's pause.
    exchange(port, http::verb::post, kOptionRoute, R"({"cmd":"GimbalAddPreset","id":1})");
    const Call trigger{http::verb::post, kOptionRoute, R"({"cmd":"GimbalTriggerPreset","id":1})", ""};
    const auto normal = sequentialLatency(port, trigger, 200);
    std::printf("POST option GimbalTriggerPreset NORMAL:   p50 %.1f us, p99 %.1f us\n", normal.first,
                normal.second);
    // Tracking starts from a target; the trigger's pre-action then drops it.
    exchange(port, http::verb::post, "/zemrix/vexa5/ai",
             R"({"cmd":"AiSetTargetByBBox","x0":0.4,"y0":0.3,"x1":0.6,"y1":0.7})");
    exchange(port, http::verb::post, "/zemrix/vexa5/ai",
             R"({"cmd":"AiSetWorkmode","main_mode":2,"sub_mode":0})");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::string mode = exchange(port, http::verb::get, "/zemrix/vexa5/ai", "");
    const auto tracking = sequentialLatency(port, trigger, 40);
    std::printf("POST option GimbalTriggerPreset TRACKING: p50 %.1f us, p99 %.1f us (%s)\n", tracking.first,
                tracking.second,
                mode.find("\"main_mode\": 2") != std::string::npos ? "in tracking" : "NOT in tracking");
    return 0;
}
