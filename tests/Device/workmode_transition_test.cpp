// The transitions' steps that depend on the sub modes, the zoom and the
// gimbal's position, and what a new target resets.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "Device/Camera.h"
#include "Device/Gimbal.h"
#include "Mix/commif.h"
#include "Pipelines/PipelineStores.h"
#include "Select/TargetSelection.h"
#include "TaskFunc/ControllerFunc.h"
#include "TaskFunc/GimbalController.h"
#include "Tasks/TaskAutoFraming.h"
#include "Tasks/TaskController.h"
#include "WorkModeFixture.h"
#include "kelo_core/Clock.h"
#include "kelo_util/ParamCfg.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using M = WorkModeEnum;

constexpr float kTransitionTauBefore = 9.0f;
// Speed 30, ratio 1.0 and 2.0 in thousandths.
const char* const kZoomTo1 = "1e 00 e8 03 00 00";
const char* const kZoomTo2 = "1e 00 d0 07 00 00";

class WorkModeTransitionTest : public WorkModeFixture {
protected:
    void TearDown() override {
        h.camera()->manual_zoom_ratio.store(1.0f);
        zoomTo(1.0f);
        WorkModeFixture::TearDown();
    }

    void zoomTo(float ratio) {
        h.camera()->setZoomRatio(120, ratio, true);
        ASSERT_TRUE(eventually([&] { return h.camera()->get_zoomStatus().ratio == ratio; }))
            << "the camera did not reach " << ratio;
    }

    // The zoom commands since the last clearCommands, as hex payloads.
    std::vector<std::string> zooms() {
        drain();
        std::vector<std::string> out;
        for (const auto& c : h.cameraSim().commands(CameraCmd::SET_ZOOM_RATIO))
            out.push_back(hexOf(c.payload));
        return out;
    }
};

