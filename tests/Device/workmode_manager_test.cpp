// The work-mode manager: snapshots, forced and failed changes, the
// notification, the tracker sub modes and concurrent changes.

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Device/Camera.h"
#include "Device/Gimbal.h"
#include "Mix/commif.h"
#include "Select/TargetSelection.h"
#include "Settings/AiOptions.h"
#include "Settings/USettingsPB.h"
#include "Tasks/TaskAutoFraming.h"
#include "Tasks/TaskController.h"
#include "Tasks/TaskFace.h"
#include "Tasks/TaskHandTracker.h"
#include "Tasks/TaskHandpose.h"
#include "WorkModeFixture.h"
#include "support/LogCapture.h"

namespace {

using M = WorkModeEnum;

// A snapshot position is the gimbal's motor angles, repaired from the
// pushed status: hundredths of a degree.
constexpr float kAngle = 0.01f;

class WorkModeManagerTest : public WorkModeFixture {
protected:
    static bool isUnset(const Preset& p) {
        const PresetData& d = p.get();
        return d.pan == PresetData::kUnset && d.pitch == PresetData::kUnset &&
               d.ratio == PresetData::kUnset && d.alpha == 0.0f;
    }
    // The two-byte payloads of the work-mode notifications so far.
    std::vector<std::string> notifications() const {
        std::vector<std::string> out;
        for (const auto& p : h.reports(WorkModeManager::kNotifyCmd)) out.push_back(hexOf(p.payload));
        return out;
    }
};

TEST_F(WorkModeManagerTest, ModeStrings) {
    const std::pair<int, const char*> cases[] = {{0, "NORMAL"},        {1, "GROUP"},   {2, "TRACKING"},
                                                 {3, "HAND-TRACKING"}, {4, "DESKTOP"}, {5, "WHITE-BOARD"},
                                                 {7, "UNKNOWN"},       {-1, "UNKNOWN"}};
    for (const auto& c : cases) EXPECT_EQ(WorkModeManager::mode_string(static_cast<M>(c.first)), c.second);
}

// No target and no detection: the change fails, the mode stays, but the
// snapshots of leaving NORMAL and entering TRACKING were taken.
TEST_F(WorkModeManagerTest, FailedChangeKeepsTheModeAndTakesTheSnapshots) {
    regionSelection(false);
    placeGimbal(0, 10);
    startIn(M::NORMAL);
    commif::clear();
    ASSERT_TRUE(isUnset(m->get_snapshot(M::NORMAL).leave_view));
    placeGimbal(0, 20);
    LogCapture log;
    const auto before = notifications();
    EXPECT_FALSE(m->set_mode_sync(M::TRACKING, 1, false, false, BufferRaw::make("")));

    EXPECT_EQ(m->get_mode(), M::NORMAL);
    EXPECT_EQ(m->get_tracker_sub_mode(), 0);
    EXPECT_TRUE(log.contains("select_largest failed.", google::GLOG_WARNING));
    EXPECT_TRUE(log.contains("Set workmode from NORMAL to TRACKING failed.", google::GLOG_WARNING));
    EXPECT_FALSE(log.contains("Tracker submode from")) << "the transition ended at the target";
    const ModeSnapshot normal = m->get_snapshot(M::NORMAL);
    EXPECT_NEAR(normal.leave_view.get().pan, 20, kAngle);
    EXPECT_EQ(normal.sub_mode, 0);
    const ModeSnapshot tracking = m->get_snapshot(M::TRACKING);
    EXPECT_EQ(tracking.from_mode, M::NORMAL);
    EXPECT_EQ(tracking.sub_mode, 1);
    EXPECT_NEAR(tracking.enter_view.get().pan, 20, kAngle);
    EXPECT_TRUE(isUnset(tracking.leave_view));
    EXPECT_TRUE(tracking.enter_view.actions().bytes() == PresetActions().bytes()) << "actions not set";
    h.sync();
    EXPECT_EQ(notifications(), before) << "a failed change is not notified";
}

// The old mode's task runs again after a failed change; the new one's stays off.
TEST_F(WorkModeManagerTest, FailedChangeGivesTheOldTaskBack) {
    regionSelection(false);
    startIn(M::HAND_TRACKING);
    commif::clear();
    ASSERT_TRUE(singleton_TaskHandTracker()->is_enabled());
    EXPECT_FALSE(m->set_mode_sync(M::TRACKING, 0, true, false, nullptr));
    EXPECT_EQ(m->get_mode(), M::HAND_TRACKING);
    EXPECT_TRUE(singleton_TaskHandTracker()->is_enabled());
    EXPECT_FALSE(singleton_TaskFace()->is_enabled());
    EXPECT_FALSE(singleton_TaskHandpose()->is_enabled()) << "still in HAND-TRACKING";
}

// A forced change runs no transition: no selection is needed and nothing
// pauses or zooms, but the tasks are switched.
TEST_F(WorkModeManagerTest, ForcedChangeRunsNoTransition) {
    regionSelection(false);
    startIn(M::GROUP);
    commif::clear();
    clearCommands();
    LogCapture log;
    EXPECT_TRUE(m->set_mode_sync(M::TRACKING, 2, false, true, nullptr));
    EXPECT_EQ(m->get_mode(), M::TRACKING);
    EXPECT_EQ(m->get_tracker_sub_mode(), 2);
    EXPECT_FALSE(log.contains("select_largest"));
    EXPECT_FALSE(log.contains("Tracker submode from"));
    EXPECT_TRUE(log.contains("Exit from GROUP, enter to TRACKING", google::GLOG_WARNING));
    EXPECT_FALSE(singleton_TaskAutoFraming()->is_enabled());
    EXPECT_TRUE(singleton_TaskFace()->is_enabled());

    EXPECT_TRUE(m->set_mode_sync(M::NORMAL, 0, false, true, BufferRaw::make("")));
    EXPECT_EQ(m->get_mode(), M::NORMAL);
    drain();
    EXPECT_TRUE(h.cameraSim().commands(CameraCmd::SET_ZOOM_RATIO).empty());
    EXPECT_TRUE(h.sim().commands(GimbalCmd::STOP).empty());
}

TEST_F(WorkModeManagerTest, NotificationOnlyWithPayload) {
    startIn(M::NORMAL);
    commif::selection::fake_select();
    const size_t before = notifications().size();
    ASSERT_TRUE(m->set_mode_sync(M::GROUP, 0, true, false, nullptr));
    ASSERT_TRUE(m->set_mode_sync(M::TRACKING, 2, true, false, BufferRaw::make("")));
    ASSERT_TRUE(m->set_mode_sync(M::WHITE_BOARD, 1, true, false, nullptr));
    ASSERT_TRUE(m->set_mode_sync(M::NORMAL, 0, true, true, BufferRaw::make("x")));
    ASSERT_TRUE(eventually([&] { return notifications().size() >= before + 2; }));
    h.sync();
    const auto all = notifications();
    ASSERT_EQ(all.size(), before + 2);
    EXPECT_EQ(all[before], "02 02") << "mode, then tracker sub mode";
    EXPECT_EQ(all[before + 1], "00 00");
    const devsim::SimPacket p = h.reports(WorkModeManager::kNotifyCmd).back();
    EXPECT_EQ(p.pktType, devsim::kNon);
    EXPECT_EQ(p.pldType, devsim::kPayloadBinary);
    EXPECT_EQ(p.sender, devsim::kDevAi);
    EXPECT_EQ(p.receiver, devsim::kDevCamera);
    EXPECT_EQ(h.router().decodeFailures(), 0);
}

// Re-entering TRACKING with a sub mode other than 0 keeps the snapshot of
// the plain tracking; leaving it with one keeps its leave view too.
TEST_F(WorkModeManagerTest, TrackingSubModesKeepTheTrackingSnapshot) {
    placeGimbal(0, 10);
    startIn(M::NORMAL);
    commif::selection::fake_select();
    ASSERT_TRUE(m->set_mode_sync(M::TRACKING, 0, true, false, nullptr));
    placeGimbal(0, 20);
    ASSERT_TRUE(m->set_mode_sync(M::TRACKING, 3, true, false, nullptr));
    ModeSnapshot t = m->get_snapshot(M::TRACKING);
    EXPECT_NEAR(t.enter_view.get().pan, 10, kAngle) << "no new snapshot with sub mode 3";
    EXPECT_NEAR(t.leave_view.get().pan, 20, kAngle) << "left from plain tracking";
    EXPECT_EQ(t.sub_mode, 0) << "the sub mode of the plain tracking it left";

    placeGimbal(0, 30);
    ASSERT_TRUE(m->set_mode_sync(M::NORMAL, 0, true, false, nullptr));
    t = m->get_snapshot(M::TRACKING);
    EXPECT_NEAR(t.leave_view.get().pan, 20, kAngle) << "left from sub mode 3: kept";

    ASSERT_TRUE(m->set_mode_sync(M::TRACKING, 0, true, false, nullptr));
    placeGimbal(0, 40);
    ASSERT_TRUE(m->set_mode_sync(M::TRACKING, 0, true, false, nullptr));
    t = m->get_snapshot(M::TRACKING);
    EXPECT_NEAR(t.enter_view.get().pan, 40, kAngle) << "sub mode 0 takes a new one";
    EXPECT_EQ(t.from_mode, M::TRACKING);
}

// A white board opened from the desktop and closed again keeps the
// desktop's first snapshot: leaving the desktop returns to where the camera
// was before it.
TEST_F(WorkModeManagerTest, DesktopSnapshotSurvivesTheWhiteBoard) {
    placeGimbal(0, 10);
    startIn(M::NORMAL);
    ASSERT_TRUE(m->set_mode_sync(M::DESKTOP, 0, true, false, nullptr));
    placeGimbal(2, 25);
    ASSERT_TRUE(m->set_mode_sync(M::WHITE_BOARD, 0, false, false, nullptr));
    EXPECT_EQ(m->get_snapshot(M::WHITE_BOARD).from_mode, M::DESKTOP);
    ASSERT_TRUE(m->set_mode_sync(M::DESKTOP, 0, true, false, nullptr));
    EXPECT_NEAR(m->get_snapshot(M::DESKTOP).enter_view.get().pan, 10, kAngle);

    ASSERT_TRUE(m->set_mode_sync(M::NORMAL, 0, false, false, nullptr));
    const GimbalStatus s = h.gimbal()->get_status();
    EXPECT_NEAR(s.yaw_motor_d, 10, 1.0f);
    EXPECT_NEAR(s.pitch_motor_d, 0, 1.0f);
}

// The sub modes' controller settings, each stored without a file write,
// and the zoom reference of the two automatic-zoom modes.
TEST_F(WorkModeManagerTest, TrackerSubModeTable) {
    const auto& option = AiOptions::Instance().controller_option;
    const auto zoom = singleton_TaskController()->zoom_controllers[0];
    const auto stored = [] { return USettingsPB::Instance()->copy(); };
    struct Case {
        unsigned char s;
        bool enable;
        int scale;  // -1 unchanged
        float ref;  // -1 unchanged
        int part;   // -1 unchanged
    };
    const Case cases[] = {
        {0, false, -1, -1, 0}, {1, true, 2, 0.4f, 0}, {2, true, 3, 0.6f, 0},
        {3, false, -1, -1, 1}, {4, false, -1, -1, 2}, {5, true, -1, -1, -1},
    };
    constexpr int kScaleBefore = 5;
    constexpr int kPartBefore = 2;
    constexpr float kRefBefore = 9.0f;
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.s));
        auto data = option->get();
        data.human_controller.auto_zoom_enable = true;
        data.human_controller.auto_zoom_scale = kScaleBefore;
        data.human_controller.part_mode = kPartBefore;
        option->set(data, false, false);
        zoom->ref.store(kRefBefore);
        const USettings::AiAllSettings file = stored();
        const unsigned char current = m->get_tracker_sub_mode();

        LogCapture log;
        m->set_tracker_sub_mode(c.s);
        EXPECT_TRUE(
            log.contains("Tracker submode from " + std::to_string(current) + " -> " + std::to_string(c.s),
                         google::GLOG_WARNING));
        const auto human = option->get().human_controller;
        EXPECT_EQ(human.auto_zoom_enable, c.enable);
        EXPECT_EQ(human.auto_zoom_scale, c.scale < 0 ? kScaleBefore : c.scale);
        EXPECT_FLOAT_EQ(zoom->ref.load(), c.ref < 0 ? kRefBefore : c.ref);
        EXPECT_EQ(human.part_mode, c.part < 0 ? kPartBefore : c.part);
        EXPECT_EQ(m->get_tracker_sub_mode(), current) << "only a change stores the sub mode";
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(stored(), file))
            << "nothing persisted";
    }
}

