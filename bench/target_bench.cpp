// One writer's cycle on a one-target store: fetch a snapshot under the
// tracker's id, move the body box, offer it back through the facade.
#include <benchmark/benchmark.h>

#include "Mix/commif.h"
#include "UserInfo/TargetTestEnv.h"

namespace {

void cycle() {
    auto snapshot = commif::fetch_targetprop(targetupdater::kTracker);
    auto& prop = snapshot.at(0);
    prop.bodyRoi->roi.x0 += 1e-6f;
    benchmark::DoNotOptimize(commif::update_bodyroi(prop));
}

// Only the body box stored: every fetch builds a default re-identification
// sub-property (six template blobs).
void BM_FetchUpdate_BodyBoxOnly(benchmark::State& state) {
    init_target_env();
    singleton_TargetGroup()->store_roi(BoundBox<float>(0.1f, 0.1f, 0.5f, 0.9f), true, POINT, HUMAN, "");
    for (auto _ : state) cycle();
    commif::clear();
}
BENCHMARK(BM_FetchUpdate_BodyBoxOnly);

// All four sub-properties stored, as once the identity callbacks have run.
void BM_FetchUpdate_AllStored(benchmark::State& state) {
    init_target_env();
    singleton_TargetGroup()->store_roi(BoundBox<float>(0.1f, 0.1f, 0.5f, 0.9f), true, POINT, HUMAN, "");
    auto prop = commif::fetch_targetprop(targetupdater::kFace).at(0);
    commif::update_alive(prop);
    commif::update_face(prop);
    commif::update_reid(prop);
    for (auto _ : state) cycle();
    commif::clear();
}
BENCHMARK(BM_FetchUpdate_AllStored);

}  // namespace
