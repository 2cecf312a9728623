// The simulated gimbal's motion, stepped by hand: speed commands within the
// acceleration and angle limits, timed runs, angle moves and the axes a
// command leaves alone. The same steps give the same angles, whatever the
// machine is doing.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "sim/GimbalModule.h"
#include "sim/PacketLink.h"
#include "support/TempDir.h"

#include "GimbalCommands.h"

namespace devsim {
namespace {

using namespace gimbaltest;
using Axes = GimbalModule::Axes;

constexpr double kA = GimbalModule::kAccelerationDps2;
// Motion is integrated exactly (ramps, run ends and brake points are found
// within a step), so one large step and many small ones differ only by
// rounding; this is room for float read-out, degrees or degrees per second.
constexpr float kExactDeg = 1e-3f;
// Arrival is seen at the end of the test's 10 ms step.
constexpr double kArrivalToleranceS = 0.011;

float axis(const Axes& a, int i) {
    return i == 0 ? a.roll : i == 1 ? a.pitch : a.yaw;
}

void expectNear(const Axes& got, const Axes& want, float tolerance, const std::string& what) {
    const char* names[] = {"roll", "pitch", "yaw"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(axis(got, i), axis(want, i), tolerance) << what << ", " << names[i];
    }
}

class GimbalMotionTest : public ::testing::Test {
protected:
    // Commands are sent as NON and pushes are off, so the unstarted link is never used.
    GimbalMotionTest() : link_(dir_.path() + "/9999.sock", dir_.path() + "/8888.sock") {
        gimbal_.setPushing(false);
    }

    void command(GimbalModule& gimbal, int cmdid, const std::string& payload) {
        ASSERT_TRUE(gimbal.handle(gimbalCommand(cmdid, payload), link_));
    }
    void command(int cmdid, const std::string& payload) { command(gimbal_, cmdid, payload); }
    // Steps `seconds` in ticks of `step`.
    void run(GimbalModule& gimbal, double seconds, double step) {
        const long ticks = std::lround(seconds / step);
        for (long i = 0; i < ticks; ++i) gimbal.tick(step, link_);
    }
    void run(double seconds, double step = 0.01) { run(gimbal_, seconds, step); }

