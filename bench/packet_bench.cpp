// Serialising and parsing a typical packet: a sender token, an async token
// and a 64-byte payload. Allocations are counted per iteration so that the
// parse path can be seen to allocate only the packet's own buffers.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "Proto/kelo_proto_util.h"

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

rpccPacket typicalPacket() {
    PacketHeader h;
    h.pktType = PktType::SYNC_CON;
    h.pldType = PldType::BINARY;
    h.sender = Device::AI;
    h.receiver = Device::CAMERA;
    h.cmdset = CmdSet::AI;
    h.cmdid = 448;
    rpccPacket pkt(h);
    pkt.set_seq(42);
    pkt.set_self_token(BufferRaw::make(std::string("ABCDEF")));
    pkt.set_async_token(7);
    pkt.set_payload(BufferRaw::make(std::string(64, 'x')));
    return pkt;
}

void BM_PacketSerialize(benchmark::State& state) {
    rpccPacket pkt = typicalPacket();
    const long before = g_allocations.load();
    for (auto _ : state) {
        auto out = pkt.serializeAsString();
        benchmark::DoNotOptimize(out);
    }
    state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(g_allocations.load() - before) /
                                                     static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PacketSerialize);

void BM_PacketParse(benchmark::State& state) {
    rpccPacket pkt = typicalPacket();
    const Buffer::Ptr wire = pkt.serializeAsString();
    const long before = g_allocations.load();
    for (auto _ : state) {
        rpccPacket parsed;
        const int code = parsed.parseFromString(wire);
        benchmark::DoNotOptimize(code);
        benchmark::DoNotOptimize(parsed);
    }
    state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(g_allocations.load() - before) /
                                                     static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PacketParse);

}  // namespace
