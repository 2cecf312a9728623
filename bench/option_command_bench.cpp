// The service's option and direct device commands on a real packet link, as
// the host application sees them: the simulator's requester sends each
// request and waits for its acknowledge before the next.
//
// Each benchmark reports the round trip's p50 and p99 in microseconds and,
// beside it, "floor_p50_us": the same link's round trip to a handler that
// only answers, measured in the same process just before. A GET should stay
// within 1.2x of the floor; a SET adds the settings file's write (with fsync,
// here on /tmp).
//
// BM_Round/...: one command, its payload as the host sends it.
// BM_SpeedToGimbal: a 402 speed command, from the request to the gimbal
// command (3/4) arriving at the simulated gimbal.
#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Command/CommandFrame.h"
#include "Command/register_ai_handler.h"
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
#include "support/Bytes.h"
#include "support/TempDir.h"

namespace {

using testsupport::f32;
using testsupport::i32;

// A command id no family uses: the floor's handler, which only answers.
constexpr int kFloorId = 1000;
constexpr int kRounds = 400;

std::string viewRecord(int32_t id) {
    return i32(id) + f32(0) + f32(0) + f32(0) + f32(1) + f32(0);
}

struct Setup : CommandLink {
    Setup() : CommandLink("bench_option_commands") {
        register_ai_other_handlers();
        register_aux_handlers();
        register_options_handlers();
        rpcHandlerCenter::Instance().set_callback(
            CmdSet::AI, kFloorId, [](const rpccPacket& pkt) { answer_request(pkt, AnswerCode::OK, ""); },
            false);
        // The lists the reads answer: 24 preset views, 1000 region views.
        for (int id = 0; id < 24; ++id) ask(229, viewRecord(id));
        AiOptions::Instance().controller_option->update(
            [](AiControllerOptionData& d) {
                for (int id = 0; id < 1000; ++id) {
                    PresetData v;
                    v.id = id;
                    d.human_controller.untracked_views.emplace_back(v, false);
                }
            },
            true, false);
    }

    bool ask(int cmdid, const std::string& payload) {
        devsim::Request r;
        r.sender = devsim::kDevApp;
        r.cmdid = cmdid;
        r.payload = payload;
        return requester->request(r, kAnswerMs).has_value();
    }

    // Round trips of `rounds` requests, microseconds, sorted.
    std::vector<double> rounds(int cmdid, const std::string& payload, int n = kRounds) {
        std::vector<double> us;
        us.reserve(n);
        for (int i = 0; i < n; ++i) {
            const auto start = std::chrono::steady_clock::now();
            if (!ask(cmdid, payload)) break;
            us.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        }
        std::sort(us.begin(), us.end());
        return us;
    }
};

Setup& setup() {
    static Setup* const s = new Setup();  // kept: the devices' threads outlive the benchmarks
    return *s;
}

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())))];
}

void BM_Round(benchmark::State& state, int cmdid, std::string payload) {
    Setup& s = setup();
    for (auto _ : state) {
        const auto floor = s.rounds(kFloorId, "");
        const auto times = s.rounds(cmdid, payload);
        if (times.size() != static_cast<size_t>(kRounds)) {
            state.SkipWithError("a request was not answered");
            return;
        }
        state.counters["floor_p50_us"] = percentile(floor, 0.5);
        state.counters["floor_p99_us"] = percentile(floor, 0.99);
        state.counters["p50_us"] = percentile(times, 0.5);
        state.counters["p99_us"] = percentile(times, 0.99);
        state.counters["p50_x_floor"] = percentile(times, 0.5) / percentile(floor, 0.5);
    }
}
BENCHMARK_CAPTURE(BM_Round, get_controller_enable_34, 34, std::string())->Iterations(1);
BENCHMARK_CAPTURE(BM_Round, set_controller_speed_mode_37, 37, std::string("\x02"))->Iterations(1);
BENCHMARK_CAPTURE(BM_Round, get_human_offset_48, 48, std::string())->Iterations(1);
BENCHMARK_CAPTURE(BM_Round, set_human_offset_47, 47, f32(0.1f))->Iterations(1);
BENCHMARK_CAPTURE(BM_Round, get_handpose_ratio_202, 202, std::string())->Iterations(1);
BENCHMARK_CAPTURE(BM_Round, set_handpose_ratio_201, 201, f32(1.5f))->Iterations(1);
BENCHMARK_CAPTURE(BM_Round, hand_tracking_all_128, 128, std::string())->Iterations(1);
BENCHMARK_CAPTURE(BM_Round, region_view_list_1000_77, 77, std::string())->Iterations(1);
BENCHMARK_CAPTURE(BM_Round, region_limit_set_304, 304, f32(-20.0f))->Iterations(1);
BENCHMARK_CAPTURE(BM_Round, preset_id_list_24_237, 237, std::string())->Iterations(1);
BENCHMARK_CAPTURE(BM_Round, camera_zoom_ratio_416, 416, std::string())->Iterations(1);
BENCHMARK_CAPTURE(BM_Round, preset_trigger_normal_231, 231, i32(3))->Iterations(1);

// From a 402 at the app end to its 3/4 at the gimbal.
void BM_SpeedToGimbal(benchmark::State& state) {
    Setup& s = setup();
    constexpr int kSetSpeed = 4;
    std::vector<double> us;
    for (auto _ : state) {
        for (int i = 0; i < kRounds; ++i) {
            s.gimbal->clearCommands();
            const auto start = std::chrono::steady_clock::now();
            devsim::Request r;
            r.sender = devsim::kDevApp;
            r.cmdid = 402;
            r.payload = f32(0) + f32(0) + f32(0);
            s.requester->send(r);
            while (s.gimbal->commands(kSetSpeed).empty()) std::this_thread::yield();
            us.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        }
    }
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = percentile(us, 0.5);
    state.counters["p99_us"] = percentile(us, 0.99);
}
BENCHMARK(BM_SpeedToGimbal)->Iterations(1);

}  // namespace
