#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "Device/Camera.h"
#include "Device/Gimbal.h"
#include "GimbalHarness.h"
#include "kelo_core/Clock.h"
#include "support/LogCapture.h"

namespace {

constexpr float kDeviceLeave = GimbalUtil::kLeaveAxis;
const char* const kWatchdogLine = "Gimbal Status is not updated. check Gimbal.";

class GimbalDeviceTest : public ::testing::Test {
protected:
    void TearDown() override {
        h.resume();
        gimbal->stop();
        h.sim().setAngles({});
    }

    // Places the simulated gimbal and waits until the service has stored a
    // status that shows it.
    void placeGimbal(float pitch, float yaw) {
        h.sim().setAngles({0, pitch, yaw});
        ASSERT_TRUE(eventually([&] {
            const GimbalStatus s = gimbal->get_status();
            return s.pitch_motor_d == pitch && s.yaw_motor_d == yaw && s.pitch_euler_d == pitch &&
                   s.yaw_euler_d == yaw;
        })) << "the gimbal did not report pitch "
            << pitch << ", yaw " << yaw;
    }

    void setMirrorFlip(bool mirror, bool flip) {
        CameraStatus s = h.camera()->get_status();
        s.mirror = mirror ? 1 : 0;
        s.flip = flip ? 1 : 0;
        h.camera()->set_status(s);
    }

