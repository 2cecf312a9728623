#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "Settings/USetings.pb.h"
#include "kelo_core/Helper.h"
#include "main/VordadFixture.h"
#include "sim/CameraModule.h"
#include "sim/GimbalModule.h"
#include "sim/PacketLink.h"
#include "sim/Requester.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"

// The settings file at `path`, when it is there and parses.
inline std::optional<USettings::AiAllSettings> settingsIn(const std::string& path) {
    const std::string stored = filebuffer::read(path);
    USettings::AiAllSettings all;
    if (stored.empty() || !all.ParseFromString(stored)) return std::nullopt;
    return all;
}

// The real vordad beside the simulated camera and gimbal on a link in this
// process; the test speaks for the camera or the app through a Requester.
// The modules may be set up before startService().
class ServiceOnLinkTest : public VordadTest {
protected:
    static constexpr int kAnswerMs = 3000;

    void startService() {
        router.addModule(camera);
        router.addModule(gimbal);
        router.start();
        service = start(makeBinaryRoot());
        ASSERT_TRUE(service->waitForOutput("VORDA Init Successfully.", kStartMs)) << service->output();
        ASSERT_TRUE(eventually([&] { return settingsIn(settingsPath()).has_value(); }, kStartMs));
    }

    void TearDown() override {
        if (service) {
            EXPECT_EQ(router.decodeFailures(), 0);
        }
        service.reset();
        router.stop();
    }

    std::string settingsPath() const { return dir.path() + "/user/userSetting.pb.bin"; }

    devsim::Answer ask(const devsim::Request& r) {
        const auto a = requester.request(r, testsupport::scaledMs(kAnswerMs));
        EXPECT_TRUE(a.has_value()) << "no answer to " << r.cmdid << "\n" << service->output();
        return a.value_or(devsim::Answer{});
    }

    // A request of the AI command set from the app.
    static devsim::Request fromApp(int cmdid, std::string payload = "") {
        devsim::Request r;
        r.cmdid = cmdid;
        r.payload = std::move(payload);
        return r;
    }

    devsim::PacketLink router{dir.path() + "/9999.sock", dir.path() + "/8888.sock"};
    std::shared_ptr<devsim::CameraModule> camera = std::make_shared<devsim::CameraModule>();
    std::shared_ptr<devsim::GimbalModule> gimbal = std::make_shared<devsim::GimbalModule>();
    devsim::Requester requester{router};
    std::unique_ptr<ChildProcess> service;
};
