// One push of a 1 KiB per-frame payload to 4 connected loopback clients.
// Real time gives the sustained pushes per second (the clients read
// everything; the pusher waits whenever they fall 256 pushes behind); the
// counter "pusher_cpu_us" is the pushing thread's own CPU time per push.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "Server/AIPrivateServer.h"
#include "kelo_core/Buffer.h"

namespace {

constexpr int kClients = 4;
constexpr size_t kPayload = 1024;
constexpr long kMaxBehind = 256;

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A client that reads and counts everything it gets, on a thread of its own.
class DrainClient {
public:
    explicit DrainClient(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        thread_ = std::thread([this] {
            std::vector<char> buf(1 << 16);
            for (;;) {
                const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
                if (n <= 0) return;
                bytes_ += static_cast<size_t>(n);
            }
        });
    }
    ~DrainClient() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    size_t bytes() const { return bytes_; }

private:
    int fd_ = -1;
    std::atomic<size_t> bytes_{0};
    std::thread thread_;
};

void BM_PushToFourClients(benchmark::State& state) {
    AIPrivateServer server(0, "127.0.0.1");
    std::vector<std::unique_ptr<DrainClient>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<DrainClient>(server.port()));
    while (server.clientCount() < kClients) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const auto payload = BufferRaw::make(std::string(kPayload, 'r'));
    const auto slowest = [&] {
        size_t least = clients.front()->bytes();
        for (const auto& c : clients) least = std::min(least, c->bytes());
        return static_cast<long>(least / kPayload);
    };
    long pushed = 0;
    double pushCpu = 0;
    for (auto _ : state) {
        const double t0 = threadCpuSeconds();
        server.push(payload);
        pushCpu += threadCpuSeconds() - t0;
        ++pushed;
        while (pushed - slowest() > kMaxBehind) std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    while (slowest() < pushed) std::this_thread::sleep_for(std::chrono::microseconds(20));
    state.SetItemsProcessed(state.iterations());
    state.counters["pusher_cpu_us"] =
        benchmark::Counter(pushCpu * 1e6 / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PushToFourClients)->UseRealTime()->MinTime(2.0);

}  // namespace
