// A burst of valid packets from the simulator's router end to a running
// transceiver, counted when their handler runs on the dispatch thread: the
// receive path (parse, lookup, post) and the dispatch together.
//
// Beside it, the floor: a plain blocking receive loop on a datagram socket of
// the same kind and buffer size, fed the same packets by the same sender. The
// transceiver's aim is at least 0.8 of the floor's packets/s.
//
// "rx_cpu_ns/pkt" is the CPU time of every thread but the sending one, per
// packet: what the receiving side costs. "allocs/pkt" counts the process's
// allocations per packet (the sender makes none).
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "AllocationCounter.h"
#include "Proto/TransceiverLocal.h"
#include "Proto/rpcHandlerCenter.h"
#include "sim/PacketLink.h"

namespace {

constexpr int kBurstCmdId = 900;
constexpr int kSocketBufferKiB = 30;  // as the service's transceiver

double cpuSeconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string burstPacket() {
    devsim::SimPacket pkt;
    pkt.pktType = devsim::kNon;
    pkt.sender = devsim::kDevCamera;
    pkt.receiver = devsim::kDevAi;
    pkt.cmdset = CmdSet::AI;
    pkt.cmdid = kBurstCmdId;
    pkt.payload = std::string(24, 'z');
    return devsim::encode(pkt);
}

// A private socket directory for one benchmark.
class IpcDir {
public:
    IpcDir() {
        char tmpl[] = "/tmp/vorda-bench-XXXXXX";
        path_ = ::mkdtemp(tmpl);
        ::setenv("VORDA_IPC_DIR", path_.c_str(), 1);
    }
    ~IpcDir() {
        ::unsetenv("VORDA_IPC_DIR");
        std::filesystem::remove_all(path_);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Sends `burst` packets per iteration from the router end and waits until
// `received` has counted them all; reports packets/s, losses and receive CPU.
void runBursts(benchmark::State& state, devsim::PacketLink& router, std::atomic<int>& received) {
    const int burst = static_cast<int>(state.range(0));
    const std::string wire = burstPacket();
    int lost = 0;
    double rxCpu = 0;
    const long allocations = allocationCount();
    for (auto _ : state) {
        received = 0;
        const double process0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        const double sender0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < burst; ++i) router.sendRaw(wire);
        const auto deadline = t0 + std::chrono::seconds(30);
        while (received.load() < burst && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        rxCpu += (cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0) -
                 (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - sender0);
        state.SetIterationTime(secs);
        lost += burst - received.load();
    }
    const double packets = static_cast<double>(burst) * static_cast<double>(state.iterations());
    state.counters["packets/s"] = benchmark::Counter(packets, benchmark::Counter::kIsRate);
    state.counters["lost"] = lost;
    state.counters["rx_cpu_ns/pkt"] = rxCpu * 1e9 / packets;
    state.counters["allocs/pkt"] = static_cast<double>(allocationCount() - allocations) / packets;
}

void BM_TransceiverBurst(benchmark::State& state) {
    IpcDir dir;
    std::atomic<int> handled{0};
    rpcHandlerCenter::Instance().set_callback(
        CmdSet::AI, kBurstCmdId, [&](const rpccPacket&) { ++handled; }, true);
    devsim::PacketLink router;
    router.setAutoAck(false);
    router.start();
    auto trx = std::make_shared<TransceiverLocal>(8888, 9999, kSocketBufferKiB);
    trx->setOnCB();

    runBursts(state, router, handled);

    trx.reset();
    router.stop();
}
BENCHMARK(BM_TransceiverBurst)->Arg(100000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The floor: wait for a datagram, then read the socket empty, each datagram
// into one buffer, counted and nothing else.
void BM_FloorDatagramLoop(benchmark::State& state) {
    IpcDir dir;
    const std::string path = dir.path() + "/8888.sock";
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int bufferBytes = kSocketBufferKiB * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof(bufferBytes));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        state.SkipWithError("bind failed");
        return;
    }
    devsim::PacketLink router;
    router.setAutoAck(false);
    router.start();

    std::atomic<int> received{0};
    std::thread receiver([&] {
        pthread_setname_np(pthread_self(), "floor-rx");
        std::vector<char> buf(64 * 1024 + 4096);
        // An empty datagram ends the loop.
        for (;;) {
            ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            for (; n > 0; n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT)) ++received;
            if (n == 0) return;
        }
    });

    runBursts(state, router, received);

    router.sendRaw("");
    receiver.join();
    router.stop();
    ::close(fd);
}
BENCHMARK(BM_FloorDatagramLoop)->Arg(100000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
