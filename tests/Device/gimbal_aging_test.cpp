// The gimbal aging test against the simulated gimbal, on a manual clock:
// its result codes, the refusals and a stop in either phase.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>

#include "AIStatusFixture.h"
#include "Device/Gimbal.h"
#include "Device/GimbalAging.h"
#include "support/LogCapture.h"

namespace {

constexpr int kStepMs = 250;
// The route: a 3 s start, then 16 steps of a 3 s move to the start point and
// one 5 s speed check (70 degrees at kRouteSpeed take exactly 5 s).
constexpr double kRouteMs = 3000 + 16 * (3000 + 5000);
constexpr float kRouteSpeed = 14.0f;
// Room for the checks reading a status up to one step old.
constexpr float kSpeedDeviationLimit = 3.0f;
constexpr int kRouteMoves = 16;

AgingTunables smallTunables() {
    AgingTunables t;
    t.slow_speed = kRouteSpeed;
    t.slow_delta_speed_th = kSpeedDeviationLimit;
    t.pitch_speed = 60;
    t.pan_speed = 60;
    t.check_interval_factor = 2;
    t.check_error = 1;
    return t;
}

class GimbalAgingTest : public AIStatusTest {
protected:
    void SetUp() override {
        AIStatusTest::SetUp();
        h.sim().setAngles({0, 0, 0});
        ASSERT_TRUE(eventually([&] {
            const GimbalStatus s = h.gimbal()->get_status();
            return s.pitch_motor_d == 0 && s.yaw_motor_d == 0;
        }));
        time_ = std::make_unique<timesource::ManualTime>();
        h.settle();
        h.drainAndClear();
    }
    void TearDown() override {
        aging().stop();
        time_.reset();
        h.gimbal()->stop();
    }

    static GimbalAging& aging() { return GimbalAging::Instance(); }
    int result() const { return h.gimbal()->aging_result.load(); }
    size_t commands(int cmdid) const { return h.sim().commands(cmdid).size(); }
    // Speed commands are resent until acknowledged: one SEQ is one command.
    size_t distinct(int cmdid) const {
        std::set<uint16_t> seqs;
        for (const auto& c : h.sim().commands(cmdid)) seqs.insert(c.seq);
        return seqs.size();
    }

    // Steps the clock until `done` holds, at most `maxMs` of stepped time.
    // Each step waits for the job to have acted on the last one, so that a
    // slow machine cannot push its pauses later in stepped time.
    bool runUntil(const std::function<bool()>& done, double maxMs) {
        for (double at = 0; at <= maxMs; at += kStepMs) {
            EXPECT_TRUE(eventually([] { return aging().idle(); })) << "the aging job did not come to rest";
            if (done()) return true;
            h.advanceAndSync(*time_, kStepMs);
        }
        EXPECT_TRUE(eventually([] { return aging().idle(); }));
        return done();
    }
    bool runToEnd(double maxMs) {
        return runUntil([] { return !aging().active(); }, maxMs);
    }
    // Once the service has taken in the acknowledge of the last command, so
    // that no resend undoes it: holds the simulated gimbal at these angles.
    void hold(float pitch, float pan) {
        h.sync();
        h.sim().setAngles({0, pitch, pan});
    }
    // Holds the simulated gimbal where it is now.
    void freeze() {
        h.sync();
        const auto a = h.sim().angles();
        h.sim().setAngles({a.roll, a.pitch, a.yaw});
    }

