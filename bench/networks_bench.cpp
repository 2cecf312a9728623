// One tracking step (cst_human_tracking on two 1920 x 1080 frames) and one
// composition run over a crop of a 1920 x 1080 frame, through the bundled
// configuration and network details. The model functions stand in for the
// accelerator; their time is measured apart, so that "service_us" is the
// service's own share (the crops into the network inputs, the decoding).
// Aim: under 500 us each.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "Modules/ModuleComposition.h"
#include "Modules/ModuleTrackerV0.h"
#include "kelo_core/Helper.h"
#include "kelo_model/ModelFunctions.h"
#include "kelo_util/Database.h"
#include "kelo_util/EnumStore.h"
#include "kelo_util/ParamCfg.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

std::atomic<int64_t> g_modelNs{0};

void useBundledConfiguration() {
    static const bool done = [] {
        GlobalPathCfg::set(0, DEPLOY_DIR);
        register_DatabaseProducer("json", produce_DatabaseJson);
        init_ParamCfg(DEPLOY_DIR "/config/common/default.json", false, 0);
        singleton_EnumStore(DEPLOY_DIR "/config/common/enum.json", false, 0);
        for (const int id : {2, 29}) {
            const ModelFunction model = singleton_ModelRegistry().find(id);
            singleton_ModelRegistry().set(id, [model](const ModelCall& call) {
                const auto start = SteadyClock::now();
                model(call);
                g_modelNs +=
                    std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start).count();
            });
        }
        return true;
    }();
    (void)done;
}

std::shared_ptr<ImageBase> frameWithPerson(float x) {
    auto image = std::make_shared<ImageBase>(1920, 1080);
    AnnotationRecord truth;
    AnnotatedObject o;
    o.kind = 1;
    o.identity = 1;
    o.box = {x, 0.2f, x + 0.1f, 0.9f};
    truth.objects.push_back(o);
    image->set_annotations(truth);
    return image;
}

template <typename Step>
void measure(benchmark::State& state, Step step) {
    step();  // makes the inner record and the work buffer
    int64_t totalNs = 0;
    g_modelNs = 0;
    for (auto _ : state) {
        const auto start = SteadyClock::now();
        step();
        totalNs += std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start).count();
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["model_us"] = g_modelNs.load() / runs / 1e3;
    state.counters["service_us"] = (totalNs - g_modelNs.load()) / runs / 1e3;
}

void BM_TrackerStep(benchmark::State& state) {
    useBundledConfiguration();
    ModuleTrackerV0 module;
    const auto before = frameWithPerson(0.40f), after = frameWithPerson(0.42f);
    const BoundBox<float> box(0.40f, 0.2f, 0.5f, 0.9f);
    measure(state, [&] { benchmark::DoNotOptimize(module.cst_human_tracking(before, after, box)); });
}
BENCHMARK(BM_TrackerStep);

void BM_CompositionCrop(benchmark::State& state) {
    useBundledConfiguration();
    ModuleComposition module;
    const auto large = frameWithPerson(0.40f);
    const auto small = std::make_shared<ImageBase>(512, 288);
    const BoundBox<float> window(0.2f, 0.1f, 0.8f, 0.9f);
    measure(state, [&] { benchmark::DoNotOptimize(module.network->run_once(large, small, window)); });
}
BENCHMARK(BM_CompositionCrop);

}  // namespace
