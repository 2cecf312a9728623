// One pass of the controller task per frame, as the tracker pipeline runs it:
// the target read from the store, the error (composition network for a
// person, box error for a cat), the filters, the monitor, the gimbal speed
// command on the simulated link and, for the person, the zoom decision. The
// composition network's own time is in BM_PersonPass (it runs on the host
// here); BM_CatPass has no network. Bundled configuration and tunables,
// except that the target monitor's rules are off: a target judged lost
// would turn every later pass into the short one of a lost target.
#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <stdlib.h>

#include <fstream>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "DetectorEnv.h"
#include "Device/AIStatus.h"
#include "Device/Camera.h"
#include "Device/Gimbal.h"
#include "Mix/commif.h"
#include "Proto/TransceiverLocal.h"
#include "Tasks/TaskBase.h"
#include "Tasks/TaskController.h"
#include "UserInfo/TargetGroup.h"
#include "UserInfo/TargetMonitor.h"
#include "kelo_core/Helper.h"
#include "kelo_util/FrameResources.h"
#include "kelo_util/NetworkStore.h"
#include "kelo_util/ParamCfg.h"
#include "kelo_util/ParamStore.h"
#include "main/Wiring.h"
#include "sim/CameraModule.h"
#include "sim/GimbalModule.h"
#include "sim/PacketLink.h"
#include "support/TempDir.h"

namespace {

constexpr int kUserdataRootSlot = 1;

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

struct Setup {
    TempDir dir;
    std::unique_ptr<devsim::PacketLink> link;

    Setup() {
        google::SetStderrLogging(google::GLOG_FATAL);
        ::setenv("VORDA_IPC_DIR", dir.path().c_str(), 1);
        const std::string root = use_deploy_config();
        nlohmann::json cfg = nlohmann::json::parse(readFile(root + "/config/common/default.json"));
        cfg["AIPrivateServer"]["port"] = 0;
        cfg["HttpServer"]["port"] = 0;
        init_ParamCfg(dir.write("config.json", cfg.dump()), false, 0);
        GlobalPathCfg::set(kUserdataRootSlot, dir.path());
        singleton_ParamStore(root + "/config/common/param_landscape.json", false, 0, true);
        singleton_ParamStore(root + "/config/common/param_portrait.json", false, 0, false);
        link = std::make_unique<devsim::PacketLink>();
        link->addModule(std::make_shared<devsim::CameraModule>());
        link->addModule(std::make_shared<devsim::GimbalModule>());
        link->start();
        TransceiverLocal::Instance()->setOnCB();
        // The devices reach their handlers and presets through what start-up installs.
        wire_layers();
        Camera::Instance();
        Gimbal::Instance();
        AIStatus::Instance()->set_enable(true);
        for (const bool landscape : {true, false}) {
            const auto monitor = singleton_TargetMonitor(landscape);
            for (TargetChecker* rule : std::initializer_list<TargetChecker*>{
                     monitor->scoreResponse.get(), monitor->targetSize.get(), monitor->aspectRatio.get(),
                     monitor->covDetectBoxes.get(), monitor->posDrift.get(), monitor->regionLimit.get()})
                rule->enabled.store(false);
        }
    }
};

Setup& setup() {
    static Setup* const s = new Setup();  // kept: the devices' threads outlive the benchmarks
    return *s;
}

TaskDependency frame(uint64_t kind, const BoundBox<float>& box) {
    static int64_t fid = 0;
    ++fid;
    CombFidMapResBaseRW entry;
    entry.fid = fid;
    entry.mapIn = singleton_FrameResourceStore()->prepare(fid, 2 | 4, 1, 1);
    convert<ResourceImage>(entry.mapIn.at(2), "bench")
        ->set_image(annotated_image(960, 540, {subject(kind, box)}));
    convert<ResourceImage>(entry.mapIn.at(4), "bench")
        ->set_image(annotated_image(512, 288, {subject(kind, box)}));
    TaskDependency depend;
    depend.frameFlag = 1;
    depend.roi = BoundBox<float>(0, 0, 1, 1);
    depend.id8resVec.push_back(entry);
    return depend;
}

void pass(benchmark::State& state, uint64_t kind, CstTracklerType type) {
    setup();
    const BoundBox<float> box(0.40f, 0.20f, 0.55f, 0.80f);
    singleton_TargetGroup()->store_roi(box, true, POINT, type, "");
    const auto task = singleton_TaskController();
    task->reset();
    const TaskDependency depend = frame(kind, box);
    for (auto _ : state) task->run_once(depend);
}

void BM_PersonPass(benchmark::State& state) {
    pass(state, 1, HUMAN);
}
BENCHMARK(BM_PersonPass);

void BM_CatPass(benchmark::State& state) {
    pass(state, 2, CAT);
}
BENCHMARK(BM_CatPass);

}  // namespace