// One change at a time: the second waits for the first and leaves the mode
// the first entered.
TEST_F(WorkModeManagerTest, ConcurrentChangesAreSerialised) {
    placeGimbal(0, 0);
    startIn(M::NORMAL);
    clearCommands();
    LogCapture log;
    std::atomic<bool> firstOk{false};
    std::thread first([&] { firstOk = m->set_mode_sync(M::HAND_TRACKING, 0, false, false, nullptr); });
    // The first change is moving the gimbal to the hand-tracking view.
    ASSERT_TRUE(h.waitCommands(GimbalCmd::TRIGGER_PRESET));
    const bool secondOk = m->set_mode_sync(M::NORMAL, 0, true, false, nullptr);
    first.join();
    EXPECT_TRUE(firstOk.load());
    EXPECT_TRUE(secondOk);
    EXPECT_EQ(m->get_mode(), M::NORMAL);
    const auto exits = log.find("Exit from ");
    ASSERT_EQ(exits.size(), 2u);
    EXPECT_NE(exits[0].find("Exit from NORMAL, enter to HAND-TRACKING"), std::string::npos);
    EXPECT_NE(exits[1].find("Exit from HAND-TRACKING, enter to NORMAL"), std::string::npos);
    EXPECT_TRUE(singleton_TaskHandpose()->is_enabled());
}