    std::unique_ptr<timesource::ManualTime> time_;
};

TEST_F(GimbalAgingTest, RefusesZeroTunablesAndASecondStart) {
    using Field = float AgingTunables::*;
    const Field kFields[] = {
        &AgingTunables::slow_speed, &AgingTunables::slow_delta_speed_th,   &AgingTunables::pitch_speed,
        &AgingTunables::pan_speed,  &AgingTunables::check_interval_factor, &AgingTunables::check_error};
    for (const Field f : kFields) {
        for (const float bad : {0.0f, -1.0f}) {
            AgingTunables t = smallTunables();
            t.*f = bad;
            LogCapture log;
            EXPECT_FALSE(aging().start(0, 0, t));
            EXPECT_TRUE(log.contains("tunables must be above zero", google::GLOG_ERROR));
            EXPECT_FALSE(aging().active());
            EXPECT_FALSE(h.gimbal()->aging_running.load());
        }
    }
    // From the parameter store, which holds none of them here.
    EXPECT_FALSE(h.gimbal()->aging_test(1, 60));

    ASSERT_TRUE(aging().start(0, 0, smallTunables()));
    LogCapture log;
    EXPECT_FALSE(aging().start(0, 0, smallTunables()));
    EXPECT_TRUE(log.contains("already running", google::GLOG_ERROR));
    EXPECT_TRUE(aging().active());
    EXPECT_TRUE(h.gimbal()->aging_running.load());
}

TEST_F(GimbalAgingTest, RouteStartMissed) {
    struct Case {
        float dPitch, dPan;
        int result;
    };
    const Case kCases[] = {{0, -0.6f, 0x8001}, {-0.6f, 0, 0x8002}, {0.6f, -0.6f, 0x8003}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.result);
        h.drainAndClear();
        LogCapture log;
        ASSERT_TRUE(aging().start(0, 0, smallTunables()));
        ASSERT_TRUE(runUntil([&] { return commands(GimbalCmd::SET_SPEED_MOTOR_DEGREE) >= 1; }, 4000));
        // Short of the first start point, (0, 0), and at rest.
        hold(c.dPitch, c.dPan);
        ASSERT_TRUE(runToEnd(5000));
        EXPECT_EQ(result(), c.result);
        EXPECT_TRUE(log.contains("move to init position failed. pan = ", google::GLOG_ERROR));
        EXPECT_TRUE(h.waitCommands(GimbalCmd::STOP));
        aging().stop();
    }
}

TEST_F(GimbalAgingTest, RouteSpeedDeviation) {
    LogCapture log;
    ASSERT_TRUE(aging().start(0, 0, smallTunables()));
    ASSERT_TRUE(runUntil([&] { return commands(GimbalCmd::SET_SPEED) >= 1; }, 8000));
    // The motors stop: both axes fall behind by the full speed.
    freeze();
    ASSERT_TRUE(runToEnd(6000));
    EXPECT_EQ(result(), 0x8018);
    EXPECT_TRUE(
        log.contains("[Gimbal Slow Aging Test] The predicted delta speed failed.", google::GLOG_ERROR));
    EXPECT_TRUE(h.waitCommands(GimbalCmd::STOP));
}

TEST_F(GimbalAgingTest, StopInTheRouteLeavesNoResult) {
    ASSERT_TRUE(aging().start(0, 0, smallTunables()));
    ASSERT_TRUE(runUntil([&] { return commands(GimbalCmd::SET_SPEED) >= 1; }, 8000));
    aging().stop();
    EXPECT_FALSE(aging().active());
    EXPECT_FALSE(h.gimbal()->aging_running.load());
    EXPECT_EQ(result(), 0);
}

TEST_F(GimbalAgingTest, RoutePassesThenSweepStopsOrFails) {
    // A full route, then a stop in the sweep: passed.
    LogCapture log;
    ASSERT_TRUE(aging().start(0, 0, smallTunables()));
    ASSERT_TRUE(runUntil([&] { return distinct(GimbalCmd::SET_SPEED_MOTOR_DEGREE) > kRouteMoves + 1; },
                         kRouteMs + 5000));
    EXPECT_EQ(distinct(GimbalCmd::SET_SPEED), static_cast<size_t>(kRouteMoves));
    EXPECT_TRUE(log.find("failed", google::GLOG_ERROR).empty());
    EXPECT_EQ(result(), 0);
    aging().stop();
    EXPECT_EQ(result(), 0x8000);

    // Again, and the gimbal stops in the sweep: both axes miss.
    h.drainAndClear();
    ASSERT_TRUE(aging().start(0, 0, smallTunables()));
    EXPECT_EQ(result(), 0);
    // The first move comes back from the sweep and may take longer.
    ASSERT_TRUE(runUntil([&] { return distinct(GimbalCmd::SET_SPEED_MOTOR_DEGREE) > kRouteMoves; },
                         kRouteMs + 20000));
    freeze();
    ASSERT_TRUE(runToEnd(10000));
    EXPECT_EQ(result(), 0x80C0);
    const auto pan = log.find("Aging Test Failed: set pan to ", google::GLOG_ERROR);
    const auto pitch = log.find("Aging Test Failed: set pitch to ", google::GLOG_ERROR);
    ASSERT_EQ(pan.size(), 1u);
    ASSERT_EQ(pitch.size(), 1u);
    const auto lines = log.lines();
    size_t panAt = 0, pitchAt = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].text.find("Aging Test Failed: set pan") != std::string::npos) panAt = i;
        if (lines[i].text.find("Aging Test Failed: set pitch") != std::string::npos) pitchAt = i;
    }
    EXPECT_LT(panAt, pitchAt) << "pan first";
    EXPECT_TRUE(h.waitCommands(GimbalCmd::STOP));
}

}  // namespace
