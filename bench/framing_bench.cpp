// Speed of the group view step and of one crop-controller step.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "TaskFunc/AutoFraming.h"
#include "TaskFunc/CropController.h"
#include "TaskFunc/TargetTraceManager.h"

namespace {

// Group tracking with 8 traces, the filter on; the send to the camera is
// left out (it is I/O, not framing).
void BM_GroupTracking8(benchmark::State& state) {
    auto args = std::make_shared<TargetTraceArgs>();
    std::vector<std::shared_ptr<TargetTrace>> traces;
    for (int i = 0; i < 8; ++i) {
        const float x = 0.05f + 0.11f * i;
        traces.push_back(std::make_shared<TargetTrace>(2048, i + 1, 1, std::weak_ptr<ImageBase>(),
                                                       BoundBox<float>(x, 0.3f, x + 0.05f, 0.4f), args));
    }
    const AutoFramingCtrlParam p{0.25f, 1.51f, 1.0f, true, false, 0.35f, 0.5f, true, false};
    AutoFramingControlArgs a;
    a.skip_ctx_roi_filter = true;
    a.ctx_roi_filter_factor = 8.0f;
    AutoFramingController c;
    for (auto _ : state) benchmark::DoNotOptimize(c.group_reference(traces, p, a));
}
BENCHMARK(BM_GroupTracking8);

// One run_once on the box error path: no network runs, so this is the
// controller's own time without the model's.
void BM_CropRunOnce(benchmark::State& state) {
    CropController c(ZoomController::GOT, 0, false, nullptr);
    ComCtrlInput in;
    in.view_box = BoundBox<float>(0, 0, 1, 1);
    in.target_box = BoundBox<float>(0.6f, 0.4f, 0.7f, 0.6f);
    in.landscape = true;
    for (auto _ : state) {
        c.run_once(in);
        benchmark::DoNotOptimize(c.crop);
    }
}
BENCHMARK(BM_CropRunOnce);

}  // namespace