// A mode that names none of the six is a failed change, forced or not, and
// nothing reaches the tasks or the camera.
TEST_F(WorkModeManagerTest, UnknownModeIsRefused) {
    startIn(M::GROUP, 0);
    clearCommands();
    const size_t before = notifications().size();
    for (const bool force : {false, true}) {
        LogCapture log;
        EXPECT_FALSE(m->set_mode_sync(static_cast<M>(7), 1, false, force, BufferRaw::make("")));
        EXPECT_TRUE(log.contains("Set workmode from GROUP to UNKNOWN failed.", google::GLOG_WARNING));
        EXPECT_EQ(m->get_mode(), M::GROUP);
        EXPECT_EQ(m->get_tracker_sub_mode(), 0);
        EXPECT_TRUE(singleton_TaskAutoFraming()->is_enabled());
    }
    drain();
    EXPECT_EQ(notifications().size(), before);
    EXPECT_TRUE(h.cameraSim().commands(CameraCmd::SET_ZOOM_RATIO).empty());

    LogCapture log;
    EXPECT_TRUE(m->mode_changed_cb(static_cast<M>(7), M::NORMAL)(0, false, nullptr));
    EXPECT_TRUE(log.contains("handler not found, skipped.", google::GLOG_WARNING));
}

}  // namespace
