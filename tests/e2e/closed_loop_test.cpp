// The service follows a walking person on the simulated camera and gimbal:
// vordad beside the device simulator in lock-step, the tracking mode set by
// a command from the simulated app, the result judged on the simulator's
// own trace of what the camera showed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "support/ClosedLoop.h"
#include "support/Eventually.h"
#include "support/FramingMeasures.h"
#include "support/Sanitizers.h"

namespace {

using closedloop::ClosedLoop;

// The scene, in scene seconds: the person walks across the room at 10
// degrees per second from left of the camera's axis, stands, and then is
// gone. The app asks for tracking once the service reads frames.
constexpr int kPerson = 1;
constexpr double kStartPan = -15.0;
constexpr double kWalkSpeedDps = 10.0;
constexpr double kWalkEnd = 10.0;
constexpr double kGoneAt = 12.0;
// The person leaves the unmoved camera's view (half the field of view off
// the axis) at this time: it must be chosen well before.
constexpr double kLatestSelection = 4.0;
static_assert(kStartPan + kWalkSpeedDps * kLatestSelection < devsim::kHorizontalFovDeg / 2 - 8,
              "the person is in the unmoved view when chosen");

// What the loop must achieve: from this long after the choice the framing
// error stays below this.
constexpr double kMaxFollowingError = 0.2;
constexpr double kCatchUpS = 2.0;
static_assert(kLatestSelection + kCatchUpS < kWalkEnd, "the error is judged while walking");

// Real time allowed for the service's start and for each awaited step; a
// sanitized service is several times slower.
constexpr int kStepMs = 30000;  // stretched by the test slow-down factor

devsim::Scene walkingPerson() {
    devsim::Scene scene;
    auto person = closedloop::person(
        kPerson, {{0, kStartPan, -2}, {kWalkEnd, kStartPan + kWalkSpeedDps * kWalkEnd, -2}});
    person.visible = {{0, kGoneAt}};
    scene.subjects.push_back(person);
    return scene;
}

// The pitch speed of the gimbal's move back after a loss, hundredths of a
// degree per second.
constexpr int16_t kPitchBackHundredths = 2000;

int16_t pitchSpeedHundredths(const std::string& payload) {
    if (payload.size() < 4) return 0;
    return static_cast<int16_t>(static_cast<uint8_t>(payload[2]) | (static_cast<uint8_t>(payload[3]) << 8));
}

// The harness itself: the service reads the simulator's frames one by one,
// takes the app's command, and the trace has a line for every frame.
TEST(ClosedLoop, RunsTheServiceBesideTheSimulatorInLockStep) {
    ClosedLoop loop({VORDAD_PATH, DEPLOY_DIR, walkingPerson(), false, nullptr, nullptr});
    ASSERT_TRUE(loop.wait_for_frame(ClosedLoop::frame_at(1.0), kStepMs)) << loop.service().output();
    ASSERT_TRUE(eventually([&] { return loop.human_offset_x().has_value(); }, kStepMs));
    const auto seq =
        loop.send_ai_command(closedloop::kSetWorkMode, std::string{char(closedloop::kTrackingMode), 0, 0});
    ASSERT_TRUE(seq.has_value());
    devsim::SimPacket answer;
    ASSERT_TRUE(loop.wait_for_answer(*seq, kStepMs, &answer)) << loop.service().output();
    EXPECT_EQ(answer.payload, std::string(1, '\0')) << loop.service().output();
    const uint64_t until = loop.frames() + 10;
    ASSERT_TRUE(loop.wait_for_frame(until, kStepMs));

    const std::vector<closedloop::TracedFrame> frames = loop.finish();
    ASSERT_GE(frames.size(), until);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].seq, i + 1);
        // Frame times are whole microseconds.
        EXPECT_NEAR(frames[i].seconds(), ClosedLoop::frame_time(frames[i].seq), 1e-6);
    }
    EXPECT_NE(frames.front().subject(kPerson), nullptr);
    EXPECT_EQ(loop.router().decodeFailures(), 0);
}

