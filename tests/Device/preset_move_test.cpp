/*
 * Tests of presets against the shared simulated gimbal and camera: range checks, the self-repair
 * from the device's current pose, the zoom choice, the move time, the arrival tolerance and its
 * error report, the crop-only action, the background and caller-thread invoke, and the trigger and
 * boot-pose commands. Each fixture test reuses the process-wide harness, so TearDown puts the
 * gimbal back at zero, and tests count reports before and after rather than trusting absolute
 * numbers. Where arrival depends on time, a ManualTime freezes the clock, and the test steps it
 * with advanceAndSync until the callback fires or a bound runs out.
 */
#include <gtest/gtest.h>
#include <nanomsg/nn.h>
#include <nanomsg/pubsub.h>
#include <pthread.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "Device/Camera.h"
#include "Device/Gimbal.h"
#include "GimbalHarness.h"
#include "Proto/TransceiverLocal.h"
#include "Settings/Preset.h"
#include "kelo_core/Clock.h"
#include "kelo_core/IpcPath.h"
#include "support/LogCapture.h"

namespace {

// Non-finite inputs: each validity check and repair must reject them rather than let a comparison
// pass by accident.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// The command under which triggered preset actions are reported; triggerReports counts its
// reports.
constexpr int kTriggerCmd = PresetActions::kTriggerCmd;
// The simulated gimbal's pushes carry hundredths of a degree.
constexpr float kQuantisation = 0.01f;

// Linux caps thread names at 15 characters plus the terminator, hence 16 bytes; zero-filling
// leaves an empty name if the call fails.
std::string threadName() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// The harness is a singleton shared by every test in the process. TearDown calls resume, stops the
// gimbal and clears the angles so the next test does not start mid-move.
class PresetMoveTest : public ::testing::Test {
protected:
    void TearDown() override {
        h.resume();
        h.gimbal()->stop();
        h.sim().setAngles({});
    }

    // Places the simulated gimbal and waits until the service shows it.
    void placeGimbal(float roll, float pitch, float yaw) {
        h.sim().setAngles({roll, pitch, yaw});
        ASSERT_TRUE(eventually([&] {
            const GimbalStatus s = h.gimbal()->get_status();
            // Exact equality suits the whole-degree angles these tests place, which come back
            // unchanged through the hundredth-of-a-degree status pushes.
            return s.roll_motor_d == roll && s.pitch_motor_d == pitch && s.yaw_motor_d == yaw;
        })) << "the gimbal did not report "
            << roll << ", " << pitch << ", " << yaw;
    }

    // Zooms the simulated camera and waits until the service's zoom status shows it.
    void zoomTo(float ratio) {
        h.camera()->setZoomRatio(120, ratio, true);
        ASSERT_TRUE(eventually([&] { return h.camera()->get_zoomStatus().ratio == ratio; }))
            << "the camera did not reach " << ratio;
    }

    // Only the difference between two counts matters, because earlier tests leave reports behind.
    size_t triggerReports() const { return h.reports(kTriggerCmd).size(); }

    GimbalHarness& h = GimbalHarness::get();
};

// Id 5 appears in the reached log line checked later. Base pitch 10 lies inside the open range (0,
// 90) that is_base_valid accepts, so it is never repaired.
PresetData view(float pan, float pitch, float ratio, float cx, float cy, float alpha) {
    PresetData d;
    d.id = 5;
    d.pan = pan;
    d.pitch = pitch;
    d.roll = 0;
    d.ratio = ratio;
    d.cx = cx;
    d.cy = cy;
    d.alpha = alpha;
    d.base_pitch = 10;
    return d;
}

}  // namespace