// TRACKING to TRACKING always selects anew; the soft start and the zoom
// depend on the old sub mode c and the new one s.
TEST_F(WorkModeTransitionTest, RetrackingBySubModes) {
    struct Case {
        unsigned char c, s;
        bool p;
        float tau;  // after the selection's own restart with 1.0
        bool zoom;
        const char* subModeLine;
    };
    const Case cases[] = {
        {4, 3, false, 4.0f, false, "Tracker submode from 4 -> 3"},
        {0, 3, false, 2.5f, false, "Tracker submode from 0 -> 3"},
        {3, 0, false, 2.5f, true, "Tracker submode from 3 -> 0"},
        {3, 0, true, 2.5f, false, "Tracker submode from 3 -> 0"},
        {1, 2, false, 1.0f, false, "Tracker submode from 1 -> 2"},
        {0, 0, false, 1.0f, true, "Tracker submode from 0 -> 0"},
        {0, 0, true, 1.0f, false, "Tracker submode from 0 -> 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.c) + " -> " + std::to_string(c.s) + (c.p ? ", preset" : ""));
        startIn(M::TRACKING, c.c);
        commif::selection::fake_select();
        GimbalController::Instance()->soft_start_tau.store(kTransitionTauBefore);
        clearCommands();
        LogCapture log;
        ASSERT_TRUE(m->set_mode_sync(M::TRACKING, c.s, c.p, false, nullptr));
        EXPECT_TRUE(log.contains("generate a non-alive target due to region controller mode."))
            << "a new selection even with a target present";
        EXPECT_FLOAT_EQ(GimbalController::Instance()->soft_start_tau.load(), c.tau);
        EXPECT_TRUE(GimbalController::Instance()->soft_start_on.load());
        EXPECT_EQ(log.find("Tracker submode from").size(), 1u);
        EXPECT_TRUE(log.contains(c.subModeLine, google::GLOG_WARNING));
        EXPECT_EQ(zooms().size(), c.zoom ? 1u : 0u);
        EXPECT_EQ(m->get_tracker_sub_mode(), c.s);
    }
}

// Without a target to keep and nothing to select, re-tracking fails and the
// sub mode stays.
TEST_F(WorkModeTransitionTest, RetrackingFailsWithoutSelection) {
    regionSelection(false);
    startIn(M::TRACKING, 2);
    commif::selection::fake_select();
    LogCapture log;
    EXPECT_FALSE(m->set_mode_sync(M::TRACKING, 0, false, false, nullptr));
    EXPECT_TRUE(log.contains("select_largest failed."));
    EXPECT_EQ(m->get_mode(), M::TRACKING);
    EXPECT_EQ(m->get_tracker_sub_mode(), 2);
    EXPECT_EQ(commif::target_num(), 1u) << "the targets stay";
}

// Leaving TRACKING clears the targets; the zoom is restored, to the user's
// ratio at speed 30, only after the part modes 3 and 4.
TEST_F(WorkModeTransitionTest, TrackingToNormalRestoresZoomAfterPartModes) {
    h.camera()->manual_zoom_ratio.store(2.0f);
    for (unsigned char c = 0; c <= 4; ++c) {
        SCOPED_TRACE(static_cast<int>(c));
        startIn(M::TRACKING, c);
        commif::selection::fake_select();
        clearCommands();
        ASSERT_TRUE(m->set_mode_sync(M::NORMAL, 0, false, false, nullptr));
        EXPECT_EQ(commif::target_num(), 0u);
        const auto z = zooms();
        if (c == 3 || c == 4) {
            ASSERT_EQ(z.size(), 1u);
            EXPECT_EQ(z[0], kZoomTo2);
        } else {
            EXPECT_TRUE(z.empty());
        }
    }
}

TEST_F(WorkModeTransitionTest, GroupToNormalRestoresTheUsersZoom) {
    h.camera()->manual_zoom_ratio.store(2.0f);
    for (const bool p : {true, false}) {
        startIn(M::GROUP);
        clearCommands();
        ASSERT_TRUE(m->set_mode_sync(M::NORMAL, 0, p, false, nullptr));
        const auto z = zooms();
        if (p) {
            EXPECT_TRUE(z.empty()) << "a preset has positioned the camera";
        } else {
            ASSERT_EQ(z.size(), 1u);
            EXPECT_EQ(z[0], kZoomTo2);
        }
    }
}

// The desktop view keeps the pan the gimbal stands at and moves the pitch.
TEST_F(WorkModeTransitionTest, DesktopViewMovesOnlyThePitch) {
    placeGimbal(0, 20);
    startIn(M::NORMAL);
    clearCommands();
    ASSERT_TRUE(m->set_mode_sync(M::DESKTOP, 0, false, false, nullptr));
    const GimbalStatus s = h.gimbal()->get_status();
    EXPECT_NEAR(s.pitch_motor_d, kDeskPitch, 1.0f);
    EXPECT_NEAR(h.sim().angles().yaw, 20, 0.01f);
    EXPECT_EQ(distinctCount(h.sim().commands(GimbalCmd::TRIGGER_PRESET)), 1u);
    EXPECT_TRUE(zooms().empty()) << "the desktop view moves no zoom";

    // Leaving it goes back to where the desktop started, at the user's zoom.
    h.camera()->manual_zoom_ratio.store(2.0f);
    clearCommands();
    ASSERT_TRUE(m->set_mode_sync(M::NORMAL, 0, false, false, nullptr));
    EXPECT_NEAR(h.gimbal()->get_status().pitch_motor_d, 0, 1.0f);
    EXPECT_NEAR(h.camera()->get_zoomStatus().ratio, 2.0f, 0.05f);
    const auto z = zooms();
    ASSERT_EQ(z.size(), 1u);
    EXPECT_EQ(z[0], kZoomTo2);
}

// The group window is the camera's zoom window, centred.
TEST_F(WorkModeTransitionTest, GroupWindowFollowsTheZoom) {
    zoomTo(2.0f);
    startIn(M::NORMAL);
    singleton_TaskAutoFraming()->controller->reset(BoundBox<float>(0, 0, 0, 0));
    ASSERT_TRUE(m->set_mode_sync(M::GROUP, 0, false, false, nullptr));
    EXPECT_EQ(singleton_TaskAutoFraming()->controller->get_roi(),
              BoundBox<float>(0.25f, 0.25f, 0.75f, 0.75f));
}

// A target chosen on entering TRACKING starts afresh: the controller task
// and its zoom, the soft start, the occlusion state, the scale record.
TEST_F(WorkModeTransitionTest, NewTargetResetsTheFollowing) {
    startIn(M::NORMAL);
    commif::clear();
    const auto controller = singleton_TaskController();
    controller->zoom_controllers[0]->running.store(true);
    controller->enabled(false);
    singleton_GainAdapter()->x->gain.store(0.5f);
    OccuStatus::Instance()->mode.store(1);
    TargetScaleCoeffTracker::Instance()->coeff.store(7.0f);
    TargetScaleCoeffTracker::Instance()->active.store(true);
    GimbalController::Instance()->soft_start_tau.store(kTransitionTauBefore);
    LogCapture log;
    ASSERT_TRUE(m->set_mode_sync(M::TRACKING, 0, true, false, nullptr));
    EXPECT_EQ(commif::target_num(), 1u);
    EXPECT_FALSE(controller->zoom_controllers[0]->running.load());
    EXPECT_FLOAT_EQ(singleton_GainAdapter()->x->gain.load(), 1.0f);
    EXPECT_TRUE(controller->is_enabled());
    EXPECT_TRUE(log.contains("TaskController enabled.", google::GLOG_WARNING));
    EXPECT_EQ(OccuStatus::Instance()->mode.load(), 0);
    EXPECT_FLOAT_EQ(TargetScaleCoeffTracker::Instance()->coeff.load(), 3.0f);
    EXPECT_FALSE(TargetScaleCoeffTracker::Instance()->active.load());
    EXPECT_FLOAT_EQ(GimbalController::Instance()->soft_start_tau.load(), 1.0f);
}

// The group mode's pipelines step every frame while it lasts and return to
// their configured steps, which are read only once.
TEST_F(WorkModeTransitionTest, GroupFrameStepsConfiguredOnce) {
    startIn(M::GROUP);
    EXPECT_EQ(get_frame_gap_of_pipe("PipePartD"), 1);
    EXPECT_EQ(get_frame_gap_of_pipe("PipeAutoFraming"), 1);
    LogCapture log;
    startIn(M::NORMAL);
    EXPECT_TRUE(
        log.contains("Set PipePartD frame_gap -> 3, PipeAutoFraming frame_gap -> 4", google::GLOG_WARNING));

    // A configuration with other steps is not read again.
    static TempDir dir;
    ASSERT_TRUE(init_ParamCfg(dir.write("config.json",
                                        "{\"userSettingPB\": {\"relativePath\": \"userSetting.pb.bin\"},"
                                        " \"PipelineStores\": [\"PipePartD\", \"PipeAutoFraming\"],"
                                        " \"PipelineStores/PipePartD/frameStep\": 5,"
                                        " \"PipelineStores/PipeAutoFraming/frameStep\": 6}"),
                              false, 0));
    startIn(M::GROUP);
    startIn(M::NORMAL);
    EXPECT_EQ(get_frame_gap_of_pipe("PipePartD"), kPartDStep);
    EXPECT_EQ(get_frame_gap_of_pipe("PipeAutoFraming"), kAutoFramingStep);
}

// A view the gimbal never reaches holds the change for the move's 5 s and
// no longer; the change still succeeds.
TEST_F(WorkModeTransitionTest, UnreachedViewEndsAfterItsTimeout) {
    placeGimbal(0, 0);
    startIn(M::NORMAL);
    // Without status pushes the service never sees the gimbal arrive.
    h.quiesce();
    timesource::ManualTime time;
    const Clock<> clock;
    LogCapture log;
    std::atomic<int> result{-1};
    h.sim().clearCommands();
    std::thread change(
        [&] { result = m->set_mode_sync(M::HAND_TRACKING, 0, false, false, nullptr) ? 1 : 0; });
    // The move has started, and with it its wait.
    EXPECT_TRUE(h.waitCommands(GimbalCmd::TRIGGER_PRESET));
    // Steps of 150 ms wake the arrival polls and end past the time-out (at
    // 5100 ms): the time-out is reported only once the time has gone beyond
    // it. The real pause between them only lets the changing thread go round.
    for (int i = 0; i < 200 && result.load() == -1; ++i) {
        time.advance_ms(150);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    change.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_GE(clock.elapsed_ms(), WorkModeManager::kViewMoveTimeoutMs);
    // The stepping may run a few steps ahead of a busy changing thread, but
    // never a whole second time-out.
    EXPECT_LT(clock.elapsed_ms(), 2 * WorkModeManager::kViewMoveTimeoutMs);
    EXPECT_TRUE(log.contains("preset(7) not reached due to timeout (5000 ms.)", google::GLOG_ERROR));
    EXPECT_EQ(m->get_mode(), M::HAND_TRACKING);
}

}  // namespace
