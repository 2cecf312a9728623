// The real vordad beside the device simulator rendering a scene with a board
// and a laser pointer: what the camera receives after the host sets the
// white-board mode with the laser search.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "kelo_core/LittleEndian.h"
#include "main/VordadFixture.h"
#include "sim/CameraModule.h"
#include "sim/GimbalModule.h"
#include "sim/PacketLink.h"
#include "sim/Scene.h"
#include "sim/VideoModule.h"
#include "support/Eventually.h"

namespace {

constexpr int kAiSet = 4;
constexpr int kApp = 11;
constexpr int kSetWorkMode = 10;
constexpr int kWhiteBoardResult = 472;
constexpr uint8_t kWhiteBoardMode = 5;
constexpr uint8_t kWithLaser = 1;
constexpr uint8_t kWorkModeSet = 0;
// Frames rendered after the result during which no second one may come.
constexpr uint64_t kQuietFrames = 30;
// Decoded corners and spot against the projected scene: detector quantisation
// and the projection's rounding, with room.
constexpr float kPictureTol = 0.01f;

std::vector<devsim::SimPacket> results(const devsim::PacketLink& router) {
    std::vector<devsim::SimPacket> out;
    for (const auto& p : router.received()) {
        if (p.sender == devsim::kDevAi && p.receiver == devsim::kDevCamera && p.cmdset == kAiSet &&
            p.cmdid == kWhiteBoardResult)
            out.push_back(p);
    }
    return out;
}

bool answered(const devsim::PacketLink& router, uint16_t seq, std::string* payload) {
    for (const auto& p : router.received()) {
        if (p.pktType == devsim::kAck && p.cmdset == kAiSet && p.cmdid == kSetWorkMode && p.seq == seq) {
            *payload = p.payload;
            return true;
        }
    }
    return false;
}

devsim::Scene loadScene(const std::string& path) {
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string why;
    const auto scene = devsim::parse_scene(text, why);
    EXPECT_TRUE(scene) << path << ": " << why;
    return scene ? *scene : devsim::Scene{};
}

// The service beside the simulated camera and gimbal; the scene's frames
// start only when a test says so.
class WhiteBoardDevsim : public VordadTest {
protected:
    void TearDown() override {
        if (video) video->stop();
        EXPECT_EQ(router.decodeFailures(), 0);
        router.stop();
    }

    // Starts the service and waits until the gimbal is at rest in its
    // initial view.
    void startService() {
        router.addModule(camera);
        router.addModule(gimbal);
        router.start();
        proc = start(makeBinaryRoot());
        ASSERT_TRUE(proc->waitForOutput("VORDA Init Successfully.", kStartMs)) << proc->output();
        ASSERT_TRUE(proc->waitForOutput("Move Gimbal to Init Position.", kStartMs)) << proc->output();
        ASSERT_TRUE(eventually([&] { return !gimbal->commands().empty() && atRest(); }, kStartMs));
    }

    bool atRest() const {
        const auto v = gimbal->velocity();
        return v.yaw == 0 && v.pitch == 0 && v.roll == 0;
    }

    // The host sets WHITE-BOARD (command 10) and the service answers.
    void setWhiteBoard(bool laser) {
        devsim::SimPacket request;
        request.pktType = devsim::kSyncCon;
        request.sender = kApp;
        request.receiver = devsim::kDevAi;
        request.cmdset = kAiSet;
        request.cmdid = kSetWorkMode;
        request.pldType = devsim::kPayloadBinary;
        request.payload = std::string{char(kWhiteBoardMode), char(laser ? kWithLaser : 0), 0};
        request.seq = router.nextSeq();
        ASSERT_TRUE(router.send(request));
        std::string answer;
        ASSERT_TRUE(eventually([&] { return answered(router, request.seq, &answer); }, kStartMs))
            << proc->output();
        ASSERT_EQ(answer, std::string(1, char(kWorkModeSet)));
        ASSERT_TRUE(eventually([&] { return atRest(); }));
    }