// The ratio wins over the window, the window over the current zoom; the
// camera stands at ratio 2 with its maximum of 4.
TEST_F(PresetMoveTest, CheckZoomCases) {
    zoomTo(2.0f);
    // A maximum of 4 makes the smallest crop side 1/4, which bounds the ratio and alpha cases
    // below.
    ASSERT_EQ(h.camera()->get_zoomStatus().range, 4.0f);
    struct Case {
        const char* what;
        float ratio, cx, cy, alpha;
        const char* logLine;
        float wantRatio, wantCx, wantCy, wantAlpha;
    };
    // Worked cases: 0.9995 is within the slack below 1, so it is clamped to 1 with alpha 1. 2.5
    // gives alpha 1/2.5 = 0.4, centred. A window at cx 0.3 with side 0.6 spans 0 to 0.6 and gives
    // ratio 1/0.6. At cx 0.2 it would start at -0.1, so the current ratio 2 and alpha 0.5 are
    // used. An infinite ratio falls through to the whole-frame window, ratio 1.
    const Case cases[] = {
        {"ratio just below 1", 0.9995f, 0.1f, 0.1f, 0.1f, "Use Ratio to init preset.", 1, 0.5f, 0.5f, 1},
        {"ratio inside", 2.5f, 0.3f, 0.5f, 0.6f, "Use Ratio to init preset.", 2.5f, 0.5f, 0.5f, 0.4f},
        {"ratio just above the maximum", 4.0005f, 0, 0, 0, "Use Ratio to init preset.", 4, 0.5f, 0.5f, 0.25f},
        {"valid window", 0, 0.3f, 0.5f, 0.6f, "Use Roi to init preset.", 1 / 0.6f, 0.3f, 0.5f, 0.6f},
        {"window off the edge", 0, 0.2f, 0.5f, 0.6f, "Use Current Location to init preset.", 2, 0.5f, 0.5f,
         0.5f},
        {"nothing finite", kNaN, kNaN, kInf, kNaN, "Use Current Location to init preset.", 2, 0.5f, 0.5f,
         0.5f},
        {"infinite ratio", kInf, 0.5f, 0.5f, 1, "Use Roi to init preset.", 1, 0.5f, 0.5f, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // With false the data is kept as given, so only check_zoom decides the outcome.
        Preset p(view(0, 0, c.ratio, c.cx, c.cy, c.alpha), false);
        LogCapture log;
        p.check_zoom();
        EXPECT_TRUE(log.contains(c.logLine, google::GLOG_WARNING));
        EXPECT_FLOAT_EQ(p.get().ratio, c.wantRatio);
        EXPECT_FLOAT_EQ(p.get().cx, c.wantCx);
        EXPECT_FLOAT_EQ(p.get().cy, c.wantCy);
        EXPECT_FLOAT_EQ(p.get().alpha, c.wantAlpha);
    }
}

TEST_F(PresetMoveTest, ValidityBoundaries) {
    ASSERT_EQ(h.camera()->get_zoomStatus().range, 4.0f);
    struct Case {
        const char* what;
        bool got, want;
    };
    // The boundaries these cases show: pan and roll lie in the open range (-180, 180) and pitch in
    // (-90, 90). The ratio lies in [1, max] with about 0.001 of slack each side (0.999 and 4.001
    // pass, 0.998 and 4.002 fail). Alpha lies in [1/max, 1], and the window may overhang the frame
    // by about 0.001.
    const Case cases[] = {
        {"pan 180", Preset::is_pan_valid(180), false},
        {"pan -180", Preset::is_pan_valid(-180), false},
        {"pan 179.9", Preset::is_pan_valid(179.9f), true},
        {"pan NaN", Preset::is_pan_valid(kNaN), false},
        {"pitch -90", Preset::is_pitch_valid(-90), false},
        {"pitch 89.9", Preset::is_pitch_valid(89.9f), true},
        {"pitch -inf", Preset::is_pitch_valid(-kInf), false},
        {"roll 180", Preset::is_roll_valid(180), false},
        {"roll -179", Preset::is_roll_valid(-179), true},
        {"ratio 0.999", Preset::is_ratio_valid(0.999f), true},
        {"ratio 0.998", Preset::is_ratio_valid(0.998f), false},
        {"ratio 4.001", Preset::is_ratio_valid(4.001f), true},
        {"ratio 4.002", Preset::is_ratio_valid(4.002f), false},
        {"ratio NaN", Preset::is_ratio_valid(kNaN), false},
        {"crop whole frame", Preset::is_crop_valid(0.5f, 0.5f, 1), true},
        {"crop at 1/max", Preset::is_crop_valid(0.5f, 0.5f, 0.25f), true},
        {"crop below 1/max", Preset::is_crop_valid(0.5f, 0.5f, 0.24f), false},
        {"crop over 1", Preset::is_crop_valid(0.5f, 0.5f, 1.01f), false},
        {"crop within the slack", Preset::is_crop_valid(0.5005f, 0.4995f, 1), true},
        {"crop past the slack", Preset::is_crop_valid(0.502f, 0.5f, 1), false},
        {"crop NaN centre", Preset::is_crop_valid(kNaN, 0.5f, 0.5f), false},
        {"base 0", Preset::is_base_valid(0), false},
        {"base 90", Preset::is_base_valid(90), false},
        {"base 45", Preset::is_base_valid(45), true},
        {"base NaN", Preset::is_base_valid(kNaN), false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// Invalid angles take the gimbal's current ones; an invalid base becomes 0.
TEST_F(PresetMoveTest, CheckSelfRepairsFromTheDevice) {
    // Roll 1, pitch 10, yaw 20 are the values an invalid preset angle is replaced with.
    placeGimbal(1, 10, 20);
    zoomTo(1.0f);
    struct Case {
        float pan, pitch, roll, base;
        float wantPan, wantPitch, wantRoll, wantBase;
    };
    // First row: pan 180 and pitch -90 are out of range and NaN roll is invalid, so they become
    // 20, 10 and 1. Base 0 is invalid and becomes 0. Second row: base 90 is also refused.
    const Case cases[] = {
        {180, -90, kNaN, 0, 20, 10, 1, 0},
        {-30, 45, 2, 90, -30, 45, 2, 0},
        {kInf, 89, -200, 30, 20, 89, 1, 30},
    };
    for (const Case& c : cases) {
        PresetData d = view(c.pan, c.pitch, 2, 0.5f, 0.5f, 0.5f);
        d.roll = c.roll;
        d.base_pitch = c.base;
        const Preset p(d, true);
        EXPECT_EQ(p.get().pan, c.wantPan) << c.pan;
        EXPECT_EQ(p.get().pitch, c.wantPitch) << c.pitch;
        EXPECT_EQ(p.get().roll, c.wantRoll) << c.roll;
        EXPECT_EQ(p.get().base_pitch, c.wantBase) << c.base;
        EXPECT_EQ(p.get().ratio, 2.0f);
    }
    // The setters replace what is invalid the same way.
    Preset p(view(0, 0, 2, 0.5f, 0.5f, 0.5f), false);
    // Pan 200, pitch 95, roll 1000 and ratio 9 are all out of range, so each takes the device's
    // current value: 20, 10, 1 and the zoom's 1.
    p.update_ptrz(200, 95, 1000, 9);
    EXPECT_EQ(p.get().pan, 20.0f);
    EXPECT_EQ(p.get().pitch, 10.0f);
    EXPECT_EQ(p.get().roll, 1.0f);
    EXPECT_EQ(p.get().ratio, 1.0f);
    // Centre 0.9 with side 0.5 would reach 1.15, past the edge, so the window is reset to the
    // whole frame. At centre 0.3 it spans 0.05 to 0.55 and is kept.
    p.update_crop_roi(0.9f, 0.5f, 0.5f);
    EXPECT_EQ(p.get().cx, 0.5f);
    EXPECT_EQ(p.get().alpha, 1.0f);
    p.update_crop_roi(0.3f, 0.4f, 0.5f);
    EXPECT_EQ(p.get().cx, 0.3f);
    p.update_base_pitch(-1);
    EXPECT_EQ(p.get().base_pitch, 0.0f);
}

// The move time: the larger of the gimbal's and the zoom's, and a speed
// below 0.1 (or not a number) counts as 0.1.
TEST_F(PresetMoveTest, MoveTime) {
    placeGimbal(0, 0, 0);
    zoomTo(1.0f);
    struct Case {
        float pan, pitch, ratio, speed, seconds;
    };
    // At 10 degrees/s, pan 30 takes 3 s. Zooming to 3 takes 4.5 s, the larger of the two. Pan 30
    // with pitch 40 travels hypot = 50 degrees, 5 s. A speed of 0 counts as 0.1, giving 30/0.1 =
    // 300 s. No movement takes 0 s.
    const Case cases[] = {
        {30, 0, 1, 10, 3.0f},  {30, 0, 3, 10, 4.5f},   {0, 30, 1, 10, 3.0f},     {30, 40, 1, 10, 5.0f},
        {30, 0, 1, 0, 300.0f}, {30, 0, 1, -5, 300.0f}, {30, 0, 1, kNaN, 300.0f}, {0, 0, 1, 10, 0.0f},
    };
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(get_ptz_move_time_ref(view(c.pan, c.pitch, c.ratio, 0.5f, 0.5f, 1), c.speed),
                        c.seconds)
            << c.pan << ", " << c.pitch << ", ratio " << c.ratio << ", speed " << c.speed;
    }
}

// Strictly within tolerance, only for the enabled groups; NaN never arrives.
TEST(PresetArrivalTest, ToleranceTable) {
    const PresetData target = view(10, 5, 2, 0.5f, 0.5f, 0.5f);
    PresetAllowedError tol;
    tol.pan = tol.pitch = tol.roll = 1;
    tol.ratio = tol.cx = tol.cy = tol.alpha = 0.1f;
    tol.base_pitch = 11;
    struct Case {
        const char* what;
        // The flags choose what is tested, in order: gimbal, zoom, crop, base. The last number is
        // the speed.
        PresetControlParam param;
        float pan, ratio, cx, base;
        bool arrived;
    };
    // "pan off by its tolerance" fails at exactly 1 from the target because the test is strict.
    // NaN never compares below a tolerance, so a tested NaN never arrives.
    const Case cases[] = {
        {"all close", {true, true, true, true, 1}, 10.5f, 2, 0.5f, 0, true},
        {"pan off by its tolerance", {true, false, false, false, 1}, 11, 2, 0.5f, 0, false},
        {"pan far, gimbal not tested", {false, true, true, false, 1}, 100, 2, 0.5f, 0, true},
        {"ratio off", {false, true, false, false, 1}, 10, 2.2f, 0.5f, 0, false},
        {"cx off", {false, false, true, false, 1}, 10, 2, 0.7f, 0, false},
        {"pan NaN", {true, false, false, false, 1}, kNaN, 2, 0.5f, 0, false},
        {"ratio NaN", {false, true, false, false, 1}, 10, kNaN, 0.5f, 0, false},
        {"nothing tested", {false, false, false, false, 1}, kNaN, kNaN, kNaN, 0, true},
    };
    for (const Case& c : cases) {
        PresetData current = view(c.pan, 5, c.ratio, c.cx, 0.5f, 0.5f);
        current.base_pitch = c.base;
        EXPECT_EQ(preset_func_is_preset_arrived(current, target, c.param, tol), c.arrived) << c.what;
    }
    // The base test asks whether the target's base pitch is below its tolerance.
    PresetControlParam base{false, false, false, true, 1};
    PresetData current = target;
    current.base_pitch = 0;
    tol.base_pitch = 10;
    EXPECT_FALSE(preset_func_is_preset_arrived(current, target, base, tol));
    tol.base_pitch = 10.5f;
    EXPECT_TRUE(preset_func_is_preset_arrived(current, target, base, tol));
}

TEST(PresetArrivalTest, ErrorReport) {
    const PresetData target = view(10, 5, 2, 0.5f, 0.5f, 0.5f);
    PresetData current = view(12, 5, 2, 0.5f, 0.5f, 0.5f);
    // The NaN ratio is printed as "nan". The report names only the tested groups that failed: pan,
    // then ratio.
    current.ratio = kNaN;
    PresetAllowedError tol;
    tol.pan = tol.pitch = tol.roll = 1;
    tol.ratio = 0.1f;
    LogCapture log;
    print_preset_error_info(current, target, {true, true, false, false, 1}, tol);
    EXPECT_TRUE(
        log.contains("preset move failed. \npan move error: ref=10, curr=12, error limits=1. \n"
                     "ratio move error: ref=2, curr=nan, error limits=0.1.",
                     google::GLOG_ERROR));
}

// With only the crop window, the window goes out on the crop channel and
// neither the gimbal nor the zoom is commanded.
TEST_F(PresetMoveTest, ActionWithCropOnly) {
    const int sock = nn_socket(AF_SP, NN_SUB);
    ASSERT_GE(sock, 0);
    // An empty prefix subscribes to every message on the channel. The 100 ms receive time-out
    // bounds each pass of the loop below.
    nn_setsockopt(sock, NN_SUB, NN_SUB_SUBSCRIBE, "", 0);
    const int timeoutMs = 100;
    nn_setsockopt(sock, NN_SOL_SOCKET, NN_RCVTIMEO, &timeoutMs, sizeof timeoutMs);
    ASSERT_GE(nn_connect(sock, ipc_endpoint(Camera::kCropChannel).c_str()), 0);
    h.drainAndClear();
    h.cameraSim().clearCommands();
    const Preset p(view(30, 10, 2, 0.3f, 0.6f, 0.5f), false);
    std::string msg;
    // A subscription takes a moment to reach the publisher; act until one arrives.
    for (int i = 0; i < 100 && msg.size() != 18; ++i) {
        p.action({false, false, true, false, 10});
        char* buf = nullptr;
        const int n = nn_recv(sock, &buf, NN_MSG, 0);
        if (n > 0) {
            msg.assign(buf, static_cast<size_t>(n));
            nn_freemsg(buf);
        }
    }
    nn_close(sock);
    ASSERT_EQ(msg.size(), 18u);
    // After byte 1, four native floats follow from offset 2.
    EXPECT_EQ(msg[1], 1);
    // In order x-min, y-min, x-max, y-max: the half side 0.25 is taken from each centre
    // coordinate, then added to it.
    const float expected[] = {0.05f, 0.35f, 0.55f, 0.85f};  // the box of centre (0.3, 0.6), side 0.5
    for (int i = 0; i < 4; ++i) {
        float v = 0;
        std::memcpy(&v, msg.data() + 2 + 4 * i, sizeof v);
        EXPECT_FLOAT_EQ(v, expected[i]);
    }
    h.drainAndClear();  // anything sent before the marker has arrived
    EXPECT_TRUE(h.sim().commands(GimbalCmd::TRIGGER_PRESET).empty());
    EXPECT_TRUE(h.cameraSim().commands(460).empty());
}

// Sent on arrival, in the background: invoke returns while the gimbal is
// still on its way, and on_done runs later on a worker-pool thread, after
// the camera actions have gone out.
TEST_F(PresetMoveTest, InvokeInBackgroundArrives) {
    placeGimbal(0, 0, 0);
    // The frozen clock keeps the gimbal from arriving until the test advances time.
    timesource::ManualTime time;
    h.settle();
    const size_t reportsBefore = triggerReports();
    PresetData target = view(30, 10, 1, 0.5f, 0.5f, 1);
    Preset p(target, false);
    // Bytes 0 to 39 make every position distinct, so the hex comparison catches any reordering.
    // Byte 0 matches the logged ai_tracker_type of 0.
    std::string actions(40, '\0');
    for (size_t i = 0; i < actions.size(); ++i) actions[i] = static_cast<char>(i);
    p.set_actions(BufferRaw::make(actions));
    PresetAllowedError tol;
    tol.pan = tol.pitch = tol.roll = 0.5f;

    std::atomic<bool> started{false};
    std::atomic<int> done{-1};
    std::string doneThread;
    const auto caller = std::this_thread::get_id();
    std::thread::id doneId;
    LogCapture log;
    p.invoke([&] { started = true; },
             [&](bool reached) {
                 doneThread = threadName();
                 doneId = std::this_thread::get_id();
                 done = reached ? 1 : 0;
             },
             {true, false, false, false, 30}, tol, 5000, true);
    // on_start has run by the time invoke returns.
    EXPECT_TRUE(started.load());
    EXPECT_EQ(done.load(), -1) << "the clock stands still: the gimbal cannot have arrived";
    ASSERT_TRUE(h.waitCommands(GimbalCmd::TRIGGER_PRESET));

    // sqrt(30^2 + 10^2) / 30 = 1.05 s of move; leave room for the
    // acceleration and the 200 ms polls, well inside the 5 s time-out.
    for (int ms = 0; ms < 3000 && done.load() == -1; ms += 100) h.advanceAndSync(time, 100);
    ASSERT_TRUE(eventually([&] { return done.load() != -1; }));
    EXPECT_EQ(done.load(), 1);
    EXPECT_NE(doneId, caller);
    // rfind with position 0 checks only for the "work-" prefix.
    EXPECT_EQ(doneThread.rfind("work-", 0), 0u) << doneThread;
    // The pan tolerance plus one quantisation step of the pushed status.
    EXPECT_NEAR(h.gimbal()->get_status().yaw_motor_d, 30, 0.5f + kQuantisation);
    EXPECT_TRUE(log.contains("preset(5) has been reached.", google::GLOG_WARNING));
    EXPECT_TRUE(
        log.contains("trigger actions for preset:\n[ai_tracker_type         ]: 0", google::GLOG_WARNING));
    EXPECT_FALSE(log.contains("not reached due to timeout"));

    // The trigger report reaches the simulator asynchronously after on_done.
    ASSERT_TRUE(eventually([&] { return triggerReports() > reportsBefore; }));
    const devsim::SimPacket sent = h.reports(kTriggerCmd).back();
    EXPECT_EQ(sent.pktType, devsim::kNon);
    EXPECT_EQ(sent.sender, devsim::kDevAi);
    EXPECT_EQ(sent.receiver, devsim::kDevCamera);
    EXPECT_EQ(hexOf(sent.payload), hexOf(actions));
    EXPECT_EQ(h.router().decodeFailures(), 0);
}

// A preset never reached: the ERROR line with the report, on_done(false),
// and no camera actions.
TEST_F(PresetMoveTest, InvokeTimesOut) {
    placeGimbal(0, 0, 0);
    timesource::ManualTime time;
    h.settle();
    const size_t reportsBefore = triggerReports();
    Preset p(view(0, 0, 1, 0.5f, 0.5f, 1), false);
    p.get().id = 6;
    // A default PresetAllowedError is all zero, and the strict test never passes.
    PresetAllowedError never;  // zero tolerance: no difference is below it
    std::atomic<int> done{-1};
    LogCapture log;
    p.invoke(
        nullptr, [&](bool reached) { done = reached ? 1 : 0; }, {true, false, false, false, 30}, never, 1000,
        true);
    // Steps of 150 ms end past the time-out (at 1050 ms): the line is
    // written only when the time has gone beyond it, not when it is exactly on it.
    for (int ms = 0; ms < 3000 && done.load() == -1; ms += 150) h.advanceAndSync(time, 150);
    ASSERT_TRUE(eventually([&] { return done.load() != -1; }));
    EXPECT_EQ(done.load(), 0);
    EXPECT_TRUE(log.contains("preset(6) not reached due to timeout (1000 ms.)", google::GLOG_ERROR));
    EXPECT_TRUE(log.contains("preset move failed. \npan move error: ref=0, curr=0, error limits=0. ",
                             google::GLOG_ERROR));
    EXPECT_FALSE(log.contains("has been reached"));
    // sync waits out pending traffic, so an unchanged count shows no trigger was sent.
    h.sync();
    EXPECT_EQ(triggerReports(), reportsBefore);
}

// On the caller's thread with a time-out of 0: no test, on_done(false)
// before invoke returns.
TEST_F(PresetMoveTest, InvokeOnCallerWithZeroTimeout) {
    placeGimbal(0, 0, 0);
    const Preset p(view(0, 0, 1, 0.5f, 0.5f, 1), false);
    PresetAllowedError wide;
    wide.pan = wide.pitch = wide.roll = 10;
    int done = -1;
    std::thread::id doneId;
    p.invoke(
        nullptr,
        [&](bool reached) {
            done = reached ? 1 : 0;
            doneId = std::this_thread::get_id();
        },
        {true, false, false, false, 30}, wide, 0, false);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(doneId, std::this_thread::get_id());
}

TEST_F(PresetMoveTest, WaitToArrivedFinishesEitherWay) {
    placeGimbal(0, 0, 0);
    timesource::ManualTime time;
    h.settle();
    const Preset p(view(0, 0, 1, 0.5f, 0.5f, 1), false);
    PresetAllowedError wide;
    wide.pan = wide.pitch = wide.roll = 1;
    std::atomic<int> finished{0};
    LogCapture log;
    // The callback runs on arrival. The second call, with zero tolerance, can only end by
    // time-out, yet it logs neither line.
    p.wait_to_arrived([&] { ++finished; }, {true, false, false, false, 30}, wide, 1000);
    ASSERT_TRUE(eventually([&] { return finished.load() == 1; })) << "already there: no time needs to pass";

    p.wait_to_arrived([&] { ++finished; }, {true, false, false, false, 30}, PresetAllowedError{}, 1000);
    for (int ms = 0; ms < 3000 && finished.load() == 1; ms += 200) h.advanceAndSync(time, 200);
    ASSERT_TRUE(eventually([&] { return finished.load() == 2; }));
    EXPECT_FALSE(log.contains("has been reached"));
    EXPECT_FALSE(log.contains("not reached due to timeout"));
}

// Command 484 carries the 40 bytes as they are; nothing goes out while the
// transceiver's sending is off.
TEST_F(PresetMoveTest, TriggerSendsActionsUnlessSendingIsOff) {
    std::string off(40, '\x11');
    std::string on(40, '\x22');
    PresetActions a;
    ASSERT_TRUE(a.parseFromBytes(off));
    // Sending is process-wide state; it is switched back on before the second trigger so later
    // tests can send.
    TransceiverLocal::Instance()->set_send_enabled(false);
    a.trigger();
    TransceiverLocal::Instance()->set_send_enabled(true);
    ASSERT_TRUE(a.parseFromBytes(on));
    a.trigger();
    // Waiting for the "on" payload first means any earlier "off" send would have arrived by the
    // time the loop checks.
    ASSERT_TRUE(eventually([&] {
        for (const auto& p : h.reports(kTriggerCmd)) {
            if (p.payload == on) return true;
        }
        return false;
    }));
    for (const auto& p : h.reports(kTriggerCmd)) {
        EXPECT_NE(p.payload, off) << "sent while sending was off";
        EXPECT_EQ(p.pktType, devsim::kNon);
        EXPECT_EQ(p.pldType, devsim::kPayloadBinary);
    }
}

// The boot pose is told from a preset's roll, pitch and pan.
TEST_F(PresetMoveTest, NotifyInitPresetFromPreset) {
    h.drainAndClear();
    PresetData boot = view(1.5f, -10, 1, 0.5f, 0.5f, 1);
    boot.roll = 0;
    h.gimbal()->notify_init_preset(boot);
    ASSERT_TRUE(h.waitCommands(GimbalCmd::INIT_PRESET));
    EXPECT_EQ(hexOf(h.sim().commands(GimbalCmd::INIT_PRESET)[0].payload),
              "00 00 00 00 00 00 20 c1 00 00 c0 3f");
}
