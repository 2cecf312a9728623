// One control step as a task runs it per frame, without the control log: the
// gain-and-filter stage on a CtrlOutput, then the gimbal speed step. The
// gimbal and camera are the simulated ones on the packet link, so the step
// that moves the gimbal includes building and sending its speed command;
// the step below the minimum speed sends nothing. Aim: under 5 us a step.
// BM_SpeedCommandOnly is the cost of that command alone (the transceiver's).
#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "Device/Camera.h"
#include "Device/Gimbal.h"
#include "Proto/TransceiverLocal.h"
#include "Settings/AiOptions.h"
#include "TaskFunc/ControllerFunc.h"
#include "TaskFunc/GimbalController.h"
#include "kelo_core/Helper.h"
#include "kelo_util/Database.h"
#include "kelo_util/Logging.h"
#include "kelo_util/ParamCfg.h"
#include "kelo_util/ParamStore.h"
#include "main/Wiring.h"
#include "sim/CameraModule.h"
#include "sim/GimbalModule.h"
#include "sim/PacketLink.h"
#include "support/TempDir.h"

namespace {

constexpr int kUserdataRootSlot = 1;

// The process's devices on a simulated link, and a controller on the
// deployed-like tunables below. Made once, kept to the end.
struct Setup {
    TempDir dir;
    std::unique_ptr<devsim::PacketLink> link;
    std::shared_ptr<ControllerArgs> args;
    std::unique_ptr<GimbalController> gimbal;

    Setup() {
        google::SetStderrLogging(google::GLOG_FATAL);
        ::setenv("VORDA_IPC_DIR", dir.path().c_str(), 1);
        register_DatabaseProducer("json", produce_DatabaseJson);
        init_ParamCfg(
            dir.write("config.json", R"({"userSettingPB": {"relativePath": "userSetting.pb.bin"}})"), false,
            0);
        GlobalPathCfg::set(kUserdataRootSlot, dir.path());
        const std::string params = R"({"Com_Dx_KLF_Noise": 2, "Com_Dy_KLF_Noise": 2, "Com_Scale_KLF_Noise": 5,
            "Com_DxThyGap_Min": 0.03, "Com_DxThyGap_Max": 0.08, "Com_DyThyGap_Min": 0.04, "Com_DyThyGap_Max": 0.1,
            "Com_Gain_Dx": 60, "Com_Gain_Dy": 40, "Com_DxDy_KLF_Noise": 1, "Motion_speed_level": 2,
            "Gimbal_min_speed": 0.5, "Send_GimbalPacket_When_Stable": 0,
            "GainAdapter_Trace_Samples_X": 10, "GainAdapter_Trace_Samples_Y": 10, "GainAdapter_Trace_Noise_X": 2,
            "GainAdapter_Trace_Noise_Y": 2, "GainAdapter_Gain_X": 2, "GainAdapter_Gain_Y": 2,
            "GainAdapter_Offset_ThX": 0.1, "GainAdapter_Offset_ThY": 0.1, "GainAdapter_Offset_Gain_CoeffX": 4,
            "GainAdapter_Offset_Gain_CoeffY": 4, "General_Tsm_Gain": [0.6, 0.8, 1.0, 1.2, 1.5],
            "Scale_Gain_Factor": 2, "Scale_Gain_Min": 0.5, "Scale_Gain_Max": 1.5})";
        singleton_ParamStore(dir.write("land.json", params), false, 0, true);
        singleton_ParamStore(dir.write("port.json", params), false, 0, false);
        link = std::make_unique<devsim::PacketLink>();
        link->addModule(std::make_shared<devsim::CameraModule>());
        link->addModule(std::make_shared<devsim::GimbalModule>());
        link->start();
        TransceiverLocal::Instance()->setOnCB();
        // The devices reach their handlers and presets through what start-up installs.
        wire_layers();
        Camera::Instance();
        Gimbal::Instance();
        // Speed mode 1: the pan gain of the second speed level.
        auto option = AiOptions::Instance().controller_option->get();
        option.speed_mode = 1;
        AiOptions::Instance().controller_option->set(option, false, false);
        args = get_ControllerArgs(true);
        const auto gains = singleton_GimbalControllerGainArgs(true);
        const auto a = args;
        gimbal = std::make_unique<GimbalController>(
            GimbalController::Sources{[a] { return a; }, [gains] { return gains; }, [] { return false; }});
        gimbal->restart_soft_start(0);
    }
};

Setup& setup() {
    static Setup* const s = new Setup();  // kept: the devices' threads outlive the benchmarks
    return *s;
}

void controlStep(benchmark::State& state, float ex, float ey) {
    Setup& s = setup();
    ControllerGainAndFilter stage(true, s.args);
    int i = 0;
    for (auto _ : state) {
        CtrlOutput o;
        o.ex = ex + 0.01f * static_cast<float>(i & 7);
        o.ey = ey;
        o.scale = 0.5f;
        o.valid = o.scale_valid = 1;
        stage.run(o);
        s.gimbal->run(o, 0);
        ++i;
    }
    // The last pan speed sent (0 when the step held still).
    LogServer::Sample pan;
    singleton_LogServer()->latest(GimbalController::kPanSpeedSeries, pan);
    state.counters["pan_dps"] = pan.value;
}

void BM_ControlStepMoving(benchmark::State& state) {
    controlStep(state, 0.3f, 0.1f);
}
BENCHMARK(BM_ControlStepMoving);

void BM_ControlStepBelowMinimum(benchmark::State& state) {
    controlStep(state, 0.0f, 0.0f);
}
BENCHMARK(BM_ControlStepBelowMinimum);

// The floor of a moving step: the speed command alone.
void BM_SpeedCommandOnly(benchmark::State& state) {
    setup();
    for (auto _ : state) Gimbal::Instance()->setSpeedTime(200, 1.5f, 5.0f, 250, 250, 250);
}
BENCHMARK(BM_SpeedCommandOnly);

}  // namespace