TEST(ClosedLoop, FollowsAWalkingPersonAndLetsGoWhenItIsGone) {
    ClosedLoop loop({VORDAD_PATH, DEPLOY_DIR, walkingPerson(), false, nullptr, nullptr});
    // The service reads frames and has written its settings.
    ASSERT_TRUE(loop.wait_for_frame(ClosedLoop::frame_at(1.0), kStepMs)) << loop.service().output();
    ASSERT_TRUE(eventually([&] { return loop.human_offset_x().has_value(); }, kStepMs));
    const double offsetX = *loop.human_offset_x();

    // The app asks for tracking: the person is chosen.
    const auto seq =
        loop.send_ai_command(closedloop::kSetWorkMode, std::string{char(closedloop::kTrackingMode), 0, 0});
    ASSERT_TRUE(seq.has_value());
    devsim::SimPacket answer;
    ASSERT_TRUE(loop.wait_for_answer(*seq, kStepMs, &answer)) << loop.service().output();
    ASSERT_EQ(answer.payload, std::string(1, '\0')) << "tracking refused\n" << loop.service().output();
    const double selectedAt = ClosedLoop::frame_time(loop.frames());
    ASSERT_LT(selectedAt, kLatestSelection) << "chosen too late for the scene";

    // Followed until it is gone: no loss before.
    ASSERT_TRUE(loop.wait_for_frame(ClosedLoop::frame_at(kGoneAt), kStepMs * 2)) << loop.service().output();
    EXPECT_EQ(loop.service().output().find("Target Lost."), std::string::npos) << "lost while in view";
    const auto pitchBacks = [&] {
        size_t n = 0;
        for (const auto& c : loop.gimbal().commands(closedloop::kGimbalSpeedMotorDegree))
            n += pitchSpeedHundredths(c.payload) == kPitchBackHundredths ? 1 : 0;
        return n;
    };
    const size_t pitchBacksBefore = pitchBacks();
    // Gone: the loss is reported and the gimbal's pitch goes back.
    EXPECT_TRUE(loop.service().waitForOutput("Target Lost.", kStepMs)) << loop.service().output();
    EXPECT_TRUE(eventually([&] { return pitchBacks() > pitchBacksBefore; }, kStepMs)) << "no pitch-back";

    const std::vector<closedloop::TracedFrame> frames = loop.finish();
    ASSERT_GT(frames.size(), 0u);
    ASSERT_GE(frames.back().seconds(), kGoneAt);
    std::vector<double> errors;
    double worst = 0, worstAt = 0;
    for (const auto& f : frames) {
        const double t = f.seconds();
        if (t < selectedAt || t >= kGoneAt) continue;
        ASSERT_TRUE(closedloop::in_view(f, kPerson)) << "out of view at " << t << " s, pan " << f.pan;
        if (t < selectedAt + kCatchUpS) continue;
        const auto e = closedloop::framing_error(f, kPerson, offsetX);
        ASSERT_TRUE(e.has_value());
        if (*e > worst) {
            worst = *e;
            worstAt = t;
        }
        if (t < kWalkEnd) errors.push_back(*e);
    }
    EXPECT_LT(worst, kMaxFollowingError) << "at " << worstAt << " s";
    const auto following = closedloop::spread(errors);
    const auto settle = closedloop::settle_time(frames, kPerson, offsetX, kWalkEnd, kGoneAt);
    const double hunting = closedloop::hunting(frames, kWalkEnd + settle.value_or(0.0), kGoneAt);
    std::cout << "following at " << kWalkSpeedDps << " deg/s: framing error mean " << following.mean
              << ", p95 " << following.p95 << ", max " << following.max << "; settle after the stop "
              << (settle ? std::to_string(*settle) + " s" : std::string("none")) << "; hunting " << hunting
              << " reversals per 10 s\n";
    EXPECT_EQ(loop.router().decodeFailures(), 0);
}

// A person crosses the room while followed: from standing on the camera's
// axis it walks at 30 degrees per second, stands, then steps 15 degrees
// aside at once (its head's trace starts anew) and stands again. Tracking
// is asked for in a hold before the frame at kRepeatTrackingAt.
constexpr double kRepeatTrackingAt = 1.0;
constexpr double kRepeatCrossStart = 1.5;
constexpr double kRepeatCrossEnd = 3.0;
constexpr double kRepeatCrossSpeedDps = 30.0;
constexpr double kRepeatStepAt = 3.5;
constexpr double kRepeatStepDeg = 15.0;
constexpr double kRepeatEnd = 4.5;

devsim::Scene crossingPerson() {
    devsim::Scene scene;
    scene.subjects.push_back(closedloop::crossing_person(
        kPerson, {kRepeatCrossStart, kRepeatCrossEnd, kRepeatCrossSpeedDps, kRepeatStepAt, kRepeatStepDeg}));
    return scene;
}

// One lock-step run of the crossing, as fast as the service goes: the trace's
// lines up to the scene's end (a run may make a frame more before it stops).
std::vector<std::string> crossingTrace() {
    ClosedLoop loop({VORDAD_PATH, DEPLOY_DIR, crossingPerson(), true, nullptr, nullptr});
    const uint64_t trackingFrame = ClosedLoop::frame_at(kRepeatTrackingAt);
    if (!loop.hold_before(trackingFrame, kStepMs)) {
        ADD_FAILURE() << "no hold before the tracking frame\n" << loop.service().output();
        return {};
    }
    const bool tracking = loop.ask_work_mode(closedloop::kTrackingMode, kStepMs);
    loop.release();
    EXPECT_TRUE(tracking) << loop.service().output();
    const uint64_t last = ClosedLoop::frame_at(kRepeatEnd);
    EXPECT_TRUE(loop.wait_for_frame(last, kStepMs * 2)) << loop.service().output();
    loop.finish();
    EXPECT_EQ(loop.router().decodeFailures(), 0);

    std::ifstream in(loop.trace_path());
    std::vector<std::string> lines;
    for (std::string line; lines.size() < last && std::getline(in, line);) lines.push_back(line);
    EXPECT_EQ(lines.size(), last);
    return lines;
}

// Lock-step makes a run repeatable: with tracking asked for between the same
// two frames, two runs of a scene show the same pictures and poses frame by
// frame, however the service's threads were scheduled.
TEST(ClosedLoop, TwoLockStepRunsOfASceneGiveTheSameTrace) {
    const std::vector<std::string> first = crossingTrace();
    const std::vector<std::string> second = crossingTrace();
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(first.size(), second.size());
    const auto differ = std::mismatch(first.begin(), first.end(), second.begin());
    EXPECT_TRUE(differ.first == first.end())
        << "the runs part at frame " << (differ.first - first.begin() + 1) << ":\n"
        << *differ.first << "\n"
        << *differ.second;
    // The runs did follow the person, not only both stand still.
    const auto end = closedloop::parse_trace_line(first.back());
    ASSERT_TRUE(end.has_value());
    EXPECT_GT(std::fabs(end->pan), kRepeatCrossSpeedDps * (kRepeatCrossEnd - kRepeatCrossStart) / 2);
}

}  // namespace