    GimbalHarness& h = GimbalHarness::get();
    Gimbal* gimbal = h.gimbal();
};

// The watchdog stays silent while the gimbal pushes every 50 to 100 ms and
// complains at its first check once the last push is more than 300 ms old.
TEST_F(GimbalDeviceTest, WatchdogWarnsWhenPushesStop) {
    timesource::ManualTime time;
    h.settle();
    // Two pushes stored on the manual clock before listening: from then on
    // every check sees a status at most one step old.
    h.advanceAndSync(time, 50);
    h.advanceAndSync(time, 50);
    LogCapture log;
    const uint64_t checksBefore = h.gimbal()->watchdog_checks();
    for (int i = 0; i < 12; ++i) h.advanceAndSync(time, i % 2 == 0 ? 100 : 50);
    EXPECT_FALSE(log.contains(kWatchdogLine)) << "pushes every 50-100 ms must keep the watchdog silent";
    // 900 ms of a status at most 100 ms old: a check can first find it too
    // old 200 ms on, so at most five checks ran where a check every period
    // would have made nine.
    EXPECT_LE(h.gimbal()->watchdog_checks() - checksBefore, 5u);

    // No tick happens without an advance, so no push is on its way.
    h.sim().setPushing(false);
    // Up to 300 ms every check sees an age of at most 300 ms.
    for (int waited = 50; waited <= 300; waited += 50) time.advance_ms(50);
    h.sync();
    EXPECT_FALSE(log.contains(kWatchdogLine));
    // The check due next falls at or before 400 ms.
    time.advance_ms(50);
    time.advance_ms(50);
    ASSERT_TRUE(eventually([&] { return log.contains(kWatchdogLine, google::GLOG_ERROR); }));

    // ... and repeats at every check while no status comes.
    const size_t first = log.find(kWatchdogLine).size();
    for (int i = 0; i < 3; ++i) {
        time.advance_ms(Gimbal::kWatchdogPeriodMs);
        ASSERT_TRUE(eventually([&] { return log.find(kWatchdogLine).size() >= first + i + 1; }));
    }

    // A stored status silences it again.
    h.resume();
    h.advanceAndSync(time, 50);
    h.advanceAndSync(time, 50);
    const size_t before = log.find(kWatchdogLine).size();
    for (int i = 0; i < 6; ++i) h.advanceAndSync(time, 100);
    EXPECT_EQ(log.find(kWatchdogLine).size(), before);
}

// A sequence of speed commands moves the simulated gimbal where the
// integrated speeds say, and every status the service stores agrees with the
// simulated gimbal at that moment.
TEST_F(GimbalDeviceTest, ClosedLoopSpeedCommands) {
    struct Segment {
        float pitchSpeed, yawSpeed;
        int ms;
    };
    const std::vector<Segment> segments = {
        {10, -10, 1000}, {-5, 5, 500}, {0, -5, 1000}, {8, 0, 500}, {0, 0, 300},
    };
    constexpr float kTolerance = 0.5f;      // degrees, simulated against integrated
    constexpr float kQuantisation = 0.01f;  // degrees, the push's hundredths
    constexpr int kStepMs = 50;
    // The simulated gimbal needs time to change speed: each change of dv
    // leaves an axis dv^2 / (2a) off the ideal. The scenario must leave room.
    float pitchLag = 0;
    float yawLag = 0;
    Segment last{0, 0, 0};
    for (const Segment& s : segments) {
        const auto lag = [](float dv) {
            return static_cast<float>(dv * dv / (2 * devsim::GimbalModule::kAccelerationDps2));
        };
        pitchLag += lag(s.pitchSpeed - last.pitchSpeed);
        yawLag += lag(s.yawSpeed - last.yawSpeed);
        last = s;
    }
    ASSERT_LT(pitchLag, kTolerance * 0.75f);
    ASSERT_LT(yawLag, kTolerance * 0.75f);

    placeGimbal(0, 0);
    timesource::ManualTime time;
    h.settle();
    LogCapture log;
    float pitch = 0;
    float yaw = 0;
    for (const Segment& s : segments) {
        const size_t sent = h.sim().commands(GimbalCmd::SET_SPEED).size();
        gimbal->setSpeed(kDeviceLeave, s.pitchSpeed, s.yawSpeed);
        // The command is taken in at once, while the clock stands.
        ASSERT_TRUE(h.waitCommands(GimbalCmd::SET_SPEED, sent + 1));
        for (int t = 0; t < s.ms; t += kStepMs) {
            h.advanceAndSync(time, kStepMs);
            const auto sim = h.sim().angles();
            const GimbalStatus stored = gimbal->get_status();
            ASSERT_NEAR(stored.pitch_euler_d, sim.pitch, kQuantisation) << "at " << t << " ms";
            ASSERT_NEAR(stored.yaw_euler_d, sim.yaw, kQuantisation) << "at " << t << " ms";
            ASSERT_NEAR(stored.yaw_motor_d, sim.yaw, kQuantisation) << "at " << t << " ms";
            ASSERT_NEAR(stored.yaw_v, h.sim().velocity().yaw, kQuantisation) << "at " << t << " ms";
        }
        pitch += s.pitchSpeed * static_cast<float>(s.ms) / 1000.0f;
        yaw += s.yawSpeed * static_cast<float>(s.ms) / 1000.0f;
        EXPECT_NEAR(h.sim().angles().pitch, pitch, kTolerance);
        EXPECT_NEAR(h.sim().angles().yaw, yaw, kTolerance);
    }
    const GimbalStatus final = gimbal->get_status();
    EXPECT_NEAR(final.pitch_euler_d, pitch, kTolerance);
    EXPECT_NEAR(final.yaw_euler_d, yaw, kTolerance);
    EXPECT_EQ(final.pitch_v, 0.0f);
    EXPECT_EQ(final.yaw_v, 0.0f);
    EXPECT_FALSE(log.contains(kWatchdogLine));
    EXPECT_EQ(h.router().decodeFailures(), 0);
}

// The gains near the limits, with the camera's mirror and flip turning the
// picture's speeds round.
TEST_F(GimbalDeviceTest, LimitGainWithMirrorAndFlip) {
    struct Case {
        float pitch, yaw;
        bool mirror, flip;
        float panSpeed, pitchSpeed;
        float panGain, pitchGain;
    };
    const std::vector<Case> cases = {
        {-44, 99, false, false, 1, -1, 0.5f, 0.5f}, {-44, 99, false, false, -1, 1, 1, 1},
        {-44, 99, true, false, 1, -1, 1, 0.5f},     {-44, 99, false, true, 1, -1, 0.5f, 1},
        {-44, 99, true, true, -1, 1, 0.5f, 0.5f},   {-44, 99, true, true, 1, -1, 1, 1},
        {50, 101, false, false, 1, 1, 0, 0},        {50, 101, false, false, -1, -1, 1, 1},
        {50, 101, true, true, 1, 1, 1, 1},          {0, 0, false, false, 1, -1, 1, 1},
    };
    const CameraStatus base = h.camera()->get_status();
    for (const Case& c : cases) {
        placeGimbal(c.pitch, c.yaw);
        // The camera's polls would bring its own mirror and flip back: keep
        // the clock still while the case reads them.
        timesource::ManualTime time;
        h.settle();
        setMirrorFlip(c.mirror, c.flip);
        const auto gains = gimbal->get_limit_gain(100, -100, 45, -45, c.panSpeed, c.pitchSpeed);
        EXPECT_FLOAT_EQ(gains.first, c.panGain)
            << "pan " << c.yaw << " mirror " << c.mirror << " at " << c.panSpeed;
        EXPECT_FLOAT_EQ(gains.second, c.pitchGain)
            << "pitch " << c.pitch << " flip " << c.flip << " at " << c.pitchSpeed;
        h.camera()->set_status(base);
    }
}

// A point of the picture half a width right of the centre lies 38.75 degrees
// to the right at 1x; from 170 the pan stops at 179.
TEST_F(GimbalDeviceTest, MoveByViewOffset) {
    placeGimbal(10, 170);
    ASSERT_TRUE(eventually([&] { return h.camera()->get_zoomStatus().ratio == 1.0f; }));
    timesource::ManualTime time;
    h.settle();
    h.drainAndClear();
    LogCapture log;
    gimbal->moveByViewOffset(0.5f, 0);
    ASSERT_TRUE(h.waitCommands(GimbalCmd::SET_SPEED_EULER_DEGREE));
    // Roll untouched; pitch and pan at 20 degrees per second to 10 and 179.
    EXPECT_EQ(hexOf(h.sim().commands(GimbalCmd::SET_SPEED_EULER_DEGREE)[0].payload),
              "00 80 d0 07 d0 07 00 80 e8 03 ec 45");
    EXPECT_TRUE(log.contains("Camera Ratio: 1", google::GLOG_WARNING));
    EXPECT_TRUE(log.contains("PAN OFFSET: 38.75, PITCH OFFSET: 0", google::GLOG_WARNING));
    EXPECT_TRUE(log.contains("Gimbal Pan: 170 -> 179, Pitch: 10 -> 10", google::GLOG_WARNING));

    // Down a whole picture height: the pitch stops at -45.
    h.drainAndClear();
    gimbal->moveByViewOffset(0, -2);
    ASSERT_TRUE(h.waitCommands(GimbalCmd::SET_SPEED_EULER_DEGREE));
    EXPECT_EQ(hexOf(h.sim().commands(GimbalCmd::SET_SPEED_EULER_DEGREE)[0].payload),
              "00 80 d0 07 d0 07 00 80 6c ee 68 42");

    // An offset that is not a number leaves its axis alone.
    h.drainAndClear();
    gimbal->moveByViewOffset(std::nanf(""), 0);
    ASSERT_TRUE(h.waitCommands(GimbalCmd::SET_SPEED_EULER_DEGREE));
    EXPECT_EQ(hexOf(h.sim().commands(GimbalCmd::SET_SPEED_EULER_DEGREE)[0].payload),
              "00 80 d0 07 d0 07 00 80 e8 03 00 80");
}

// The speed window and the speed class on its 1 s timer, with the
// thresholds of the parameter store (0.5, 1.5, 2.5, 3.5).
TEST_F(GimbalDeviceTest, SpeedClassOnTheTimer) {
    h.quiesce();
    timesource::ManualTime time;
    h.settle();
    const auto setType = [&](GimbalSpeedType t) {
        std::lock_guard<std::recursive_mutex> lock(gimbal->gst_mutex);
        gimbal->gst_type = t;
    };
    {
        std::lock_guard<std::recursive_mutex> lock(gimbal->speed_window_mutex);
        gimbal->speed_window.clear();
    }
    // An empty window leaves the class alone.
    setType(GimbalSpeedType::FAST);
    gimbal->update_gst_type();
    EXPECT_EQ(gimbal->get_gst_type(), GimbalSpeedType::FAST);

    // Magnitudes of pan and pitch speed: 3-4-5 triangles give 1, 2 and 3.
    GimbalStatus s;
    const float speeds[3][2] = {{0.6f, 0.8f}, {1.2f, 1.6f}, {1.8f, 2.4f}};
    for (int i = 0; i < 30; ++i) {
        s.pitch_v = speeds[i % 3][0];
        s.yaw_v = speeds[i % 3][1];
        gimbal->update_speed(s);
    }
    auto window = gimbal->get_speed_window();
    ASSERT_EQ(window.size(), 30u);
    EXPECT_NEAR(window[0], 1.0f, 1e-6f);
    EXPECT_NEAR(window[2], 3.0f, 1e-6f);
    // The 31st drops the first.
    s.pitch_v = 0;
    s.yaw_v = 1;
    gimbal->update_speed(s);
    window = gimbal->get_speed_window();
    ASSERT_EQ(window.size(), 30u);
    EXPECT_NEAR(window[0], 2.0f, 1e-6f);
    EXPECT_EQ(window[29], 1.0f);
    // Back to a mean of 2: [1, 2, 3] repeated.
    s.pitch_v = 0;
    s.yaw_v = 3;
    gimbal->update_speed(s);
    ASSERT_EQ(gimbal->get_speed_window().size(), 30u);

    struct Case {
        GimbalSpeedType from, to;
    };
    const std::vector<Case> cases = {
        {GimbalSpeedType::STABLE, GimbalSpeedType::SLOW},
        {GimbalSpeedType::FAST, GimbalSpeedType::NORMAL},
        {GimbalSpeedType::NORMAL, GimbalSpeedType::NORMAL},
    };
    for (const Case& c : cases) {
        setType(c.from);
        time.advance_ms(1000);  // the timer's period
        EXPECT_TRUE(eventually([&] { return gimbal->get_gst_type() == c.to; }))
            << gst_name(c.from) << " -> " << gst_name(c.to) << ", got " << gst_name(gimbal->get_gst_type());
    }
}

// A stored status also feeds the pitch observer.
TEST_F(GimbalDeviceTest, StoredStatusFeedsThePitchObserver) {
    h.quiesce();
    const auto& observer = gimbal->pitch_observer;
    GimbalStatus s;
    s.pitch_motor_d = 12.0f;
    // A push handled just before the quiesce wrote the samples on the
    // dispatch thread: read them under the lock they are written under.
    std::lock_guard<std::recursive_mutex> lock(gimbal->status_mutex);
    const size_t before = observer->samples.size();
    gimbal->set_status(s);
    EXPECT_EQ(observer->samples.size(), std::min<size_t>(before + 1, 200));
    EXPECT_EQ(observer->samples.back(), 12.0f);
    EXPECT_EQ(gimbal->get_status().pitch_motor_d, 12.0f);
}

// The reports go to the device the caller names, as NON packets of the
// service's own command set.
TEST_F(GimbalDeviceTest, ReportsToOtherDevices) {
    h.quiesce();
    const GimbalStatus status = gimbal->get_status();
    const GimbalVersion version = gimbal->get_version();
    gimbal->aging_result = 0x8040;
    gimbal->notify_status(devsim::kDevCamera);
    gimbal->notify_version(11);
    gimbal->notify_test_result(11);
    const auto has = [&](int cmdid, int receiver, const std::string& payload) {
        return eventually([&] {
            for (const auto& p : h.reports(cmdid)) {
                if (p.receiver == receiver && p.pktType == devsim::kNon && p.payload == payload &&
                    p.pldType == devsim::kPayloadBinary)
                    return true;
            }
            return false;
        });
    };
    EXPECT_TRUE(has(GimbalReport::STATUS, devsim::kDevCamera,
                    GimbalUtil::StatusSerializeAsString(status)->toString()));
    EXPECT_TRUE(has(GimbalReport::VERSION, 11, GimbalUtil::VersionSerializeAsString(version)->toString()));
    EXPECT_TRUE(has(GimbalReport::TEST_RESULT, 11, std::string("\x40\x80", 2)));
    gimbal->aging_result = 0;
}

}  // namespace
