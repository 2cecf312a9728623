// The camera hands its newest large frame to the real vordad for face
// analysis: the face of the simulator's walking person is found where the
// simulator drew it.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "sim/Requester.h"
#include "support/ClosedLoop.h"
#include "support/Slowdown.h"

namespace {

using closedloop::ClosedLoop;

constexpr int kStepMs = 30000;  // stretched by the test slow-down factor
constexpr int kAnswerMs = 5000;
// The detector's boxes come through its quantised outputs.
constexpr float kFaceTolerance = 0.01f;

nlohmann::json readJson(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str());
}

// The bundled face detector takes frames 640 wide; the simulated camera's
// large frame is 1920 x 1080. The same detector three times the size: its
// input 1920 x 1920 and every layer's stride three times as long.
void widenFaceDetector(const std::string& root) {
    const std::string networks = root + "/config/common/networks.json";
    auto doc = readJson(networks);
    doc["networks"]["34"]["inputs"][0]["shape"] = {1, 1920, 1920, 3};
    std::ofstream(networks, std::ios::trunc) << doc.dump(2);
    const std::string params = root + "/config/common/face_detector.json";
    auto ffd = readJson(params);
    ffd["width"] = 1920;
    ffd["height"] = 1920;
    for (const char* layer : {"feat1", "feat2", "feat3", "feat4"}) {
        ffd[layer]["stride"] = ffd[layer]["stride"].get<int>() * 3;
    }
    std::ofstream(params, std::ios::trunc) << ffd.dump(2);
}

devsim::Scene walkingPerson() {
    devsim::Scene scene;
    scene.subjects.push_back(closedloop::person(1, {{0, -10, -2}, {10, 10, -2}}));
    return scene;
}

TEST(FrameAnalysisOnTheLink, TheWalkingPersonsFaceIsFoundWhereItWasDrawn) {
    ClosedLoop::Options options{VORDAD_PATH, DEPLOY_DIR, walkingPerson(), false, nullptr, nullptr};
    options.prepareRoot = widenFaceDetector;
    ClosedLoop loop(options);
    ASSERT_TRUE(loop.wait_for_frame(ClosedLoop::frame_at(0.5), kStepMs)) << loop.service().output();
    devsim::Requester requester(loop.router());
    for (int i = 0; i < 3; ++i) {
        const auto analysis =
            loop.video().analyseNewestFrame(requester, testsupport::scaledMs(kAnswerMs), kFaceTolerance);
        ASSERT_TRUE(analysis.has_value()) << loop.service().output();
        SCOPED_TRACE("frame " + std::to_string(analysis->sequence));
        EXPECT_EQ(analysis->answer.descriptor, 0x28);
        EXPECT_EQ(analysis->answer.code, 0);
        EXPECT_TRUE(analysis->faces.wellFormed);
        EXPECT_EQ(analysis->faces.drawn, 1u);
        EXPECT_EQ(analysis->faces.found, 1u) << "worst error " << analysis->faces.worstError;
        EXPECT_EQ(analysis->faces.answered, 1u);
        ASSERT_TRUE(loop.wait_for_frame(analysis->sequence + 5, kStepMs));
    }
}

}  // namespace
