// The camera-private commands end to end: the real vordad beside the device
// simulator, whose camera sends its own requests, answers the service's
// queries (or fails a command) and turns portrait, and whose app is refused.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ServiceOnLink.h"
#include "Settings/USetings.pb.h"
#include "kelo_core/Helper.h"
#include "kelo_core/LittleEndian.h"
#include "sim/CameraModule.h"
#include "sim/GimbalModule.h"
#include "sim/PacketLink.h"
#include "sim/Requester.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"

namespace {

using devsim::Answer;
using devsim::CameraModule;
using devsim::Request;

constexpr int kSetWorkMode = 10;
constexpr int kGetVersion = 1;
constexpr int kSetZoomRatio = 460;
constexpr int kGetView = 464;

class CameraCommandsTest : public ServiceOnLinkTest {
protected:
    // Every packet sent before has been handled once the version is
    // answered to each device the test speaks for: the service keeps the
    // order of each sending device's packets, not across devices.
    void marker() {
        for (const int device : {devsim::kDevApp, devsim::kDevCamera}) {
            Request version = fromApp(kGetVersion);
            version.sender = device;
            ask(version);
        }
    }

    size_t count(const std::string& text) const {
        const std::string out = service->output();
        size_t n = 0;
        for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
        return n;
    }
};

TEST_F(CameraCommandsTest, CameraRequestsAcknowledgesAndRefusals) {
    // The camera fails every zoom command the service sends it.
    camera->failAcknowledge(kSetZoomRatio, 12);
    ASSERT_NO_FATAL_FAILURE(startService());
    const USettings::AiAllSettings factory = *settingsIn(settingsPath());

    // 451: an unknown key is answered 0 and logged; one byte is code 11.
    const Answer unknown = ask(CameraModule::configAi(2, 1));
    EXPECT_EQ(unknown.descriptor, 0x08);
    EXPECT_TRUE(service->waitForOutput("Unkonwn Key: 2", kAnswerMs)) << service->output();
    Request oneByte = CameraModule::configAi(0, 0);
    oneByte.payload.resize(1);
    const Answer refused = ask(oneByte);
    EXPECT_EQ(refused.descriptor, 0x88);
    const devsim::SimOption* code = refused.packet.findOption(devsim::kOptError);
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->value, std::string("\x0b\x00", 2));

    // 477 in NORMAL is kept, in GROUP refused with code 0; back in NORMAL the
    // kept ratio is what the service restores.
    Request ratio = CameraModule::manualZoomRatio(0);
    ratio.payload = std::string("\x00\x00\x20\x40", 4);
    EXPECT_EQ(ask(ratio).code, 0);
    EXPECT_TRUE(service->waitForOutput("Update Manual Zoom Ratio: 2.5x.", kAnswerMs));
    EXPECT_EQ(ask(fromApp(kSetWorkMode, std::string("\x01\x00\x00", 3))).payload, std::string(1, '\0'));
    const Answer inGroup = ask(CameraModule::manualZoomRatio(3.0f));
    EXPECT_EQ(inGroup.descriptor, 0x08);
    EXPECT_TRUE(service->waitForOutput(
        "cannot update manual ratio due to invalid workmode: main = 1, sub = 0", kAnswerMs));
    camera->clearCommands();
    EXPECT_EQ(ask(fromApp(kSetWorkMode, std::string(3, '\0'))).payload, std::string(1, '\0'));
    ASSERT_TRUE(eventually([&] { return !camera->commands(kSetZoomRatio).empty(); }, kAnswerMs));
    EXPECT_EQ(le::get32(camera->commands(kSetZoomRatio).back().payload, 2), 2500u);
    // ... which the camera failed: the checker logs its code.
    EXPECT_TRUE(service->waitForOutput("packet find error. (error = 12)", kAnswerMs)) << service->output();
    EXPECT_GT(count("found error."), 0u);

    // A request to a checker is not answered.
    Request toChecker;
    toChecker.sender = devsim::kDevCamera;
    toChecker.cmdid = 452;
    const auto sent = requester.send(toChecker);
    ASSERT_TRUE(sent);
    marker();
    EXPECT_FALSE(requester.wait(*sent, 0));
    EXPECT_TRUE(service->waitForOutput("should be ack.", kAnswerMs));

