// The settings viewer between two runs of the real vordad beside the
// simulated camera and gimbal: the service stores a changed setting, the
// viewer turns the file into its JSON twin, and the restarted service reads
// the twin.
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>

#include "Settings/USetings.pb.h"
#include "main/VordadFixture.h"
#include "sim/CameraModule.h"
#include "sim/GimbalModule.h"
#include "sim/PacketLink.h"
#include "support/Eventually.h"
#include "tools/UsetviewRun.h"

namespace {

namespace fs = std::filesystem;

// The gimbal's base status for a vertical mount (20 to 29).
constexpr uint8_t kVerticalMount = 20;

// True when `path` holds settings whose orientation in use is portrait.
bool storesPortrait(const std::string& path) {
    USettings::AiAllSettings all;
    return all.ParseFromString(filebuffer::read(path)) && all.has_landscape() && !all.landscape().value();
}

class UsetviewBesideVordad : public VordadTest {
protected:
    void stop(std::unique_ptr<ChildProcess>& proc) {
        proc->kill(SIGTERM);
        int status = 0;
        ASSERT_TRUE(proc->wait(kStartMs, status)) << proc->output();
    }
};

TEST_F(UsetviewBesideVordad, RestartedServiceReadsTheTwinOfTheChangedSettings) {
    devsim::PacketLink router(dir.path() + "/9999.sock", dir.path() + "/8888.sock");
    auto camera = std::make_shared<devsim::CameraModule>();
    auto gimbal = std::make_shared<devsim::GimbalModule>();
    // The gimbal reports a vertical mount in its status pushes: once the
    // camera is ready the service turns to portrait and stores it.
    gimbal->setBaseStatus(kVerticalMount);
    router.addModule(camera);
    router.addModule(gimbal);
    router.start();

    // The user-data root is the viewer's settings directory, and the bundled
    // configuration names the viewer's file in it.
    const std::string appRoot = dir.path() + "/approot";
    const std::string binary = usetviewBinaryPath(appRoot);
    const std::string twin = binary + ".json";
    const std::string userdata = fs::path(binary).parent_path().string();
    fs::create_directories(userdata);
    const std::string binaryRoot = makeBinaryRoot();
    const std::vector<std::string> flags = {"--userdataRootPath=" + userdata};

    auto first = start(binaryRoot, flags);
    ASSERT_TRUE(first->waitForOutput("usetting file not found: " + binary, kStartMs)) << first->output();
    ASSERT_TRUE(eventually([&] { return storesPortrait(binary); }, kStartMs)) << first->output();
    stop(first);

    const UsetviewResult view = runUsetview(appRoot, dir.path());
    ASSERT_EQ(view.exitCode, 0) << view.output;
    EXPECT_FALSE(fs::exists(binary));
    USettings::AiAllSettings converted;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(filebuffer::read(twin), &converted).ok());
    EXPECT_FALSE(converted.landscape().value());

    auto second = start(binaryRoot, flags);
    ASSERT_TRUE(second->waitForOutput("Load USettings Successfully.", kStartMs)) << second->output();
    // The service starts in its boot orientation: it finds the portrait the
    // twin holds, says so, and repairs it before the gimbal turns it again.
    expectInOrder(second->output(),
                  {"Load Uset config from " + twin,
                   "all_settings.landscape().value() != all_settings.landscape_boot().value() failed.",
                   "USettingsPB init successfully."});
    EXPECT_EQ(second->output().find("Load from config file failed."), std::string::npos) << second->output();
    EXPECT_FALSE(fs::exists(twin + ".bad"));
    // Beside the same gimbal the restarted service ends where the first one
    // left off: the whole stored message is the twin's.
    ASSERT_TRUE(eventually([&] { return storesPortrait(binary); }, kStartMs)) << second->output();
    USettings::AiAllSettings restored;
    ASSERT_TRUE(restored.ParseFromString(filebuffer::read(binary)));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(restored, converted))
        << restored.DebugString() << "\n---\n"
        << converted.DebugString();
    stop(second);
    router.stop();
}

}  // namespace
