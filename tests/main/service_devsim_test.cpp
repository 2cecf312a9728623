// The real vordad beside the device simulator: what the simulated camera and
// gimbal, a private TCP client and an operator see of a freshly started
// service.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Server/FrameBytes.h"
#include "Server/TestClient.h"
#include "main/VordadFixture.h"
#include "sim/CameraModule.h"
#include "sim/GimbalModule.h"
#include "sim/PacketLink.h"
#include "support/Eventually.h"

namespace {

constexpr int kAiSet = 4;
constexpr int kGimbalSet = 3;
constexpr int kApp = 11;
constexpr int kCameraStatusQuery = 449;
constexpr int kGimbalStatusReport = 409;
constexpr int kSimplifiedStatus = 5;
constexpr int kAiReady = 256;
constexpr int kPrivatePushSwitch = 16;
// The gimbal commands that move it to a pose.
const std::vector<int> kGimbalMoves = {2, 3, 8, 9, 10, 63};

std::vector<devsim::SimPacket> fromAi(const devsim::PacketLink& router, int cmdset, int cmdid, int receiver) {
    std::vector<devsim::SimPacket> out;
    for (const auto& p : router.received()) {
        if (p.sender == devsim::kDevAi && p.receiver == receiver && p.cmdset == cmdset && p.cmdid == cmdid &&
            p.pktType != devsim::kAck)
            out.push_back(p);
    }
    return out;
}

TEST_F(VordadTest, RunsBesideTheDeviceSimulator) {
    devsim::PacketLink router(dir.path() + "/9999.sock", dir.path() + "/8888.sock");
    auto camera = std::make_shared<devsim::CameraModule>();  // reports ready
    auto gimbal = std::make_shared<devsim::GimbalModule>();
    router.addModule(camera);
    router.addModule(gimbal);
    router.start();

    auto proc = start(makeBinaryRoot());
    ASSERT_TRUE(proc->waitForOutput("VORDA Init Successfully.", kStartMs)) << proc->output();
    auto count = [&](int cmdset, int cmdid, int receiver) {
        return fromAi(router, cmdset, cmdid, receiver).size();
    };

    // The camera is polled and its answer taken in.
    EXPECT_TRUE(
        eventually([&] { return count(kAiSet, kCameraStatusQuery, devsim::kDevCamera) > 0; }, kStartMs));
    EXPECT_TRUE(proc->waitForOutput("[Stream Status]: ", kStartMs)) << proc->output();
    // The gimbal's pushes arrive and go on to the camera.
    EXPECT_TRUE(eventually([&] { return gimbal->pushCount() > 0; }, kStartMs));
    EXPECT_TRUE(
        eventually([&] { return count(kAiSet, kGimbalStatusReport, devsim::kDevCamera) > 0; }, kStartMs));
    // The camera reported ready: the gimbal goes to its init view.
    EXPECT_TRUE(proc->waitForOutput("Move Gimbal to Init Position.", kStartMs)) << proc->output();
    EXPECT_TRUE(eventually(
        [&] {
            for (const int id : kGimbalMoves) {
                if (!gimbal->commands(id).empty()) return true;
            }
            return false;
        },
        kStartMs));

    // The camera is told the AI is ready, and the app gets the simplified
    // status once, the camera every second.
    EXPECT_TRUE(eventually([&] { return count(kAiSet, kAiReady, devsim::kDevCamera) == 1; }, kStartMs));
    EXPECT_TRUE(eventually([&] { return count(kAiSet, kSimplifiedStatus, kApp) == 1; }, kStartMs));
    ASSERT_TRUE(
        eventually([&] { return count(kAiSet, kSimplifiedStatus, devsim::kDevCamera) >= 1; }, kStartMs));
    const auto first = std::chrono::steady_clock::now();
    const size_t before = count(kAiSet, kSimplifiedStatus, devsim::kDevCamera);
    ASSERT_TRUE(eventually([&] { return count(kAiSet, kSimplifiedStatus, devsim::kDevCamera) >= before + 2; },
                           kStartMs, 10));
    const double twoTicksS = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
    // Real time on a shared machine: two ticks of 1 s, loosely.
    EXPECT_GT(twoTicksS, 1.0);
    EXPECT_LT(twoTicksS, testsupport::scaledMs(6000) / 1000.0);
    const auto simplified = fromAi(router, kAiSet, kSimplifiedStatus, devsim::kDevCamera).back();
    EXPECT_EQ(simplified.pktType, devsim::kNon);
    EXPECT_EQ(simplified.payload.size(), 12u);

    // The settings file is written, the monitor answers.
    const std::string settings = dir.path() + "/user/userSetting.pb.bin";
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(settings); }, kStartMs));
    EXPECT_GT(std::filesystem::file_size(settings), 0u);
    zmq::context_t ctx(1);
    EXPECT_NE(askMonitor(ctx), "<no reply>");

    // A private TCP client connects. Command 16 exists only once a face
    // feature was pushed, which no idle service does: it is an unknown
    // command, logged and not answered, and the session stays up.
    ASSERT_TRUE(eventually([&] { return privatePort(proc->output()) > 0; }, kStartMs));
    TestClient client(static_cast<uint16_t>(privatePort(proc->output())));
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.write(frameBytes(kPrivatePushSwitch, "\x01")));
    EXPECT_TRUE(proc->waitForOutput("CommandID = 0x10 is not found.", kStartMs)) << proc->output();
    EXPECT_FALSE(client.closedByPeer(std::chrono::milliseconds(200)));

    EXPECT_EQ(router.decodeFailures(), 0);
    router.stop();
}

}  // namespace