    // The app may not send the camera's commands.
    for (Request r : {CameraModule::factoryReset(), CameraModule::configAi(0, 0), camera->viewPush(),
                      CameraModule::serviceView(false), CameraModule::manualZoomRatio(1.5f)}) {
        SCOPED_TRACE(r.cmdid);
        r.sender = devsim::kDevApp;
        const Answer a = ask(r);
        EXPECT_EQ(a.descriptor, 0x88);
        EXPECT_EQ(a.code, 12);
    }
    EXPECT_EQ(count("Set to portrait successfully."), 0u);
    EXPECT_EQ(count("CAMERA_PRIVATE_RESET_FACTORY"), 0u);

    // 475 turns the service portrait (the file says so); 450 without a
    // payload brings back the factory settings, landscape.
    EXPECT_EQ(ask(CameraModule::serviceView(false)).code, 0);
    EXPECT_FALSE(settingsIn(settingsPath())->landscape().value());
    const Answer reset = ask(CameraModule::factoryReset());
    EXPECT_EQ(reset.descriptor, 0x08);
    const USettings::AiAllSettings after = *settingsIn(settingsPath());
    EXPECT_TRUE(after.landscape().value());
    EXPECT_TRUE(after.landscape_boot().value());
    using google::protobuf::util::MessageDifferencer;
    EXPECT_TRUE(MessageDifferencer::Equals(after.landscape_settings(), factory.landscape_settings()));
    EXPECT_TRUE(MessageDifferencer::Equals(after.portrait_settings(), factory.portrait_settings()));
}

TEST_F(CameraCommandsTest, CameraTurningPortraitTurnsTheServiceOnce) {
    ASSERT_NO_FATAL_FAILURE(startService());
    ASSERT_TRUE(settingsIn(settingsPath())->landscape().value());
    camera->setLandscape(false);
    ASSERT_TRUE(service->waitForOutput("Set to portrait successfully.", kStartMs)) << service->output();
    EXPECT_TRUE(eventually([&] { return !settingsIn(settingsPath())->landscape().value(); }, kAnswerMs));
    // The next view answers are the same: nothing more happens.
    const size_t polled = camera->commands(kGetView).size();
    ASSERT_TRUE(eventually([&] { return camera->commands(kGetView).size() >= polled + 2; }, kStartMs));
    marker();
    EXPECT_EQ(count("Set to portrait successfully."), 1u);
    EXPECT_EQ(count("Set to landscape successfully."), 0u);
}

// `devsim --request` through the simulator that runs beside the service.
TEST_F(CameraCommandsTest, DevsimRequestPrintsTheDecodedAnswer) {
    ASSERT_NO_FATAL_FAILURE(startService());
    int runs = 0;
    const auto run = [&](const std::string& packet) {
        ChildProcess client(DEVSIM_PATH, {"--dir=" + dir.path(), "--timeout=1", "--request=" + packet}, {},
                            dir.path() + "/client-" + std::to_string(runs++) + ".txt");
        int status = 0;
        EXPECT_TRUE(client.wait(kAnswerMs, status));
        return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, client.output());
    };
    const auto [ok, okOutput] = run("SYNC_CON,CAMERA,AI,4,451,0201");
    EXPECT_EQ(ok, 0) << okOutput;
    EXPECT_NE(okOutput.find("answer: SEQ=0x"), std::string::npos) << okOutput;
    EXPECT_NE(okOutput.find(", descriptor=0x08, code=0, reason=\"\", payload=(none)"), std::string::npos)
        << okOutput;
    const auto [refusal, refusalOutput] = run("SYNC_CON,APP,AI,4,477,00002040");
    EXPECT_EQ(refusal, 0) << refusalOutput;
    EXPECT_NE(refusalOutput.find(", descriptor=0x88, code=12, reason=\"\", payload=(none)"),
              std::string::npos)
        << refusalOutput;
    const auto [none, noneOutput] = run("SYNC_CON,CAMERA,AI,4,452");
    EXPECT_EQ(none, 1) << noneOutput;
    EXPECT_NE(noneOutput.find("no answer"), std::string::npos) << noneOutput;
}

}  // namespace
