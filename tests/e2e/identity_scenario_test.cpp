// The followed person keeps their identity: vordad beside the device
// simulator in lock-step, tracking chosen by the simulated app, judged on the
// service's log and on the simulator's trace of what the camera showed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ClosedLoop.h"
#include "support/Eventually.h"
#include "support/FramingMeasures.h"
#include "support/Sanitizers.h"

namespace {

using closedloop::ClosedLoop;

constexpr int kPerson = 1;
constexpr int kCrosser = 2;  // the identity the drifting tracker jumps to
// Real time allowed for the service's start and for each awaited step; a
// sanitized service is several times slower.
constexpr int kStepMs = 30000;  // stretched by the test slow-down factor
// The framing error the followed person must be within at the end.
constexpr double kMaxEndError = 0.25;

// Sets the tracking mode from the app; the person then in view is chosen.
void startTracking(ClosedLoop& loop, double before) {
    ASSERT_TRUE(loop.wait_for_frame(ClosedLoop::frame_at(1.0), kStepMs)) << loop.service().output();
    const auto seq =
        loop.send_ai_command(closedloop::kSetWorkMode, std::string{char(closedloop::kTrackingMode), 0, 0});
    ASSERT_TRUE(seq.has_value());
    devsim::SimPacket answer;
    ASSERT_TRUE(loop.wait_for_answer(*seq, kStepMs, &answer)) << loop.service().output();
    ASSERT_EQ(answer.payload, std::string(1, '\0')) << "tracking refused\n" << loop.service().output();
    ASSERT_LT(ClosedLoop::frame_time(loop.frames()), before) << "selected too late for the scene";
}

// The person stands facing the camera; from kCrossFrom to kCrossTo the
// crosser walks in front of them from left to right, and is gone after.
constexpr double kCrosserIn = 4.0, kCrossFrom = 5.0, kCrossTo = 15.0, kEnd = 17.0;
constexpr double kCrossSpan = 25.0;  // degrees either side of the person

devsim::Scene crossingScene() {
    devsim::Scene scene;
    scene.subjects.push_back(closedloop::person(kPerson, {{0, 0, -2}}));
    auto crosser = closedloop::person(kCrosser, {{kCrossFrom, -kCrossSpan, -2}, {kCrossTo, kCrossSpan, -2}});
    crosser.visible = {{kCrosserIn, kCrossTo}};
    scene.subjects.push_back(crosser);
    static_assert(kCrosserIn < kCrossFrom && kCrossTo < kEnd, "scene timing");
    return scene;
}

TEST(IdentityScenario, ACrosserFoolingTheTrackerIsCorrectedByAppearance) {
    ClosedLoop loop({JUMP_VORDAD_PATH, DEPLOY_DIR, crossingScene(), true, {}, {}});
    startTracking(loop, kCrosserIn);
    ASSERT_TRUE(eventually([&] { return loop.human_offset_x().has_value(); }, kStepMs));
    const double offsetX = *loop.human_offset_x();

    ASSERT_TRUE(loop.wait_for_frame(ClosedLoop::frame_at(kEnd), kStepMs * 4)) << loop.service().output();
    EXPECT_TRUE(loop.service().waitForOutput("ROI Updated by ReID. ReID dist_1: ", kStepMs))
        << loop.service().output();
    const std::vector<closedloop::TracedFrame> frames = loop.finish();
    ASSERT_FALSE(frames.empty());
    int judged = 0;
    for (const auto& f : frames) {
        if (f.seconds() < kCrossTo + 1.0) continue;
        ASSERT_TRUE(closedloop::in_view(f, kPerson)) << "lost the person at " << f.seconds() << " s";
        const auto e = closedloop::framing_error(f, kPerson, offsetX);
        ASSERT_TRUE(e.has_value());
        EXPECT_LT(*e, kMaxEndError) << "at " << f.seconds() << " s";
        ++judged;
    }
    EXPECT_GT(judged, 0);
    EXPECT_EQ(loop.router().decodeFailures(), 0);
}

// The person faces the camera, turns away, leaves, and comes back facing
// the camera elsewhere; re-identification is switched off, so only the face
// can find them again.
constexpr double kTurnAt = 5.0, kLeaveAt = 6.0, kBackAt = 12.0, kLastAt = 18.0;
constexpr double kBackPan = 6.0;

devsim::Scene awayAndBackScene() {
    devsim::Scene scene;
    auto person = closedloop::person(kPerson, {{0, 0, -2}, {kBackAt - 0.01, 0, -2}, {kBackAt, kBackPan, -2}});
    person.visible = {{0, kLeaveAt}, {kBackAt, kLastAt + 10}};
    person.turned = {{kTurnAt, kBackAt}};
    scene.subjects.push_back(person);
    static_assert(kTurnAt < kLeaveAt && kLeaveAt < kBackAt && kBackAt < kLastAt, "scene timing");
    return scene;
}

TEST(IdentityScenario, WithoutReidentificationAReturningPersonIsRefoundByFace) {
    ClosedLoop loop({VORDAD_PATH, DEPLOY_DIR, awayAndBackScene(), true,
                     [](nlohmann::json& config) { config["PipeClassD"]["taskVec"] = {"ClassDetector"}; },
                      {}});
    startTracking(loop, kTurnAt);
    EXPECT_TRUE(loop.service().waitForOutput("Face Tmpl Updated", kStepMs)) << loop.service().output();
    ASSERT_TRUE(loop.wait_for_frame(ClosedLoop::frame_at(kBackAt), kStepMs * 4)) << loop.service().output();
    EXPECT_TRUE(loop.service().waitForOutput("Target Lost.", kStepMs)) << loop.service().output();
    EXPECT_TRUE(loop.service().waitForOutput("Target Refound by Face", kStepMs * 2))
        << loop.service().output();
    ASSERT_TRUE(loop.wait_for_frame(ClosedLoop::frame_at(kLastAt), kStepMs * 2)) << loop.service().output();
    const std::string out = loop.service().output();
    EXPECT_EQ(out.find("REIDFEAT_"), std::string::npos);
    EXPECT_LT(out.find("Target Lost."), out.find("Target Refound by Face"));
    const std::vector<closedloop::TracedFrame> frames = loop.finish();
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(closedloop::in_view(frames.back(), kPerson)) << "not followed after the return";
    EXPECT_EQ(loop.router().decodeFailures(), 0);
}

}  // namespace