    // Lock-step frames of `scene` from scene time 0.
    void startVideo(const devsim::Scene& scene) {
        devsim::VideoModule::Options options;
        options.ringPath = dir.path() + "/" + framering::kFileName;
        options.pace = framering::PaceMode::LockStep;
        options.fast = true;
        video = std::make_unique<devsim::VideoModule>(scene, options, router, gimbal, camera);
        video->start();
    }

    // Waits for the first result, lets kQuietFrames more frames pass and
    // returns every result sent.
    std::vector<devsim::SimPacket> resultsAfterQuietFrames() {
        EXPECT_TRUE(eventually([&] { return !results(router).empty(); }, kStartMs)) << proc->output();
        const uint64_t at = video->published();
        EXPECT_TRUE(eventually([&] { return video->published() >= at + kQuietFrames; }, kStartMs));
        video->stop();
        return results(router);
    }

    // The board's corners in the picture from `view`, against the payload.
    static void expectBoard(const std::string& p, const devsim::Scene& scene, const devsim::CameraPose& view,
                            float tol) {
        const auto* b = reinterpret_cast<const uint8_t*>(p.data());
        for (int i = 0; i < 4; ++i) {
            const auto corner =
                devsim::project(view, (*scene.board)[size_t(i)].pan, (*scene.board)[size_t(i)].tilt);
            ASSERT_TRUE(corner);
            EXPECT_NEAR(le::getF32(b + 11 + 8 * i), corner->x, tol) << "p" << i;
            EXPECT_NEAR(le::getF32(b + 15 + 8 * i), corner->y, tol) << "p" << i;
        }
    }

    devsim::PacketLink router{dir.path() + "/9999.sock", dir.path() + "/8888.sock"};
    std::shared_ptr<devsim::CameraModule> camera = std::make_shared<devsim::CameraModule>();
    std::shared_ptr<devsim::GimbalModule> gimbal = std::make_shared<devsim::GimbalModule>();
    std::unique_ptr<ChildProcess> proc;
    std::unique_ptr<devsim::VideoModule> video;
};

TEST_F(WhiteBoardDevsim, WithTheLaserItReportsTheBoardUnderTheSpotOnce) {
    const devsim::Scene scene = loadScene(SCENE_DIR "/whiteboard_laser.json");
    ASSERT_TRUE(scene.board && scene.laser);
    // The pointer is off for the two background frames at 0 and 1/30 s and
    // on for the first frames after the 0.55 s window.
    ASSERT_FALSE(devsim::annotate(scene, {}, 1.0 / 30).hasLaserSpot);
    ASSERT_TRUE(devsim::annotate(scene, {}, 17.0 / 30).hasLaserSpot);
    ASSERT_NO_FATAL_FAILURE(startService());
    // Set before the camera sends its first frame: the search starts on frame 0.
    ASSERT_NO_FATAL_FAILURE(setWhiteBoard(true));
    const devsim::GimbalModule::Axes pose = gimbal->angles();
    startVideo(scene);

    const auto sent = resultsAfterQuietFrames();
    ASSERT_EQ(sent.size(), 1u) << proc->output();
    EXPECT_EQ(sent[0].pktType, devsim::kNon);
    const std::string& p = sent[0].payload;
    ASSERT_EQ(p.size(), 43u);
    EXPECT_EQ(p[0], 1) << "laser";
    EXPECT_EQ(p[1], 1) << "board";
    EXPECT_EQ(p[2], 0) << "board type";
    const devsim::CameraPose view = devsim::VideoModule::camera_pose(pose);
    const auto spot = devsim::project(view, scene.laser->pan, scene.laser->tilt);
    ASSERT_TRUE(spot);
    const auto* b = reinterpret_cast<const uint8_t*>(p.data());
    EXPECT_NEAR(le::getF32(b + 3), spot->x, kPictureTol);
    EXPECT_NEAR(le::getF32(b + 7), spot->y, kPictureTol);
    expectBoard(p, scene, view, kPictureTol);
    EXPECT_TRUE(proc->waitForOutput("Disable board tracking, because laser is found.", kStartMs));
}

}  // namespace
