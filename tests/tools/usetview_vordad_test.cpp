// The settings viewer between two runs of the real vordad beside the
// simulated camera and gimbal: the service stores a changed setting, the
// viewer turns the file into its JSON twin, and the restarted service reads
// the twin.
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "Settings/USetings.pb.h"
#include "kelo_core/SiblingLock.h"
#include "main/VordadFixture.h"
#include "sim/CameraModule.h"
#include "sim/GimbalModule.h"
#include "sim/PacketLink.h"
#include "support/Eventually.h"
#include "support/HttpClient.h"
#include "tools/UsetviewRun.h"

namespace {

namespace fs = std::filesystem;

// The gimbal's base status for a vertical mount (20 to 29).
constexpr uint8_t kVerticalMount = 20;

constexpr const char* kOptionRoute = "/zemrix/vexa5/ai/option";

// Auto framing's horizontal reference point in the settings at `path` (in
// the orientation in use), -1 when the file does not parse.
float storedRefX(const std::string& path) {
    USettings::AiAllSettings all;
    if (!all.ParseFromString(filebuffer::read(path))) return -1;
    const bool landscape = !all.has_landscape() || all.landscape().value();
    const auto& s = landscape ? all.landscape_settings() : all.portrait_settings();
    return s.auto_framing_options().x_ref().value();
}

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

// A FIFO at the settings file's lock path: a plain open of it would wait for
// a writer, and start-up with it. The service starts, answers an option
// change over HTTP and stores it without the lock; the viewer then gives up
// at once and keeps the binary file.
TEST_F(UsetviewBesideVordad, FifoAtTheLockPathStallsNeitherTheServiceNorTheViewer) {
    devsim::PacketLink router(dir.path() + "/9999.sock", dir.path() + "/8888.sock");
    router.addModule(std::make_shared<devsim::CameraModule>());
    router.addModule(std::make_shared<devsim::GimbalModule>());
    router.start();
    const std::string appRoot = dir.path() + "/approot";
    const std::string binary = usetviewBinaryPath(appRoot);
    const std::string lockPath = binary + SiblingLock::kLockSuffix;
    const std::string userdata = fs::path(binary).parent_path().string();
    fs::create_directories(userdata);
    ASSERT_EQ(::mkfifo(lockPath.c_str(), 0600), 0);

    auto service = start(makeBinaryRoot(), {"--userdataRootPath=" + userdata});
    ASSERT_TRUE(service->waitForOutput("VORDA Initialized Successfully.", kStartMs)) << service->output();
    ASSERT_TRUE(service->waitForOutput("HTTP server listening on 127.0.0.1:", kStartMs)) << service->output();
    const std::uint16_t port = loggedHttpPort(service->output());
    ASSERT_NE(port, 0) << service->output();
    const HttpReply set =
        httpRequest(port, "POST", kOptionRoute, R"({"cmd":"AutoFramingSetRefX","x_ref":0.25})");
    EXPECT_EQ(set.status, 200) << service->output();
    const HttpReply options = httpRequest(port, "GET", kOptionRoute);
    ASSERT_EQ(options.status, 200) << service->output();
    EXPECT_EQ(nlohmann::json::parse(options.body).at("auto_framing_option").value("x_ref", 0.0), 0.25);
    EXPECT_TRUE(eventually([&] { return storedRefX(binary) == 0.25f; }, kStartMs));
    EXPECT_NE(service->output().find("settings file written without its lock: cannot lock " + lockPath +
                                     ": not a regular file (FIFO)"),
              std::string::npos)
        << service->output();
    stop(service);

    const auto viewer = startUsetview(appRoot, dir.path());
    int status = 0;
    // A few file operations, stretched by the slow-down factor.
    ASSERT_TRUE(viewer->wait(1000, status)) << "usetview did not end\n" << viewer->output();
    ASSERT_TRUE(WIFEXITED(status)) << viewer->output();
    EXPECT_EQ(WEXITSTATUS(status), 1) << viewer->output();
    EXPECT_NE(viewer->output().find(binary + " is kept: cannot lock " + lockPath), std::string::npos)
        << viewer->output();
    EXPECT_EQ(storedRefX(binary), 0.25f);
    router.stop();
}

}  // namespace
