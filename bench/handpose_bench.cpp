// One update of the gesture engine with four hands beside two faces, as the
// hand-pose task runs it once per frame: areas, gating, votes over full
// windows, pairing, the state machines and the 455 report sent to the
// simulated camera process. BM_HandposeUpdate leaves the models' time out
// (the classifier answers at once; aim: under 50 us); BM_HandposeUpdateWithModels
// runs the bundled hand-pose network on each hand for comparison.
#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "Modules/ModuleHandpose.h"
#include "Proto/TransceiverLocal.h"
#include "Settings/AiOptions.h"
#include "TaskFunc/TargetTraceManager.h"
#include "Tasks/HandposeActionManager.h"
#include "kelo_core/Annotation.h"
#include "kelo_core/Helper.h"
#include "kelo_util/Database.h"
#include "kelo_util/EnumStore.h"
#include "kelo_util/ParamCfg.h"
#include "main/Wiring.h"
#include "sim/CameraModule.h"
#include "sim/PacketLink.h"
#include "support/TempDir.h"

namespace {

constexpr int kUserdataRootSlot = 1;
constexpr int kGesture = 4;

struct Setup {
    TempDir dir;
    std::unique_ptr<devsim::PacketLink> link;

    Setup() {
        // The presets and work modes reach the devices and tasks through what
        // start-up installs.
        wire_layers();
        google::SetStderrLogging(google::GLOG_FATAL);
        ::setenv("VORDA_IPC_DIR", dir.path().c_str(), 1);
        register_DatabaseProducer("json", produce_DatabaseJson);
        GlobalPathCfg::set(0, DEPLOY_DIR);
        init_ParamCfg(
            dir.write("config.json", R"({"userSettingPB": {"relativePath": "userSetting.pb.bin"},)"
                                     R"( "NetworkDetail": {"relativePath": "config/common/networks.json"}})"),
            false, 0);
        singleton_EnumStore(DEPLOY_DIR "/config/common/enum.json", false, 0);
        GlobalPathCfg::set(kUserdataRootSlot, dir.path());
        link = std::make_unique<devsim::PacketLink>();
        link->addModule(std::make_shared<devsim::CameraModule>());
        link->start();
        TransceiverLocal::Instance()->setOnCB();
        // Votes run over full windows every frame; nothing is ever detected,
        // so no action and no mode switch blurs the figure.
        AiHandposeOptionData d;
        d.enable = true;
        d.enable_zoom = true;
        d.enable_dynamic_zoom = true;
        d.action_map = {{kGesture, 2}};
        AiOptions::Instance().handpose_option->set(d, false, false);
    }
};

Setup& setup() {
    static Setup* s = new Setup();  // kept to the end: the link's threads outlive the benchmarks
    return *s;
}

std::shared_ptr<const HandposeTraceParam> params() {
    auto p = std::make_shared<HandposeTraceParam>();
    p->Capacity = 30;
    p->Dy_LrLimitFactor = 5;
    p->Dy_UpLimitFactor = 2;
    p->Dy_DownLimitFactor = 4;
    p->Dy_AnalyzeSamples = 12;
    p->Dy_MinSamplesForDetected = 1000;
    p->Dy_MinSamplesForExited = 0;
    p->St_LrLimitFactor = 3;
    p->St_UpLimitFactor = 1.5f;
    p->St_DownLimitFactor = 2;
    p->St_AnalyzeSamples = 10;
    p->St_MinSamplesForDetected = 1000;
    p->St_MinSamplesForExited = 0;
    p->LedNumbers = 4;
    return p;
}

struct Scene {
    std::vector<std::shared_ptr<TargetTrace>> hands, faces;
    std::shared_ptr<ImageBase> image;

    Scene() {
        auto args = std::make_shared<TargetTraceArgs>();
        args->Target_TraceCapacity = 50;
        AnnotationRecord truth;
        uint32_t hand = 0;
        for (int person = 0; person < 2; ++person) {
            const float x = 0.2f + 0.4f * static_cast<float>(person);
            const BoundBox<float> face(x, 0.2f, x + 0.08f, 0.32f);
            faces.push_back(
                std::make_shared<TargetTrace>(0x400, person + 1, 1, std::weak_ptr<ImageBase>(), face, args));
            AnnotatedObject o;
            o.kind = 1;
            o.box = {x - 0.07f, 0.15f, x + 0.15f, 0.95f};
            for (const float dx : {-0.08f, 0.11f}) {
                const BoundBox<float> box(x + dx, 0.24f, x + dx + 0.05f, 0.3f);
                hands.push_back(
                    std::make_shared<TargetTrace>(0x1000, ++hand, 1, std::weak_ptr<ImageBase>(), box, args));
                o.hands.push_back({box, kGesture});
            }
            truth.objects.push_back(o);
        }
        image = std::make_shared<ImageBase>(1280, 720);
        image->set_annotations(truth);
    }
};

void run(benchmark::State& state, const HandposeActionManager::Classifier& classify, bool models) {
    setup();
    Scene scene;
    auto engine = HandposeActionManager::create({params, [](const std::string&, int) {}});
    const auto module = models ? produce_handpose_module() : nullptr;
    const auto step = [&] {
        if (models) {
            engine->update(scene.image, module, scene.hands, scene.faces);
        } else {
            engine->update(scene.image, classify, scene.hands, scene.faces);
        }
    };
    for (int i = 0; i < 40; ++i) step();  // full windows
    if (engine->traces.size() != 4) state.SkipWithError("the hands got no traces");
    for (auto _ : state) step();
}

void BM_HandposeUpdate(benchmark::State& state) {
    run(
        state, [](const std::shared_ptr<ImageBase>&, const BoundBox<float>&) { return kGesture; }, false);
}
BENCHMARK(BM_HandposeUpdate);

void BM_HandposeUpdateWithModels(benchmark::State& state) {
    run(state, nullptr, true);
}
BENCHMARK(BM_HandposeUpdateWithModels);

}  // namespace
