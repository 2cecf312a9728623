// The camera's requests on a real packet link, as the dispatch thread sees
// them: the simulated camera sends, through the simulator's requester, and
// waits for each acknowledge before the next.
//
// BM_StatusPush: a 448 status push with its answer. "dispatch_us/push" is
// the CPU time of the dispatch thread per push (its handler, the answer's
// send and the job's wake-up); aim: under 20 us. The iteration time is the
// whole round trip, both processes' sockets included.
//
// BM_ServiceViewSwitch: a 475 that turns the service, alternately portrait
// and landscape (the frame reader, the settings file written, every option
// reloaded). "to_portrait_ms" and "to_landscape_ms" are the round trips of
// each way: the time the dispatch thread is held plus one trip of the link
// (a few tens of microseconds, the push's round trip); "dispatch_cpu_ms" the
// dispatch thread's CPU per switch.
#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "CommandLink.h"
#include "Device/AIStatus.h"
#include "Device/Camera.h"
#include "Device/Gimbal.h"
#include "Proto/TransceiverLocal.h"
#include "Proto/rpcHandlerCenter.h"
#include "Settings/AiOptions.h"
#include "kelo_core/Helper.h"
#include "kelo_util/Database.h"
#include "kelo_util/ParamCfg.h"
#include "main/Wiring.h"
#include "sim/CameraModule.h"
#include "sim/GimbalModule.h"
#include "sim/PacketLink.h"
#include "sim/Requester.h"
#include "support/TempDir.h"

namespace {

constexpr int kAnswerMs = CommandLink::kAnswerMs;

// The process's devices and AI status on a simulated link. Made once, kept
// to the end.
struct Setup : CommandLink {
    Setup() : CommandLink("bench_camera_commands") {}
};

Setup& setup() {
    static Setup* const s = new Setup();  // kept: the devices' threads outlive the benchmarks
    return *s;
}

void BM_StatusPush(benchmark::State& state) {
    Setup& s = setup();
    const devsim::Request push = s.camera->statusPush();
    const double cpuBefore = s.dispatchCpuSeconds();
    for (auto _ : state) {
        if (!s.requester->request(push, kAnswerMs)) {
            state.SkipWithError("no answer to the push");
            break;
        }
    }
    const double cpu = s.dispatchCpuSeconds() - cpuBefore;
    state.counters["dispatch_us/push"] = cpu * 1e6 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StatusPush)->UseRealTime();

void BM_ServiceViewSwitch(benchmark::State& state) {
    Setup& s = setup();
    const devsim::Request portrait = devsim::CameraModule::serviceView(false);
    const devsim::Request landscape = devsim::CameraModule::serviceView(true);
    double toPortrait = 0, toLandscape = 0;
    const double cpuBefore = s.dispatchCpuSeconds();
    for (auto _ : state) {
        for (const bool toP : {true, false}) {
            const auto start = std::chrono::steady_clock::now();
            if (!s.requester->request(toP ? portrait : landscape, kAnswerMs)) {
                state.SkipWithError("no answer to the switch");
                return;
            }
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            (toP ? toPortrait : toLandscape) += ms;
        }
        if (AiOptions::Instance().is_landscape() != true)
            state.SkipWithError("the service did not turn back");
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["to_portrait_ms"] = toPortrait / n;
    state.counters["to_landscape_ms"] = toLandscape / n;
    state.counters["dispatch_cpu_ms"] = (s.dispatchCpuSeconds() - cpuBefore) * 1e3 / (2 * n);
}
BENCHMARK(BM_ServiceViewSwitch)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
