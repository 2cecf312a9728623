// The gimbal's sleep and wake poses on both mountings, the AI switched off
// and on around them, and the once-per-process initial positioning after the
// camera reports ready.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "AIStatusFixture.h"
#include "Device/AIStatus.h"
#include "Device/Camera.h"
#include "Device/Gimbal.h"
#include "Device/GimbalInit.h"
#include "GimbalHarness.h"
#include "Settings/AiOptions.h"
#include "Settings/SettingsFiles.h"
#include "kelo_core/LittleEndian.h"
#include "kelo_util/FrameReader.h"
#include "support/LogCapture.h"

namespace {

constexpr int kSpeedMotorCmd = GimbalCmd::SET_SPEED_MOTOR_DEGREE;
// "Leave this axis alone" on the wire.
constexpr int kNoValue = -32768;

// The six int16 hundredths of a speed-and-angle command: roll, pitch and yaw
// speeds, then roll, pitch and yaw angles.
std::vector<int> fieldsOf(const std::string& payload) {
    std::vector<int> out;
    for (size_t at = 0; at + 2 <= payload.size(); at += 2) {
        out.push_back(static_cast<int16_t>(le::get16(payload, at)));
    }
    return out;
}

class GimbalSleepTest : public ::testing::Test {
protected:
    void TearDown() override {
        h.resume();
        h.gimbal()->stop();
        h.sim().setAngles({});
        h.sim().setBaseStatus(0);
        AIStatus::Instance()->set_enable(true);
    }

    void placeAt(float pitch, uint8_t base) {
        h.sim().setBaseStatus(base);
        h.sim().setAngles({0, pitch, 0});
        ASSERT_TRUE(eventually([&] {
            const GimbalStatus s = h.gimbal()->get_status();
            return s.pitch_euler_d == pitch && s.baseStatus == base;
        }));
    }

    // The sleep switches the AI status, whose making reads the options.
    GimbalHarness& h = ai_status_harness();
};

}  // namespace

