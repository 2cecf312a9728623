#pragma once

#include <glog/logging.h>
#include <stdlib.h>

#include <pthread.h>
#include <time.h>

#include <future>
#include <memory>
#include <string>

#include "Device/AIStatus.h"
#include "Device/Camera.h"
#include "Device/Gimbal.h"
#include "Proto/TransceiverLocal.h"
#include "Proto/rpcHandlerCenter.h"
#include "kelo_core/Helper.h"
#include "kelo_util/Database.h"
#include "kelo_util/ParamCfg.h"
#include "main/Wiring.h"
#include "sim/CameraModule.h"
#include "sim/GimbalModule.h"
#include "sim/PacketLink.h"
#include "sim/Requester.h"
#include "support/TempDir.h"

// The process's devices and AI status on a simulated link, for the command
// benchmarks: the service's log goes to files, as on the device, and once
// the camera's status is known its polls go unanswered and the gimbal stops
// pushing, so that only a benchmark's own packets reach the dispatch thread.
struct CommandLink {
    static constexpr int kUserdataRootSlot = 1;
    static constexpr int kAnswerMs = 5000;

    TempDir dir;
    std::unique_ptr<devsim::PacketLink> link;
    std::shared_ptr<devsim::CameraModule> camera = std::make_shared<devsim::CameraModule>();
    std::shared_ptr<devsim::GimbalModule> gimbal = std::make_shared<devsim::GimbalModule>();
    std::unique_ptr<devsim::Requester> requester;

    // `extraConfig`: further members of the configuration's top-level object
    // (",\"key\": value..."), for a benchmark that needs more of it.
    explicit CommandLink(const char* logName, const std::string& extraConfig = "") {
        FLAGS_log_dir = dir.path();
        FLAGS_logtostderr = false;
        google::InitGoogleLogging(logName);
        google::SetStderrLogging(google::GLOG_FATAL);
        ::setenv("VORDA_IPC_DIR", dir.path().c_str(), 1);
        register_DatabaseProducer("json", produce_DatabaseJson);
        init_ParamCfg(dir.write("config.json", R"({"userSettingPB": {"relativePath": "userSetting.pb.bin"},
            "AIPrivateServer": {"port": 0, "host": "127.0.0.1"})" +
                                                   extraConfig + "}"),
                      false, 0);
        GlobalPathCfg::set(kUserdataRootSlot, dir.path());
        link = std::make_unique<devsim::PacketLink>();
        link->addModule(camera);
        link->addModule(gimbal);
        link->start();
        TransceiverLocal::Instance()->setOnCB();
        wire_layers();
        Camera::Instance();
        Gimbal::Instance();
        AIStatus::Instance();
        requester = std::make_unique<devsim::Requester>(*link);
        requester->request(camera->statusPush(), kAnswerMs);
        for (const int id : {449, 462, 464}) camera->setAnswering(id, false);
        gimbal->setPushing(false);
        dispatchClock = dispatchThreadClock();
    }

    // CPU seconds the dispatch thread has used so far.
    double dispatchCpuSeconds() const {
        timespec ts{};
        clock_gettime(dispatchClock, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }

private:
    clockid_t dispatchClock{};

    static clockid_t dispatchThreadClock() {
        std::promise<clockid_t> clock;
        rpcHandlerCenter::Instance().poller()->async([&clock] {
            clockid_t id{};
            pthread_getcpuclockid(pthread_self(), &id);
            clock.set_value(id);
        });
        return clock.get_future().get();
    }
};
