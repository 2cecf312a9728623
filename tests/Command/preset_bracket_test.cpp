// The bracket of a preset move, the pre- and post-actions, in each work mode
// on the simulated devices.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Command/command_handler.h"
#include "Device/WorkModeFixture.h"
#include "Device/WorkModeManager.h"
#include "Mix/commif.h"
#include "TaskFunc/GimbalController.h"
#include "Tasks/TaskAutoFraming.h"
#include "Tasks/TaskHandTracker.h"
#include "UserInfo/TargetGroup.h"
#include "kelo_core/Clock.h"
#include "support/LogCapture.h"

namespace {

constexpr int kCameraWorkMode = 14;  // the work-mode notice

// ---- the bracket of a move ------------------------------------------------------

class PresetBracketTest : public WorkModeFixture {
protected:
    // A test that fails between a pre-action and a post-action would otherwise leave the
    // controller disabled for the next test.
    void TearDown() override {
        GimbalController::Instance()->enabled.store(true);
        WorkModeFixture::TearDown();
    }
};

TEST_F(PresetBracketTest, PreActionStopsWhatTheModeDrives) {
    struct Case {
        WorkModeEnum mode;
        bool pauses;
    };
    const Case kCases[] = {
        {WorkModeEnum::NORMAL, false},  {WorkModeEnum::GROUP, true},
        {WorkModeEnum::TRACKING, true}, {WorkModeEnum::HAND_TRACKING, true},
        {WorkModeEnum::DESKTOP, false}, {WorkModeEnum::WHITE_BOARD, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        startIn(c.mode);
        // One stored target, so that the TRACKING case can be seen to empty the reader's targets.
        singleton_TargetGroup()->store_roi(
            std::vector<BoundBox<float>>{BoundBox<float>(0.1f, 0.1f, 0.3f, 0.5f)}, true, POINT, HUMAN);
        const bool framing = singleton_TaskAutoFraming()->is_enabled();
        const bool hands = singleton_TaskHandTracker()->is_enabled();
        {
            // The clock stands still in this scope. The pre-action runs on its own thread, so the
            // test can watch it stay blocked and then free it by advancing time.
            timesource::ManualTime time;
            h.settle();
            std::atomic<bool> done{false};
            std::thread pre([&] {
                trigger_preset_pre_action();
                done.store(true);
            });
            // A pausing mode must still be blocked after 100 ms of waiting, and 200 ms of manual
            // time releases it. The other modes return without the clock moving.
            if (c.pauses) {
                EXPECT_TRUE(staysFalse([&] { return done.load(); }, 100));
                time.advance_ms(200);
            }
            EXPECT_TRUE(eventually([&] { return done.load(); }));
            pre.join();
        }
        // In every mode the pre-action disables the controller, but each mode stops only what it
        // drives: TRACKING empties the reader's targets, GROUP turns framing off and HAND_TRACKING
        // turns the hand tracker off. The other modes keep what they had before.
        EXPECT_FALSE(GimbalController::Instance()->enabled.load());
        EXPECT_EQ(singleton_TargetGroup()->fetch_property(targetupdater::kReader, false).empty(),
                  c.mode == WorkModeEnum::TRACKING);
        EXPECT_EQ(singleton_TaskAutoFraming()->is_enabled(), c.mode == WorkModeEnum::GROUP ? false : framing);
        EXPECT_EQ(singleton_TaskHandTracker()->is_enabled(),
                  c.mode == WorkModeEnum::HAND_TRACKING ? false : hands);
        trigger_preset_post_action(true);
        EXPECT_TRUE(GimbalController::Instance()->enabled.load());
        EXPECT_EQ(WorkModeManager::Instance()->get_mode(), c.mode);  // a reached preset leaves the mode
        commif::clear();
    }
}

// A missed preset sets NORMAL even when the mode already is NORMAL, so the work-mode notice count
// must grow in both passes.
TEST_F(PresetBracketTest, AMissedPresetForcesNormalAlsoFromNormal) {
    for (const WorkModeEnum from : {WorkModeEnum::DESKTOP, WorkModeEnum::NORMAL}) {
        startIn(from);
        const size_t notices = h.reports(kCameraWorkMode).size();
        trigger_preset_pre_action();
        // Made after the pre-action, so that only the post-action's lines are searched.
        LogCapture log;
        trigger_preset_post_action(false);
        EXPECT_TRUE(log.contains("preset is not reached, force to normal mode."));
        EXPECT_EQ(WorkModeManager::Instance()->get_mode(), WorkModeEnum::NORMAL);
        EXPECT_TRUE(eventually([&] { return h.reports(kCameraWorkMode).size() > notices; }));
        EXPECT_TRUE(GimbalController::Instance()->enabled.load());
    }
}

// The two moves overlap. The first post-action leaves the controller off, and only the second one
// turns it back on.
TEST_F(PresetBracketTest, OverlappingMovesKeepTheControllerOffUntilTheLastEnds) {
    trigger_preset_pre_action();
    trigger_preset_pre_action();
    trigger_preset_post_action(true);
    EXPECT_FALSE(GimbalController::Instance()->enabled.load());
    // Made between the two post-actions, so the enabled line is shown to come from the last one.
    LogCapture log;
    trigger_preset_post_action(true);
    EXPECT_TRUE(GimbalController::Instance()->enabled.load());
    EXPECT_TRUE(log.contains("Gimbal Controller is enabled."));
}

}  // namespace
