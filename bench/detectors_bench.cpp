// One run of the class detector and of the part detector on a 512 x 288
// frame with ten annotated people, through the bundled configuration and
// network details. The model functions stand in for the accelerator; their
// time is measured apart, so that "service_us" is the runner's own share
// (binding the frame, decoding the outputs, projecting the boxes). Aim:
// under 100 us per run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "Modules/Module.h"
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
        // Each model run is timed so that it can be taken out of the runner's time.
        for (const int id : {0, 1}) {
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

// Ten people side by side, each with a face, a head and a hand.
std::shared_ptr<ImageBase> crowdFrame() {
    auto image = std::make_shared<ImageBase>(512, 288);
    AnnotationRecord truth;
    for (int i = 0; i < 10; ++i) {
        const float x = 0.02f + i * 0.098f;
        AnnotatedObject o;
        o.kind = 1;
        o.identity = i;
        o.box = {x, 0.2f, x + 0.08f, 0.95f};
        o.hasHead = true;
        o.head = {x + 0.02f, 0.2f, x + 0.06f, 0.32f};
        o.hasFace = true;
        o.face = {x + 0.025f, 0.22f, x + 0.055f, 0.3f};
        o.hands.push_back({{x, 0.55f, x + 0.02f, 0.6f}, 0});
        truth.objects.push_back(o);
    }
    image->set_annotations(truth);
    return image;
}

template <typename Runner>
void runDetector(benchmark::State& state, const std::shared_ptr<Runner>& runner) {
    const auto frame = crowdFrame();
    const BoundBox<float> whole(0, 0, 1, 1);
    runner->run_once(frame, whole);  // builds the decoder and the inner record
    int64_t totalNs = 0;
    g_modelNs = 0;
    size_t boxes = 0;
    for (auto _ : state) {
        const auto start = SteadyClock::now();
        const DetectorResult result = runner->run_once(frame, whole);
        totalNs += std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start).count();
        boxes = 0;
        for (const auto& entry : result) boxes += entry.second.size();
        benchmark::DoNotOptimize(boxes);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["model_us"] = g_modelNs.load() / runs / 1e3;
    state.counters["service_us"] = (totalNs - g_modelNs.load()) / runs / 1e3;
    state.counters["boxes"] = static_cast<double>(boxes);
}

void BM_ClassDetectorRunOnce(benchmark::State& state) {
    useBundledConfiguration();
    runDetector(state, produce_class_detector_module()->network);
}
BENCHMARK(BM_ClassDetectorRunOnce);

void BM_PartDetectorRunOnce(benchmark::State& state) {
    useBundledConfiguration();
    runDetector(state, produce_part_detector_module()->network);
}
BENCHMARK(BM_PartDetectorRunOnce);

}  // namespace
