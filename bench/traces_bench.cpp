// The per-frame work of the traces and of the composition error calculator.
// BM_TraceUpdate: one TargetTraceManager::update of ten head traces with ten
// detections near them (aim: under 20 us). BM_CompositionGrid: one composition
// error step on a 16 x 16 grid, the network's own time left out (aim: under
// 100 us).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "TaskFunc/ComControllerErrorCalc.h"
#include "TaskFunc/TargetTraceManager.h"

namespace {

// These settings serve both warm-up and timed frames. The 60 warm-up frames below exceed every
// frame count set here, the largest being the capacity of 50.
std::shared_ptr<TargetTraceArgs> traceArgs() {
    auto a = std::make_shared<TargetTraceArgs>();
    a->MinFrames_Required = 10;
    a->Scale_Stat_Frames = 10;
    a->Motion_Check_Frames = 10;
    a->CenterRegion_Stat_Frames = 25;
    a->Target_TraceCapacity = 50;
    a->Target_MatchTraceBackFrames = 3;
    a->Target_ToValidFrames = 3;
    a->Target_RecycleFrames = 10;
    a->Target_BoxMatchL1DistanceThreshold = 0.3f;
    a->Target_Motion_Factor_Min = 0.5f;
    a->Target_Stable_Factor_Max = 0.2f;
    a->Target_ScaleMotion_Var_Min = 0.3f;
    a->Target_ScaleStable_Var_Max = 0.1f;
    return a;
}

void BM_TraceUpdate(benchmark::State& state) {
    TargetTraceManager m(traceArgs());
    DetectorResult r;
    int frame = 0;
    // The lambda rewrites the class-2048 list in place because r outlives each call. It makes ten
    // boxes 0.05 wide and 0.09 apart, shifted by a jitter that cycles 0, 0.002, ..., 0.008. For
    // example, box 3 on frame 7 starts at 0.27 + 0.004 = 0.274.
    auto fill = [&] {
        auto& list = r[2048];
        list.clear();
        const float jitter = 0.002f * static_cast<float>(frame++ % 5);
        for (int i = 0; i < 10; ++i) {
            const float x = 0.09f * static_cast<float>(i) + jitter;
            list.emplace_back(0.9f, BoundBox<float>(x, 0.2f, x + 0.05f, 0.3f));
        }
    };
    for (int i = 0; i < 60; ++i) {  // full traces, statistics on
        fill();
        m.update(nullptr, r);
    }
    for (auto _ : state) {
        fill();
        m.update(nullptr, r);
    }
    benchmark::DoNotOptimize(m.size());
}
BENCHMARK(BM_TraceUpdate);

void BM_CompositionGrid(benchmark::State& state) {
    ComControllerErrorCalc calc(true);
    // The calculator's arguments are copied, edited and swapped in, so the object calc.args
    // pointed at before stays unchanged.
    auto args = std::make_shared<ControllerArgs>(*calc.args);
    args->scaleThreshold = 0.3f;
    args->scaleOrder = 2;
    args->neglect4SmallBox = 0.002f;
    args->area2PointsSkew = 100;
    args->scaleComputeMode = 1;
    args->scaleComputeRange = 3;
    calc.args = args;
    const int n = 16;
    // The grid holds three 16 x 16 planes. The first holds 0.500 to 0.506, repeating every seven
    // cells, the second holds 0.05 and the third -0.02.
    BlobGeneral<float> grid({1, 3, n, n});
    float* p = grid.data();
    for (int i = 0; i < n * n; ++i) {
        p[i] = 0.5f + 0.001f * static_cast<float>(i % 7);
        p[n * n + i] = 0.05f;
        p[2 * n * n + i] = -0.02f;
    }
    ComCtrlInput in;
    in.view_box = BoundBox<float>(0, 0, 1, 1);
    in.target_box = BoundBox<float>(0.2f, 0.1f, 0.6f, 0.9f);
    // The five detections are 0.3 wide and start at x = 0, 0.15, ..., 0.6, so each overlaps its
    // neighbour by 0.15.
    for (int i = 0; i < 5; ++i) {
        const float x = 0.15f * static_cast<float>(i);
        in.detections[1].emplace_back(0.9f, BoundBox<float>(x, 0.1f, x + 0.3f, 0.9f));
    }
    for (auto _ : state) benchmark::DoNotOptimize(calc.run_grid(in, grid));
}
BENCHMARK(BM_CompositionGrid);

}  // namespace