TEST_F(GimbalSleepTest, PoseOnEachMounting) {
    struct Case {
        const char* what;
        bool sleep;
        uint8_t base;
        std::vector<int> fields;  // roll_v, pitch_v, yaw_v, roll, pitch, yaw
        const char* log;
    };
    const Case kCases[] = {
        {"sleep horizontal",
         true,
         0,
         {kNoValue, 1000, kNoValue, kNoValue, -8000, kNoValue},
         "sleep, pitch_spd=10, pitch_degree=-80"},
        {"sleep vertical, side 4",
         true,
         24,
         {kNoValue, kNoValue, 1000, kNoValue, kNoValue, -8000},
         "sleep, pan_spd=10, pan_degree=-80"},
        {"sleep vertical, side 2",
         true,
         22,
         {kNoValue, kNoValue, 1000, kNoValue, kNoValue, 8000},
         "sleep, pan_spd=10, pan_degree=80"},
        {"wake horizontal",
         false,
         0,
         {kNoValue, 1000, kNoValue, kNoValue, -8000, kNoValue},
         "wake, pitch_spd=10, pitch_degree=-80"},
        {"wake vertical",
         false,
         24,
         {kNoValue, kNoValue, 1000, kNoValue, kNoValue, -8000},
         "wake, pan_spd=10, pan_degree=-80"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        placeAt(20, c.base);
        h.drainAndClear();
        LogCapture log;
        // Gimbal control only: the AI is left alone and nothing pauses.
        EXPECT_FLOAT_EQ(h.gimbal()->sleep_or_wake(c.sleep, true, 10, -80, 1.2f), 12.0f);
        ASSERT_TRUE(h.waitCommands(kSpeedMotorCmd));
        EXPECT_EQ(fieldsOf(h.sim().commands(kSpeedMotorCmd)[0].payload), c.fields);
        EXPECT_TRUE(log.contains(c.log, google::GLOG_WARNING));
        EXPECT_TRUE(AIStatus::Instance()->is_enabled());
        EXPECT_FALSE(h.gimbal()->ai_disabled_by_sleep());
    }
}

TEST_F(GimbalSleepTest, SpeedsOfZeroOrBelowAreRefused) {
    const float kSpeeds[] = {0.0f, -5.0f, std::numeric_limits<float>::quiet_NaN()};
    placeAt(20, 0);
    for (const float speed : kSpeeds) {
        SCOPED_TRACE(speed);
        h.drainAndClear();
        LogCapture log;
        EXPECT_EQ(h.gimbal()->sleep_or_wake(true, false, speed, -80, 1.2f), 0.0f);
        EXPECT_TRUE(log.contains("sleep_or_wake refused", google::GLOG_ERROR));
        EXPECT_TRUE(AIStatus::Instance()->is_enabled());
        h.drainAndClear();
        EXPECT_TRUE(h.sim().commands(kSpeedMotorCmd).empty());
    }
}

TEST_F(GimbalSleepTest, SleepSwitchesTheAiOffAndTheWakeOnAfterArrival) {
    placeAt(20, 0);
    timesource::ManualTime time;
    h.settle();
    h.drainAndClear();

    float result = 0;
    std::thread sleeper([&] { result = h.gimbal()->sleep_or_wake(true, false, 10, -80, 1.2f); });
    ASSERT_TRUE(eventually([] { return !AIStatus::Instance()->is_enabled(); }));
    // The pose waits for the AI to stop: 250 ms on the time source.
    h.drainAndClear();
    EXPECT_TRUE(h.sim().commands(kSpeedMotorCmd).empty());
    time.advance_ms(250);
    sleeper.join();
    EXPECT_FLOAT_EQ(result, 12.0f);
    ASSERT_TRUE(h.waitCommands(kSpeedMotorCmd));
    EXPECT_TRUE(h.gimbal()->ai_disabled_by_sleep());

    // A second sleep does not switch off again nor wait.
    h.drainAndClear();
    h.gimbal()->sleep_or_wake(true, false, 10, -80, 1.2f);
    ASSERT_TRUE(h.waitCommands(kSpeedMotorCmd));

    // The wake moves back and switches the AI on once the gimbal has arrived
    // and 500 ms more have passed.
    LogCapture log;
    h.gimbal()->sleep_or_wake(false, false, 50, 0, 1.0f);
    EXPECT_FALSE(h.gimbal()->ai_disabled_by_sleep());
    EXPECT_FALSE(AIStatus::Instance()->is_enabled());
    for (int step = 0; step < 200 && !AIStatus::Instance()->is_enabled(); ++step) h.advanceAndSync(time, 50);
    EXPECT_TRUE(AIStatus::Instance()->is_enabled());
    EXPECT_TRUE(log.contains("Enable AI.", google::GLOG_WARNING));
    EXPECT_NEAR(h.gimbal()->get_status().pitch_motor_d, 0.0f, 1.0f);
}

// Runs once per process: the once is the gimbal's.
TEST(GimbalInitPositioning, RunsOnceAfterTheCameraReportsReady) {
    GimbalHarness& h = ai_status_harness();
    std::atomic<int> calls{0};
    std::atomic<bool> landscape{true};
    h.gimbal()->set_init_positioning([&](bool l) {
        landscape = l;
        ++calls;
    });
    LogCapture log;
    h.sim().setBaseStatus(23);
    ASSERT_TRUE(eventually([&] { return h.gimbal()->get_status().baseStatus == 23; }));
    // Statuses before the camera is ready do not use up the once.
    const auto before = h.storedStatuses();
    ASSERT_TRUE(eventually([&] { return h.storedStatuses() > before + 3; }));
    EXPECT_FALSE(h.gimbal()->init_positioning_done());
    EXPECT_EQ(calls.load(), 0);

    auto state = h.cameraSim().state();
    state.initReady = 1;
    h.cameraSim().setState(state);
    // The done line follows the call: wait for both.
    ASSERT_TRUE(eventually([&] { return calls.load() == 1 && !log.find("GimbalInitOnce done.").empty(); }));
    EXPECT_FALSE(landscape.load());
    expectLinesInOrder(log, {"GimbalInitOnce. for portrait", "GimbalInitOnce done."});

    // Later statuses do nothing more.
    const auto after = h.storedStatuses();
    ASSERT_TRUE(eventually([&] { return h.storedStatuses() > after + 5; }));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(log.find("GimbalInitOnce. for").size(), 1u);

    h.gimbal()->set_init_positioning(nullptr);
    h.sim().setBaseStatus(0);
}

class InitPositionJobTest : public SettingsTest {};

TEST_F(InitPositionJobTest, SwitchesFrameReaderAndOptionsThenMovesToTheInitView) {
    GimbalHarness& h = ai_status_harness();
    h.sim().setAngles({0, 10, 5});
    ASSERT_TRUE(eventually([&] { return h.gimbal()->get_status().pitch_motor_d == 10; }));
    writeFile(settingsWith(true, true, true, false));
    AiOptions registry(makeStore());
    const bool before = singleton_FrameReader()->is_landscape();
    singleton_FrameReader()->set_view_mode(true);

    LogCapture log;
    move_to_init_position(false, registry);

    EXPECT_TRUE(log.contains("Move Gimbal to Init Position.", google::GLOG_WARNING));
    EXPECT_FALSE(singleton_FrameReader()->is_landscape());
    EXPECT_FALSE(registry.is_landscape());
    EXPECT_FALSE(registry.whiteboard_option->get().drc_enable);
    const auto stored = readSettingsFile(path());
    EXPECT_FALSE(stored.landscape().value());
    EXPECT_TRUE(stored.landscape_boot().value());
    // The job waited for the move to the neutral init view.
    const GimbalStatus s = h.gimbal()->get_status();
    EXPECT_NEAR(s.pitch_motor_d, 0.0f, 1.0f);
    EXPECT_NEAR(s.yaw_motor_d, 0.0f, 1.0f);

    singleton_FrameReader()->set_view_mode(before);
    h.gimbal()->stop();
    h.sim().setAngles({});
}
