// A burst of valid packets from the simulator's router end to a running
// transceiver, counted when their handler runs on the dispatch thread: the
// receive path (parse, lookup, post) and the dispatch together.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "Proto/TransceiverLocal.h"
#include "Proto/rpcHandlerCenter.h"
#include "sim/PacketLink.h"

namespace {

constexpr int kBurstCmdId = 900;

void BM_TransceiverBurst(benchmark::State& state) {
    const int burst = static_cast<int>(state.range(0));
    char tmpl[] = "/tmp/vorda-bench-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    ::setenv("VORDA_IPC_DIR", dir.c_str(), 1);

    std::atomic<int> handled{0};
    rpcHandlerCenter::Instance().set_callback(
        CmdSet::AI, kBurstCmdId, [&](const rpccPacket&) { ++handled; }, true);
    devsim::PacketLink router;
    router.setAutoAck(false);
    router.start();
    auto trx = std::make_shared<TransceiverLocal>(8888, 9999, 30);
    trx->setOnCB();

    devsim::SimPacket pkt;
    pkt.pktType = devsim::kNon;
    pkt.sender = devsim::kDevCamera;
    pkt.receiver = devsim::kDevAi;
    pkt.cmdset = CmdSet::AI;
    pkt.cmdid = kBurstCmdId;
    pkt.payload = std::string(24, 'z');
    const std::string wire = devsim::encode(pkt);

    int lost = 0;
    for (auto _ : state) {
        handled = 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < burst; ++i) router.sendRaw(wire);
        const auto deadline = t0 + std::chrono::seconds(30);
        while (handled.load() < burst && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(secs);
        lost += burst - handled.load();
    }
    state.counters["packets/s"] =
        benchmark::Counter(static_cast<double>(burst) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["lost"] = lost;
    trx.reset();
    router.stop();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TransceiverBurst)->Arg(100000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