    TempDir dir_;
    PacketLink link_;
    GimbalModule gimbal_;
};

// Speed v from rest for t seconds covers v t - v^2 / 2a (the ramp's loss).
double fromRest(double v, double t) {
    return v * t - std::copysign(v * v / (2 * kA), v);
}

TEST_F(GimbalMotionTest, SpeedRunsWithinTheAccelerationAndAngleLimits) {
    struct Case {
        const char* name;
        Axes speed;
        double seconds;
        Axes angle;
        Axes velocity;
    };
    const Case kCases[] = {
        {"yaw halfway up its ramp", {0, 0, 72}, 0.05, {0, 0, 0.9f}, {0, 0, 36}},
        {"pitch down past its ramp", {0, -36, 0}, 1.0, {0, float(fromRest(-36, 1)), 0}, {0, -36, 0}},
        {"three axes together",
         {10, 20, -30},
         0.5,
         {float(fromRest(10, 0.5)), float(fromRest(20, 0.5)), float(fromRest(-30, 0.5))},
         {10, 20, -30}},
        {"pitch stops at its upper limit", {0, 50, 0}, 3.0, {0, GimbalModule::kPitchMax, 0}, {0, 0, 0}},
        {"yaw stops at its lower limit", {0, 0, -100}, 3.0, {0, 0, GimbalModule::kYawMin}, {0, 0, 0}},
        {"roll stops at its upper limit", {100, 0, 0}, 2.0, {GimbalModule::kRollMax, 0, 0}, {0, 0, 0}},
        {"the fastest speed on the wire",
         {0, 0, 327.67f},
         0.5,
         {0, 0, float(fromRest(300, 0.5))},
         {0, 0, 300}},
    };
    for (const Case& c : kCases) {
        GimbalModule gimbal;
        gimbal.setPushing(false);
        command(gimbal, 4, hundredths({c.speed.roll, c.speed.pitch, c.speed.yaw}));
        run(gimbal, c.seconds, 0.01);
        expectNear(gimbal.angles(), c.angle, kExactDeg, c.name);
        expectNear(gimbal.velocity(), c.velocity, kExactDeg, c.name);
    }
}

TEST_F(GimbalMotionTest, StopBringsEveryAxisToRestAtTheAccelerationLimit) {
    command(4, hundredths({30, -60, 90}));
    run(1.0);
    const Axes before = gimbal_.angles();
    command(7, std::string(1, '\1'));
    run(0.05);
    expectNear(gimbal_.velocity(), {0, -24, 54}, kExactDeg, "braking");
    run(0.1);
    expectNear(gimbal_.velocity(), {}, kExactDeg, "at rest");
    // Braking from v covers v^2 / 2a.
    const Axes stopped = {before.roll + float(30 * 30 / (2 * kA)), before.pitch - float(60 * 60 / (2 * kA)),
                          before.yaw + float(90 * 90 / (2 * kA))};
    expectNear(gimbal_.angles(), stopped, kExactDeg, "where it stopped");
}

TEST_F(GimbalMotionTest, SpeedTimeRunsEachAxisForItsTime) {
    // Ramping up and braking at the same rate cancel: each axis ends v t away.
    command(5, hundredths({20, -40, 60}) + u16s({1000, 250, 505}));
    run(0.5);
    expectNear(gimbal_.velocity(), {20, 0, 60}, kExactDeg, "pitch braked, the others still running");
    run(0.1);
    expectNear(gimbal_.velocity(), {20, 0, 0}, kExactDeg, "yaw braked after 505 ms");
    run(1.0);
    expectNear(gimbal_.velocity(), {}, kExactDeg, "all at rest");
    expectNear(gimbal_.angles(), {20, -10, 30.3f}, kExactDeg, "v t");
    // Stopped for good: the run does not resume.
    run(1.0);
    expectNear(gimbal_.angles(), {20, -10, 30.3f}, kExactDeg, "still");
}

TEST_F(GimbalMotionTest, AngleMovesArriveInTheirTime) {
    // Times are per axis; < 0 for an axis the command leaves where it is.
    struct Case {
        const char* name;
        Axes start;
        int cmdid;
        std::string payload;
        Axes target;
        Axes seconds;
    };
    // A move at speed v over d takes d / v plus the v / a its ramps lose.
    const double kV = GimbalModule::kDefaultMoveSpeedDps;
    auto at = [](double d, double v) { return float(d / v + v / kA); };
    const Case kCases[] = {
        {"Euler angle at the default speed",
         {},
         2,
         hundredths({kLeave, kLeave, 30}),
         {0, 0, 30},
         {-1, -1, at(30, kV)}},
        {"motor angle at the default speed",
         {},
         3,
         hundredths({kLeave, -45, kLeave}),
         {0, -45, 0},
         {-1, at(45, kV), -1}},
        {"Euler angle at a given speed",
         {},
         6,
         hundredths({kLeave, kLeave, 90, kLeave, kLeave, 45}),
         {0, 0, 45},
         {-1, -1, at(45, 90)}},
        {"motor angle at a given speed",
         {},
         10,
         hundredths({kLeave, 20, kLeave, kLeave, -30, kLeave}),
         {0, -30, 0},
         {-1, at(30, 20), -1}},
        {"Euler angle in a given time",
         {},
         8,
         hundredths({kLeave, kLeave, 90}) + u16s({0, 0, 1500, 0, 0, 150}),
         {0, 0, 90},
         {-1, -1, 1.5f}},
        {"motor angles in their own times",
         {},
         9,
         hundredths({20, -45, kLeave}) + u16s({800, 1000, 0, 80, 100, 0}),
         {20, -45, 0},
         {0.8f, 1.0f, -1}},
        {"preset pose in a given time",
         {},
         63,
         i32s({1000, -1250, 9000, 1500}),
         {10, -12.5f, 90},
         {1.5f, 1.5f, 1.5f}},
        {"preset pose from elsewhere", {-20, 30, -60}, 63, i32s({0, 0, 0, 2000}), {0, 0, 0}, {2, 2, 2}},
        {"reset to the centre",
         {10, 20, -30},
         35,
         std::string(1, '\1'),
         {0, 0, 0},
         {at(10, kV), at(20, kV), at(30, kV)}},
    };
    constexpr double kStep = 0.01;
    for (const Case& c : kCases) {
        GimbalModule gimbal;
        gimbal.setPushing(false);
        gimbal.setAngles(c.start);
        command(gimbal, c.cmdid, c.payload);
        Axes arrived = {-1, -1, -1};
        for (int step = 1; step <= 500; ++step) {
            gimbal.tick(kStep, link_);
            const Axes angle = gimbal.angles();
            const Axes speed = gimbal.velocity();
            float* out[] = {&arrived.roll, &arrived.pitch, &arrived.yaw};
            for (int i = 0; i < 3; ++i) {
                if (*out[i] < 0 && axis(angle, i) == axis(c.target, i) && axis(speed, i) == 0) {
                    *out[i] = float(step * kStep);
                }
            }
        }
        for (int i = 0; i < 3; ++i) {
            const float want = axis(c.seconds, i);
            if (want < 0) {
                EXPECT_EQ(axis(gimbal.angles(), i), axis(c.start, i)) << c.name << ", axis " << i << " moved";
            } else {
                EXPECT_NEAR(axis(arrived, i), want, kArrivalToleranceS) << c.name << ", axis " << i;
            }
        }
        expectNear(gimbal.angles(), c.target, 0, c.name);
    }
}

TEST_F(GimbalMotionTest, NoValueLeavesAnAxisAlone) {
    // Roll rests at 5 and yaw runs at 20; each command gives pitch alone a value.
    struct Case {
        int cmdid;
        std::string payload;
    };
    const Case kCases[] = {
        {2, hundredths({kLeave, 10, kLeave})},
        {3, hundredths({kLeave, 10, kLeave})},
        {4, hundredths({kLeave, 10, kLeave})},
        {5, hundredths({kLeave, 10, kLeave}) + u16s({0, 500, 0})},
        {6, hundredths({40, 10, 40, kLeave, 10, kLeave})},
        {8, hundredths({kLeave, 10, kLeave}) + u16s({500, 500, 500, 50, 50, 50})},
        {9, hundredths({kLeave, 10, kLeave}) + u16s({500, 500, 500, 50, 50, 50})},
        {10, hundredths({40, 10, 40, kLeave, 10, kLeave})},
        {63, i32s({100000, 1000, 100000, 500})},
    };
    for (const Case& c : kCases) {
        GimbalModule gimbal;
        gimbal.setPushing(false);
        gimbal.setAngles({5, 0, 0});
        command(gimbal, 4, hundredths({kLeave, kLeave, 20}));
        run(gimbal, 0.5, 0.01);
        command(gimbal, c.cmdid, c.payload);
        run(gimbal, 0.5, 0.01);
        const std::string name = "command " + std::to_string(c.cmdid);
        EXPECT_EQ(gimbal.angles().roll, 5) << name;
        EXPECT_EQ(gimbal.velocity().roll, 0) << name;
        EXPECT_NEAR(gimbal.velocity().yaw, 20, kExactDeg) << name;
        EXPECT_NEAR(gimbal.angles().yaw, fromRest(20, 1.0), kExactDeg) << name;
        EXPECT_NE(gimbal.angles().pitch, 0) << name << " did not move pitch";
    }
}

TEST_F(GimbalMotionTest, OneLargeStepMatchesManySmallOnes) {
    struct Segment {
        int cmdid;
        std::string payload;
        double seconds;  // run after the command
    };
    struct Case {
        const char* name;
        std::vector<Segment> segments;
        double smallStep = 0.001;
    };
    const Case kCases[] = {
        {"speed, then reversed",
         {{4, hundredths({0, 30, -72}), 0.73}, {4, hundredths({kLeave, -45, 72}), 0.61}}},
        {"timed speeds", {{5, hundredths({20, -40, 90}) + u16s({330, 770, 1230}), 2.0}}},
        {"timed angles, mid-move and arrived",
         {{8, hundredths({10, -30, 120}) + u16s({900, 1100, 1700, 90, 110, 170}), 0.85},
          {7, std::string(1, '\1'), 0.0},
          {2, hundredths({-10, 45, -90}), 3.0}}},
        {"into the limits", {{4, hundredths({100, -80, 150}), 3.0}}},
        // Far more sub-steps than one tick takes: longer ones, the same result.
        {"a jump of the time source",
         {{4, hundredths({0.05, -0.04, 0.07}), 2000.0},
          {8, hundredths({10, -30, 120}) + u16s({900, 1100, 1700, 90, 110, 170}), 1.5}},
         GimbalModule::kMaxSubStepS},
    };
    for (const Case& c : kCases) {
        GimbalModule large;
        GimbalModule small;
        large.setPushing(false);
        small.setPushing(false);
        for (const Segment& s : c.segments) {
            command(large, s.cmdid, s.payload);
            command(small, s.cmdid, s.payload);
            if (s.seconds > 0) large.tick(s.seconds, link_);
            run(small, s.seconds, c.smallStep);
            expectNear(large.angles(), small.angles(), kExactDeg, c.name);
            expectNear(large.velocity(), small.velocity(), kExactDeg, c.name);
        }
    }
}

}  // namespace
}  // namespace devsim
