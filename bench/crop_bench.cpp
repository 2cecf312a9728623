// One re-detection in a crop of the newest large image: the frame read, the
// scaling into the working image and the mapping back. The model's own time
// is the stand-in's and is reported apart by its probe.
#include <benchmark/benchmark.h>

#include "DetectorEnv.h"
#include "Mix/MixImpl.h"
#include "kelo_util/FrameResources.h"

namespace {

void BM_ClassRoisByCrop(benchmark::State& state) {
    use_deploy_config();
    auto store = singleton_FrameResourceStore();
    auto map = store->prepare(1, 2, 1, 1);
    convert<ResourceImage>(map.at(2), "bench")
        ->set_image(annotated_image(1920, 1080, {subject(1, {0.5f, 0.2f, 0.7f, 0.9f})}));
    store->commit(1, 2);
    for (auto _ : state) benchmark::DoNotOptimize(fetch_classRois_by_crop({0.4f, 0.1f, 0.8f, 1.0f}));
}
BENCHMARK(BM_ClassRoisByCrop)->Unit(benchmark::kMicrosecond);

}  // namespace
