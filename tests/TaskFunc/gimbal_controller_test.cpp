/*
 * Drives GimbalController one frame at a time and checks the SET_SPEED_TIME commands it sends, the
 * control log line and the pan and pitch telemetry series. Each test builds a controller on its
 * own ParamStore tunables, sets the AI options and the adaptive gains of the fixture's singletons,
 * and decodes the captured payloads into per-axis speeds. The speed law cases trace error times
 * gain, scale, zoom, mirror and clamping. Other tests cover the minimum speed and hold flag, the
 * disabled state, non-numeric speeds and the tanh soft-start ramp, which runs on frame time
 * stamps. FrameStopwatch's frame-time counting is tested on its own at the end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ControlFixture.h"
#include "Device/GimbalUtil.h"
#include "Settings/AiOptions.h"
#include "TaskFunc/ControllerFunc.h"
#include "TaskFunc/FrameStopwatch.h"
#include "TaskFunc/GimbalController.h"
#include "kelo_core/Clock.h"
#include "kelo_util/Logging.h"
#include "kelo_util/ParamStore.h"
#include "support/LogCapture.h"

namespace {

// Speed gains per level, and the level of the tracking law.
constexpr const char* kGains = "[10, 20, 30, 40, 50]";
// kLevel picks index 3 of kGains, the gain 40, which the part-mode and motion-trim cases expect as
// 0.5 × 40 = 20.
constexpr int kLevel = 3;
// A pan or pitch magnitude under this is not sent: a whiteboard error of 0.01 gives 0.01 × 20 =
// 0.2 and leaves that axis empty.
constexpr float kMinSpeed = 0.5f;
// Speeds travel in hundredths.
constexpr float kSpeedTol = 0.011f;
// A frame's time stamp, microseconds of camera time; the speed laws without a
// ramp do not depend on it.
constexpr int64_t kFrameUs = 1000000;

// One speed command as the simulated gimbal received it; an axis without
// value is empty.
struct SpeedCommand {
    // Payload values divided by 100; std::nullopt when the payload carried the 0x8000 marker for
    // that axis.
    std::optional<float> roll, pitch, yaw;
    int durations[3] = {};
};

// Reads a 12-byte little-endian payload: three signed 16-bit speeds in roll, pitch, yaw order,
// then three unsigned 16-bit durations. A payload of any other size fails the test and yields an
// empty command.
SpeedCommand decode(const std::string& p) {
    SpeedCommand c;
    EXPECT_EQ(p.size(), 12u);
    if (p.size() != 12) return c;
    const auto* b = reinterpret_cast<const uint8_t*>(p.data());
    std::optional<float>* axes[] = {&c.roll, &c.pitch, &c.yaw};
    for (int i = 0; i < 3; ++i) {
        // Low byte first: bytes 0xE8 0x03 give 1000, which reads as speed 10.00.
        const uint16_t raw = static_cast<uint16_t>(b[2 * i] | (b[2 * i + 1] << 8));
        // 0x8000 marks an axis without value; any other value is reinterpreted as signed, so
        // 0xFC18 reads as -1000, that is -10.00.
        if (raw != 0x8000) *axes[i] = static_cast<int16_t>(raw) / 100.0f;
        // Durations sit at bytes 6 to 11, one per axis in the same order, and are read even for an
        // empty axis.
        c.durations[i] = b[6 + 2 * i] | (b[7 + 2 * i] << 8);
    }
    return c;
}

// Latest value of a LogServer series, or NaN when it has none, so EXPECT_EQ or EXPECT_NEAR against
// any number fails on a series never written.
double telemetry(int series) {
    LogServer::Sample s;
    return singleton_LogServer()->latest(series, s) ? s.value : std::numeric_limits<double>::quiet_NaN();
}

// Aggregate order is speed_mode, part_mode, y_trim_mode, tracking_speed, as the LawCase braces
// such as {1, 1, 0, 2} use it; {} means these defaults.
struct Options {
    int speed_mode = 1;
    int part_mode = 0;
    int y_trim_mode = 0;
    int tracking_speed = 2;
};

// Reads the current option records, overwrites only these four fields and writes them back, so
// other settings keep what the fixture left.
void applyOptions(const Options& o) {
    AiOptions& options = AiOptions::Instance();
    auto c = options.controller_option->get();
    c.speed_mode = o.speed_mode;
    c.human_controller.part_mode = o.part_mode;
    c.human_controller.y_trim_mode = o.y_trim_mode;
    options.controller_option->set(c, false, false);
    auto h = options.hand_tracking_option->get();
    h.tracking_speed = o.tracking_speed;
    options.hand_tracking_option->set(h, false, false);
}

class GimbalControllerTest : public ControlFixture {
protected:
    // Each test starts from default options and unit adaptive gains on both adapters, since these
    // singletons outlive a single test.
    void SetUp() override {
        ControlFixture::SetUp();
        applyOptions(Options());
        setGains(singleton_GainAdapter(), 1, 1);
        setGains(singleton_HandTracker_GainAdapter(), 1, 1);
    }

    // The hand-tracking cases pass the hand tracker's adapter here, all other cases the main one.
    static void setGains(const std::shared_ptr<GainAdapter>& a, float gx, float gy) {
        a->x->gain.store(gx);
        a->y->gain.store(gy);
    }

    // A controller on its own tunables: the speed gains above, a scale gain
    // equal to the scale within [0.5, 2], and the hold flag.
    static std::unique_ptr<GimbalController> makeController(bool hold, bool showLog = true) {
        // The tunables are parsed from JSON text; a parse failure fails the test and prints the
        // parser's message.
        ParamStore store;
        std::string error;
        EXPECT_TRUE(store.load_text(
            std::string("{\"General_Tsm_Gain\": ") + kGains +
                ", \"Scale_Gain_Factor\": 1, \"Scale_Gain_Min\": 0.5, \"Scale_Gain_Max\": 2"
                ", \"Motion_speed_level\": " +
                std::to_string(kLevel) + ", \"Gimbal_min_speed\": " + std::to_string(kMinSpeed) +
                ", \"Send_GimbalPacket_When_Stable\": " + (hold ? "1" : "0") + "}",
            error))
            << error;
        // Built once and handed out by the Sources callbacks, so every call of a callback returns
        // the same objects.
        auto args = std::make_shared<ControllerArgs>(store);
        auto gains = std::make_shared<GimbalControllerGainArgs>(store, 4.0f);
        auto c = std::make_unique<GimbalController>(GimbalController::Sources{
            [args] { return args; }, [gains] { return gains; }, [showLog] { return showLog; }});
        // No ramp unless a test restarts the soft start.
        c->restart_soft_start(0);
        return c;
    }

    // Fills only the motion source, errors and scale; distance, scale_valid and the rest keep
    // CtrlOutput's defaults.
    static CtrlOutput output(int source, float ex, float ey, float scale = 1.0f) {
        CtrlOutput o;
        o.motion_source = source;
        o.ex = ex;
        o.ey = ey;
        o.scale = scale;
        return o;
    }

    // Runs step under the fixture's capture and decodes each SET_SPEED_TIME command collected, in
    // order.
    std::vector<SpeedCommand> speedCommandsOf(const std::function<void()>& step) {
        std::vector<SpeedCommand> out;
        for (const auto& c : gimbalCommandsOf(step, GimbalCmd::SET_SPEED_TIME))
            out.push_back(decode(c.payload));
        return out;
    }
};

// What one frame sends: pan and pitch speeds, empty for "no value".
struct LawCase {
    const char* name;
    int source;
    float ex, ey, scale;
    Options options;
    float gx, gy;  // adaptive gains of the frame's profile
    std::optional<float> pan, pitch;
    const char* log;  // the control log line's speeds
};

// Gains worked from the expectations: tracking pan 0.5 × 20 = 10 in speed mode 1, 0.5 × 40 = 20
// with part mode or trim, 0.5 × 20 × 1.5 = 15 with scale; tracking pitch 2.0 × 0.8 = 1.6; hand
// tracking 0.5 × 30 = 15 and -0.1 × 30 = -3; whiteboard 0.5 × 20 = 10, scale 5 clamped to 2 gives
// 20 and 0.1 clamped to 0.5 gives 5; 15 × 20 = 300 clamped to 170.
const LawCase kLaws[] = {
    {"tracking: pan by speed mode, tilt by adaptive gain",
     0,
     0.5f,
     2.0f,
     1,
     {},
     0.5f,
     0.8f,
     10.0f,
     1.6f,
     "panSpd = 10.000000, pitchSpd = 1.600000"},
    {"tracking: part mode takes the speed level",
     0,
     0.5f,
     1.0f,
     1,
     {1, 1, 0, 2},
     1,
     0.8f,
     20.0f,
     0.8f,
     "panSpd = 20.000000, pitchSpd = 0.800000"},
    {"tracking: motion trim takes the speed level",
     0,
     0.5f,
     0,
     1,
     {1, 0, 2, 2},
     1,
     1,
     20.0f,
     std::nullopt,
     "panSpd = 20.000000, pitchSpd = --"},
    {"tracking: unknown speed mode takes the adaptive gain",
     0,
     2.0f,
     0,
     1,
     {7, 0, 0, 2},
     0.5f,
     1,
     1.0f,
     std::nullopt,
     "panSpd = 1.000000, pitchSpd = --"},
    {"tracking: scale gain", 0, 0.5f, 0, 1.5f, {}, 1, 1, 15.0f, std::nullopt, "panSpd = 15.000000"},
    {"hand tracking: gain of the tracking speed",
     3,
     0.5f,
     -0.1f,
     1,
     {},
     1,
     1,
     15.0f,
     -3.0f,
     "panSpd = 15.000000, pitchSpd = -3.000000"},
    {"hand tracking: unknown speed takes the adaptive gains",
     3,
     4.0f,
     2.0f,
     1,
     {1, 0, 0, 9},
     0.25f,
     0.5f,
     1.0f,
     1.0f,
     "panSpd = 1.000000, pitchSpd = 1.000000"},
    {"whiteboard: second gain",
     4,
     0.5f,
     0.5f,
     1,
     {},
     1,
     1,
     10.0f,
     10.0f,
     "panSpd = 10.000000, pitchSpd = 10.000000"},
    {"whiteboard: scale gain at its maximum",
     4,
     0.5f,
     0,
     5,
     {},
     1,
     1,
     20.0f,
     std::nullopt,
     "panSpd = 20.000000"},
    {"whiteboard: scale gain at its minimum",
     4,
     0.5f,
     0,
     0.1f,
     {},
     1,
     1,
     5.0f,
     std::nullopt,
     "panSpd = 5.000000"},
    {"clamped at 170",
     4,
     15.0f,
     -15.0f,
     1,
     {},
     1,
     1,
     170.0f,
     -170.0f,
     "panSpd = 170.000000, pitchSpd = -170.000000"},
    {"only pitch above the minimum",
     4,
     0.01f,
     1.0f,
     1,
     {},
     1,
     1,
     std::nullopt,
     20.0f,
     "panSpd = --, pitchSpd = 20.000000"},
};

// One controller serves all cases in turn; each case sets its own options and the gains of the
// adapter its source reads, then runs a single frame.
TEST_F(GimbalControllerTest, SpeedLawsSendOneCommandPerFrame) {
    auto c = makeController(false);
    for (const LawCase& k : kLaws) {
        SCOPED_TRACE(k.name);
        applyOptions(k.options);
        // Cases with source 3 take their adaptive gains from the hand tracker's adapter, the rest
        // from the main one.
        setGains(k.source == 3 ? singleton_HandTracker_GainAdapter() : singleton_GainAdapter(), k.gx, k.gy);
        LogCapture log;
        const auto sent = speedCommandsOf([&] { c->run(output(k.source, k.ex, k.ey, k.scale), kFrameUs); });
        ASSERT_EQ(sent.size(), 1u);
        // No case commands roll.
        EXPECT_FALSE(sent[0].roll.has_value());
        ASSERT_EQ(sent[0].yaw.has_value(), k.pan.has_value());
        ASSERT_EQ(sent[0].pitch.has_value(), k.pitch.has_value());
        if (k.pan) {
            EXPECT_NEAR(*sent[0].yaw, *k.pan, kSpeedTol);
        }
        if (k.pitch) {
            EXPECT_NEAR(*sent[0].pitch, *k.pitch, kSpeedTol);
        }
        // All three durations, roll's included, carry kDurationMs even when an axis is empty.
        for (int d : sent[0].durations) EXPECT_EQ(d, GimbalController::kDurationMs);
        EXPECT_TRUE(log.contains(std::string("Gimbal Control: ") + k.log, google::GLOG_WARNING));
        // Telemetry records the sent speed, or 0 for an axis left empty.
        EXPECT_NEAR(telemetry(GimbalController::kPanSpeedSeries), k.pan.value_or(0), kSpeedTol);
        EXPECT_NEAR(telemetry(GimbalController::kPitchSpeedSeries), k.pitch.value_or(0), kSpeedTol);
    }
}

// Whiteboard ex 15 × 20 = 300 is sent as 170, but get_last_output keeps 300 and 0.5 × 20 = 10 and
// passes distance and scale_valid through.
TEST_F(GimbalControllerTest, LastOutputKeepsTheSpeedsBeforeClamping) {
    auto c = makeController(false);
    CtrlOutput o = output(4, 15.0f, 0.5f);
    o.distance = 2.5f;
    o.scale_valid = 1;
    speedCommandsOf([&] { c->run(o, kFrameUs); });
    const CtrlOutput last = c->get_last_output();
    EXPECT_FLOAT_EQ(last.ex, 300.0f);
    EXPECT_FLOAT_EQ(last.ey, 10.0f);
    EXPECT_FLOAT_EQ(last.distance, 2.5f);
    EXPECT_EQ(last.scale_valid, 1);
}

TEST_F(GimbalControllerTest, MirrorAndFlipTurnTheErrorsRound) {
    auto c = makeController(false);
    // With mirror and flip reported, both errors change sign: 0.5 × 20 = 10 becomes -10 and 0.25 ×
    // 20 = 5 becomes -5. The flags are cleared before the assertions can end the test.
    reportMirrorFlip(true, true);
    const auto sent = speedCommandsOf([&] { c->run(output(4, 0.5f, 0.25f), kFrameUs); });
    reportMirrorFlip(false, false);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(sent[0].yaw && sent[0].pitch);
    EXPECT_NEAR(*sent[0].yaw, -10.0f, kSpeedTol);
    EXPECT_NEAR(*sent[0].pitch, -5.0f, kSpeedTol);
}

TEST_F(GimbalControllerTest, ZoomRatioDampsTheSpeedsUnlessThePartModeIsOn) {
    struct Case {
        float ratio;
        int part_mode;
        float pan;
    };
    // Tracking, level gain 40 (part mode) or speed-mode gain 20, error 0.5.
    const Case kCases[] = {{1.5f, 0, 10.0f / 1.5f}, {3.0f, 0, 5.0f}, {3.0f, 1, 20.0f}};
    auto c = makeController(false);
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.ratio);
        reportZoomRatio(k.ratio);
        Options o;
        o.part_mode = k.part_mode;
        applyOptions(o);
        const auto sent = speedCommandsOf([&] { c->run(output(0, 0.5f, 0), kFrameUs); });
        ASSERT_EQ(sent.size(), 1u);
        ASSERT_TRUE(sent[0].yaw);
        EXPECT_NEAR(*sent[0].yaw, k.pan, kSpeedTol);
    }
    // Restores ratio 1 so later tests see undamped speeds.
    reportZoomRatio(1.0f);
}

TEST_F(GimbalControllerTest, BelowTheMinimumSpeedOnlyTheHoldFlagSendsAndTelemetryIsZero) {
    for (bool hold : {false, true}) {
        SCOPED_TRACE(hold);
        // A fresh controller per pass, hold flag off then on; the first frame (10 and 10) makes
        // telemetry nonzero so the zero after the second frame is a change.
        auto c = makeController(hold);
        speedCommandsOf([&] { c->run(output(4, 0.5f, 0.5f), kFrameUs); });
        ASSERT_NE(telemetry(GimbalController::kPanSpeedSeries), 0);
        // Pan 0.3, pitch 0.
        const auto sent = speedCommandsOf([&] { c->run(output(4, 0.015f, 0), kFrameUs); });
        // Below the minimum both series read 0, whether or not a command goes out.
        EXPECT_EQ(telemetry(GimbalController::kPanSpeedSeries), 0);
        EXPECT_EQ(telemetry(GimbalController::kPitchSpeedSeries), 0);
        if (!hold) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        // The hold command carries no axis value, only durations.
        EXPECT_FALSE(sent[0].roll || sent[0].pitch || sent[0].yaw);
        for (int d : sent[0].durations) EXPECT_EQ(d, GimbalController::kDurationMs);
    }
}

TEST_F(GimbalControllerTest, DisabledControllerSendsNothingButKeepsOutputAndTelemetry) {
    // The hold flag is on, yet nothing goes out while enabled is false.
    auto c = makeController(true);
    c->enabled.store(false);
    LogCapture log;
    const auto sent = speedCommandsOf([&] {
        c->run(output(4, 0.5f, 0), kFrameUs);
        c->run(output(4, 0.25f, 0), kFrameUs);
        c->run(output(4, 0.01f, 0), kFrameUs);  // below the minimum: the hold is not sent either
    });
    EXPECT_TRUE(sent.empty());
    // Two error lines for three frames: the third frame's 0.01 × 20 = 0.2 is under the minimum
    // speed.
    EXPECT_EQ(log.find("GimbalController is disabled.", google::GLOG_ERROR).size(), 2u);
    EXPECT_EQ(telemetry(GimbalController::kPanSpeedSeries), 0);
    // get_last_output follows even the unsent frame: 0.01 × 20 = 0.2.
    EXPECT_FLOAT_EQ(c->get_last_output().ex, 0.2f);
    c->run(output(4, 0.25f, 0), kFrameUs);
    // Telemetry still updates while disabled: 0.25 × 20 = 5.
    EXPECT_NEAR(telemetry(GimbalController::kPanSpeedSeries), 5.0, kSpeedTol);
}

TEST_F(GimbalControllerTest, ControlLogIsOffUnlessConfigured) {
    // The log callback returns false, so no control line is written at any level.
    auto c = makeController(false, false);
    LogCapture log;
    speedCommandsOf([&] { c->run(output(4, 0.5f, 0), kFrameUs); });
    EXPECT_FALSE(log.contains("Gimbal Control: "));
}

TEST_F(GimbalControllerTest, ASpeedThatIsNotANumberIsNeverSentAndReportedOncePerRun) {
    auto c = makeController(false);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    LogCapture log;
    const auto sent = speedCommandsOf([&] {
        c->run(output(4, nan, 0.5f), kFrameUs);
        c->run(output(4, std::numeric_limits<float>::infinity(), nan), kFrameUs);
        c->run(output(4, 0.5f, 0.5f), kFrameUs);
        c->run(output(4, nan, nan), kFrameUs);
    });
    // Two error lines are expected over the four frames.
    EXPECT_EQ(log.find("speed is not a number", google::GLOG_ERROR).size(), 2u);
    // The first frame's pan is taken as 0 and that axis left alone; the
    // second and fourth frames have no speed left at all; the third is sent.
    ASSERT_EQ(sent.size(), 2u);
    // Frame one sends pitch 0.5 × 20 = 10 alone, with yaw empty.
    EXPECT_FALSE(sent[0].yaw.has_value());
    ASSERT_TRUE(sent[0].pitch.has_value());
    EXPECT_NEAR(*sent[0].pitch, 10.0f, kSpeedTol);
    // The last frame has both speeds NaN, so both series end at 0.
    EXPECT_EQ(telemetry(GimbalController::kPanSpeedSeries), 0);
    EXPECT_EQ(telemetry(GimbalController::kPitchSpeedSeries), 0);
}

TEST_F(GimbalControllerTest, SoftStartRampsTrackingAndHandTrackingButNotTheWhiteboard) {
    auto c = makeController(true);
    timesource::ManualTime time;
    h.settle();
    c->restart_soft_start(1.0f);
    // The restart starts the ramp at the next frame: there the tracking
    // speeds are 0 and the frame takes the hold path.
    auto sent = speedCommandsOf([&] { c->run(output(0, 0.5f, 2.0f), kFrameUs); });
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].yaw || sent[0].pitch);
    // Hand tracking on the same frame time is still at elapsed 0, so it is ramped to 0 as well.
    sent = speedCommandsOf([&] { c->run(output(3, 0.5f, 0.5f), kFrameUs); });
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].yaw || sent[0].pitch);
    // The whiteboard is not ramped: 0.5 × 20 = 10 at full speed.
    sent = speedCommandsOf([&] { c->run(output(4, 0.5f, 0.5f), kFrameUs); });
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(sent[0].yaw);
    EXPECT_NEAR(*sent[0].yaw, 10.0f, kSpeedTol);

    // Three seconds of frame time after the ramp start; with time constant 1 the factor is
    // tanh(3).
    const int64_t later = kFrameUs + 3000000;
    const float ss = std::tanh(3.0f);  // 0.995
    EXPECT_NEAR(c->soft_start_factor(later), ss, 1e-6);
    sent = speedCommandsOf([&] { c->run(output(0, 0.5f, 2.0f), later); });
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(sent[0].yaw && sent[0].pitch);
    // Both tracking speeds scale by the factor: 10 × 0.995 for pan and 2.0 × 1 × 0.995 for pitch.
    EXPECT_NEAR(*sent[0].yaw, 10.0f * ss, kSpeedTol);
    EXPECT_NEAR(*sent[0].pitch, 2.0f * ss, kSpeedTol);
}

// A time constant of zero or below gives factor 1 at once. With 2 seconds the factor is 0 at the
// first frame read and tanh(2 / 2) = 0.761594 two seconds of frame time later.
TEST_F(GimbalControllerTest, SoftStartWithoutTimeConstantDoesNotRamp) {
    auto c = makeController(false);
    c->restart_soft_start(0.0f);
    EXPECT_EQ(c->soft_start_factor(kFrameUs), 1.0f);
    c->restart_soft_start(-1.0f);
    EXPECT_EQ(c->soft_start_factor(kFrameUs), 1.0f);
    c->restart_soft_start(2.0f);
    EXPECT_EQ(c->soft_start_factor(kFrameUs), 0.0f);
    EXPECT_NEAR(c->soft_start_factor(kFrameUs + 2000000), 0.761594, 1e-6);
}

// The ramp counts the frames' time, not the time threads happened to run
// at: however long the time source runs between two frames (a lock-step
// camera waits for the service), the ramp moves by the frames' distance.
TEST_F(GimbalControllerTest, SoftStartRunsOnTheFramesTimeNotOnTheTimeSource) {
    auto c = makeController(false);
    timesource::ManualTime time;
    c->restart_soft_start(1.0f);
    time.advance_ms(5000);
    // Started by the first frame after the restart, however late it comes.
    EXPECT_EQ(c->soft_start_elapsed_s(kFrameUs), 0.0);
    struct Step {
        double wallMs;    // time source between the frames
        int64_t frameUs;  // the next frame's time
        double elapsed;   // the ramp's seconds at that frame
    };
    // Elapsed is frame time minus the first frame's time: 33333 µs gives 0.033333 s however far
    // the time source ran, and a repeated frame time adds nothing, even after 10 s.
    const Step kSteps[] = {{33.3, kFrameUs + 33333, 0.033333},
                           {900, kFrameUs + 66667, 0.066667},
                           {0, kFrameUs + 100000, 0.1},
                           {10000, kFrameUs + 100000, 0.1}};
    for (const Step& k : kSteps) {
        time.advance_ms(k.wallMs);
        EXPECT_NEAR(c->soft_start_elapsed_s(k.frameUs), k.elapsed, 1e-6) << k.frameUs;
    }
    EXPECT_NEAR(c->soft_start_factor(kFrameUs + 100000), std::tanh(0.1), 1e-6);
    // A restart from another thread between two frames starts it at the next.
    c->restart_soft_start(1.0f);
    time.advance_ms(20);
    // kFrameUs + 133333 becomes the new start, so the next frame is 33334 µs, that is 0.033334 s,
    // later.
    EXPECT_EQ(c->soft_start_elapsed_s(kFrameUs + 133333), 0.0);
    EXPECT_NEAR(c->soft_start_elapsed_s(kFrameUs + 166667), 0.033334, 1e-6);
}

TEST_F(GimbalControllerTest, RestartsFromOtherThreadsRaceNoSpeedStep) {
    auto c = makeController(false);
    std::atomic<bool> stop{false};
    // Restarts run back to back while frames read the factor; every read must stay within [0, 1].
    std::thread restarter([&] {
        while (!stop.load()) c->restart_soft_start(1.0f);
    });
    for (int i = 0; i < 200; ++i) {
        const float ss = c->soft_start_factor(kFrameUs + i * 33333);
        EXPECT_GE(ss, 0.0f);
        EXPECT_LE(ss, 1.0f);
    }
    stop.store(true);
    restarter.join();
}

TEST(GimbalControllerDeathTest, ASpeedLevelOutsideZeroToFourIsFatal) {
    // The threadsafe style re-executes the test binary for each death statement, which then runs
    // in a child process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        int level;
        const char* text;
    };
    // Expected CHECK messages for the Motion_speed_level tunable on each side of the range 0 to 4.
    const Case kCases[] = {{5, "Check failed: motion_mode_speed_level < 5 "},
                           {-1, "Check failed: motion_mode_speed_level >= 0 "}};
    for (const Case& k : kCases) {
        ParamStore store;
        std::string error;
        ASSERT_TRUE(store.load_text("{\"General_Tsm_Gain\": [1, 2, 3, 4, 5], \"Motion_speed_level\": " +
                                        std::to_string(k.level) + "}",
                                    error));
        auto args = std::make_shared<ControllerArgs>(store);
        auto gains = std::make_shared<GimbalControllerGainArgs>(store, 4.0f);
        // This TEST has no fixture, so prepared() is called inside the statement that runs in the
        // child; the CHECK fires no later than the first run.
        EXPECT_DEATH(
            {
                ControlFixture::prepared();
                GimbalController c(
                    {[args] { return args; }, [gains] { return gains; }, [] { return false; }});
                CtrlOutput o;
                c.run(o, kFrameUs);
            },
            k.text);
    }
}

}  // namespace

// The frame stopwatch counts the frames' time stamps alone: the time source
// may run on between two frames (a lock-step camera waits for the service)
// without moving it.
TEST(FrameStopwatch, CountsTheFramesTimeNotTheTimeSource) {
    timesource::ManualTime manual;
    FrameStopwatch watch;
    manual.advance_ms(500);
    EXPECT_EQ(watch.elapsed_s(1000000), 0.0) << "a new one starts at the first frame it reads";
    struct Step {
        double wallMs;
        int64_t frameUs;
        double elapsedMs;
    };
    // 33333 µs after the start reads 33.333 ms, 66667 µs reads 66.667 ms despite 2 s of time
    // source, and 100000 µs reads 100 ms.
    const Step kSteps[] = {{33, 1033333, 33.333}, {2000, 1066667, 66.667}, {0, 1100000, 100.0}};
    for (const Step& k : kSteps) {
        manual.advance_ms(k.wallMs);
        EXPECT_NEAR(watch.elapsed_ms(k.frameUs), k.elapsedMs, 1e-3) << k.frameUs;
    }
    EXPECT_EQ(watch.elapsed_s(900000), 0.0) << "a frame before the start reads 0";
    // reset with a time stamp sets the start directly: 1200000 - 1100000 µs = 0.1 s.
    watch.reset(1100000);
    EXPECT_NEAR(watch.elapsed_s(1200000), 0.1, 1e-9);
    // A restart from outside the frame path starts at the next frame read.
    watch.reset_at_next_frame();
    manual.advance_ms(10);
    // 1233333 becomes the start; 1266667 is 33334 µs, 33.334 ms, after it.
    EXPECT_EQ(watch.elapsed_s(1233333), 0.0);
    EXPECT_NEAR(watch.elapsed_ms(1266667), 33.334, 1e-3);
}
