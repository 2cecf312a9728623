// An automatic choice of target over one frame's 20 detections, with the
// store rewrite and the follow-up resets it includes.
#include <benchmark/benchmark.h>

#include "Select/TargetSelection.h"
#include "UserInfo/TargetTestEnv.h"
#include "kelo_util/FrameResources.h"

namespace {

void BM_SelectLargest20(benchmark::State& state) {
    init_target_env();
    DetectorResult rois;
    for (int i = 0; i < 20; ++i) {
        const float x = 0.04f * i;
        rois[1].push_back({0.9f, {x, 0.1f, x + 0.03f + 0.001f * (i % 7), 0.8f}});
    }
    auto store = singleton_FrameResourceStore();
    auto map = store->prepare(1, 2 | 8, 1, 1);
    convert<DetectorClassRois>(map.at(8), "bench")->put(rois);
    store->commit(1, 2 | 8);
    for (auto _ : state) benchmark::DoNotOptimize(commif::selection::select_largest(1));
}
BENCHMARK(BM_SelectLargest20);

}  // namespace
