// The whiteboard decoder (SBDParam::process) on outputs with 5 boards and
// with 2,000 cells above the threshold in one class (aims: 100 us and 5 ms),
// and the laser-spot module's spot search on a 1920 x 1080 frame, its own
// time without the model functions, which stand in for the accelerator
// (aim: 1 ms), through the bundled configuration and network details.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>

#include "Modules/ModuleLSD.h"
#include "Networks/SBDFunc.h"
#include "kelo_core/Helper.h"
#include "kelo_model/ModelFunctions.h"
#include "kelo_util/Database.h"
#include "kelo_util/EnumStore.h"
#include "kelo_util/ParamCfg.h"
#include "kelo_util/ParamStore.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

std::atomic<int64_t> g_modelNs{0};

void useBundledConfiguration() {
    static const bool done = [] {
        GlobalPathCfg::set(0, DEPLOY_DIR);
        register_DatabaseProducer("json", produce_DatabaseJson);
        init_ParamCfg(DEPLOY_DIR "/config/common/default.json", false, 0);
        singleton_EnumStore(DEPLOY_DIR "/config/common/enum.json", false, 0);
        singleton_ParamStore(DEPLOY_DIR "/config/common/param_landscape.json", false, 0, true);
        const ModelFunction model = singleton_ModelRegistry().find(32);
        singleton_ModelRegistry().set(32, [model](const ModelCall& call) {
            const auto start = SteadyClock::now();
            model(call);
            g_modelNs +=
                std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start).count();
        });
        return true;
    }();
    (void)done;
}

// An int16 output blob over its own memory, every raw value 0.
struct RawBlob {
    std::shared_ptr<BlobSSCInt16> blob;
    int16_t* data = nullptr;

    RawBlob(const std::vector<int>& shape, float scale) {
        KELO_MODEL_BLOB_INFO_S info;
        info.name = "bench_blob";
        info.enBlobType = KELO_BLOB_INT16;
        info.u32ShapeVec.assign(shape.begin(), shape.end());
        info.u32CellStride = uint32_t(shape.back()) * 2;  // bytes, packed
        info.fScale = scale;
        info.u32BufSize = info.cells() * info.u32CellStride;
        auto memory = std::make_shared<MmzMemory>(info.u32BufSize);
        data = reinterpret_cast<int16_t*>(memory->data());
        blob = std::make_shared<BlobSSCInt16>(info, 0, info.name, memory);
    }
    // Offsets of a board of `half` pixels each way around the cell's anchor.
    void setBoard(int cell, float half) {
        const int c = blob->info().u32CellStride / 2;
        const float corners[8] = {-half, -half, half, -half, half, half, -half, half};
        for (int j = 0; j < 8; ++j) data[cell * c + j] = int16_t(corners[j] / blob->info().fScale);
    }
};

struct Outputs {
    std::vector<RawBlob> cls, loc;
    DecoderFeats feats;
};

// The landscape whiteboard outputs with the cells `hot(layer, cell)` above
// the class-0 threshold.
template <typename Hot>
Outputs outputs(const SBDParam& param, Hot hot) {
    Outputs o;
    for (size_t i = 0; i < param.layers.size(); ++i) {
        const SBDLayerParam& layer = param.layers[i];
        o.cls.emplace_back(layer.cls_shape_required, 1.0f / 32768);
        o.loc.emplace_back(layer.loc_shape_required, 0.0625f);
        for (int cell = 0; cell < layer.fmapHeight * layer.fmapWidth; ++cell) {
            if (!hot(i, cell)) continue;
            o.cls.back().data[cell * layer.numClasses] = 29000;
            o.loc.back().setBoard(cell, 2.0f * layer.stride);
        }
        o.feats[param.layerKeys[i].first] = o.cls.back().blob;
        o.feats[param.layerKeys[i].second] = o.loc.back().blob;
    }
    return o;
}

void runProcess(benchmark::State& state, Outputs& o, const SBDParam& param) {
    size_t boards = 0;
    for (auto _ : state) {
        const auto result = param.process(o.feats);
        boards = result.at(0).size();
        benchmark::DoNotOptimize(boards);
    }
    state.counters["boards"] = double(boards);
}

void BM_SBDProcessFiveBoards(benchmark::State& state) {
    useBundledConfiguration();
    const SBDParam param(true, 512, 288);
    // One board on a cell of each layer, and a second on the coarsest.
    Outputs o =
        outputs(param, [](size_t layer, int cell) { return cell == 37 || (layer == 3 && cell == 5); });
    runProcess(state, o, param);
}
BENCHMARK(BM_SBDProcessFiveBoards);

void BM_SBDProcess2000Cells(benchmark::State& state) {
    useBundledConfiguration();
    const SBDParam param(true, 512, 288);
    Outputs o = outputs(param, [](size_t layer, int cell) { return layer == 0 && cell < 2000; });
    runProcess(state, o, param);
}
BENCHMARK(BM_SBDProcess2000Cells)->Unit(benchmark::kMicrosecond);

void BM_LSDModuleRunOnce(benchmark::State& state) {
    useBundledConfiguration();
    const auto module = produce_module_lsd();
    auto frame = std::make_shared<ImageBase>(1920, 1080);
    AnnotationRecord truth;
    truth.hasLaserSpot = true;
    truth.laserSpot = {0.3f, 0.6f};
    frame->set_annotations(truth);
    module->run_once(frame);  // makes the inner records and the work buffers
    int64_t totalNs = 0;
    g_modelNs = 0;
    size_t spots = 0;
    for (auto _ : state) {
        const auto start = SteadyClock::now();
        spots = module->run_once(frame).size();
        totalNs += std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start).count();
        benchmark::DoNotOptimize(spots);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["model_us"] = g_modelNs.load() / runs / 1e3;
    state.counters["service_us"] = (totalNs - g_modelNs.load()) / runs / 1e3;
    state.counters["spots"] = double(spots);
}
BENCHMARK(BM_LSDModuleRunOnce)->Unit(benchmark::kMicrosecond);

// The share of the spot search that the stand-in scaler takes: the four
// quadrant fills alone (on the device a hardware engine does them).
void BM_LSDQuadrantFills(benchmark::State& state) {
    const ImageBase frame(1920, 1080);
    ImageBase input(512, 288);
    const MmzBlob work({1, 1620, 1920}, 16);
    const BoundBox<float> quadrants[] = {
        {0, 0, 0.5f, 0.5f}, {0.5f, 0, 1, 0.5f}, {0, 0.5f, 0.5f, 1}, {0.5f, 0.5f, 1, 1}};
    for (auto _ : state) {
        for (const auto& q : quadrants) input.crop_resize(frame, q, &work, Rgb{117, 117, 117}, 0, 0);
        benchmark::DoNotOptimize(input.luma());
    }
}
BENCHMARK(BM_LSDQuadrantFills)->Unit(benchmark::kMicrosecond);

}  // namespace
