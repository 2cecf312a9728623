// The hand-tracker task on annotated large images with the bundled part
// detector: which hand it follows and publishes, its detection crop and
// scale filter, the wait before the preset move, and resets.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DetectorEnv.h"
#include "Device/Camera.h"
#include "Device/GimbalUtil.h"
#include "Device/WorkModeManager.h"
#include "HandposeFixture.h"
#include "Settings/AiOptions.h"
#include "TaskFunc/TargetTraceManager.h"
#include "Tasks/TaskHandTracker.h"
#include "kelo_core/Clock.h"
#include "kelo_util/FrameResources.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"

namespace {

const BoundBox<float> kLeftHand(0.2f, 0.3f, 0.26f, 0.36f);
const BoundBox<float> kRightHand(0.7f, 0.3f, 0.76f, 0.36f);

AnnotatedObject withHands(std::vector<BoundBox<float>> hands) {
    AnnotatedObject o = subject(1, {0.3f, 0.2f, 0.6f, 0.95f});
    for (const auto& b : hands) o.hands.push_back({b, 0});
    return o;
}

class HandTracker : public HandposeFixture {
protected:
    void SetUp() override {
        HandposeFixture::SetUp();
        ASSERT_TRUE(
            WorkModeManager::Instance()->set_mode_sync(WorkModeEnum::HAND_TRACKING, 0, false, true, nullptr));
        setSettings(false, 3.0f);
        task->enabled(true);
        task->reset();
    }
    void TearDown() override {
        WorkModeManager::Instance()->set_mode_sync(WorkModeEnum::NORMAL, 0, false, true, nullptr);
    }
    static void setSettings(bool leftHand, float outsideSeconds) {
        const auto& option = AiOptions::Instance().hand_tracking_option;
        auto data = option->get();
        data.left_hand = leftHand;
        data.outside_seconds_for_reset = outsideSeconds;
        option->set(data, false, false);
    }
    void pass(const std::vector<BoundBox<float>>& hands, int width = 1280, int height = 720) {
        auto store = singleton_FrameResourceStore();
        CombFidMapResBaseRW entry;
        entry.fid = ++fid;
        entry.mapIn = store->prepare(fid, 2, 1, 1);
        convert<ResourceImage>(entry.mapIn.at(2), "test")
            ->set_image(annotated_image(width, height, {withHands(hands)}));
        TaskDependency depend;
        depend.id8resVec = {entry};
        // Stamped as a camera in real time does: its clock is the time source.
        depend.frameTimeUs =
            std::chrono::duration_cast<std::chrono::microseconds>(timesource::now().time_since_epoch())
                .count();
        task->run_once(depend);
    }
    std::pair<bool, BoundBox<float>> published() const {
        std::lock_guard<std::mutex> lock(task->mutex);
        return {task->hand_valid, task->hand_box};
    }
    // Frames with the hands until one is followed.
    void follow(const std::vector<BoundBox<float>>& hands) {
        for (int f = 0; f < 10 && !published().first; ++f) pass(hands);
        ASSERT_TRUE(published().first) << "no hand followed";
    }
    // Frames without hands until the hand's trace has aged out.
    void lose() {
        for (int f = 0; f < 30 && published().first; ++f) pass({});
        ASSERT_FALSE(published().first) << "the hand is still followed";
    }

    const std::shared_ptr<TaskHandTracker> task = singleton_TaskHandTracker();
    int64_t fid = 9000;
};

}  // namespace

TEST_F(HandTracker, TheDetectionCropSpansOneAndAHalfViews) {
    struct Case {
        float camera, preset;
        float side;
    };
    const Case cases[] = {{2, 3, 0.75f}, {3, 2, 0.75f}, {3, 3, 0.5f},
                          {4, 1, 1},     {1.2f, 4, 1},  {1.5f, 1.5f, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.camera) + " / " + std::to_string(c.preset));
        const BoundBox<float> crop = TaskHandTracker::detection_crop(c.camera, c.preset);
        EXPECT_NEAR(crop.width(), c.side, 1e-6);
        EXPECT_NEAR(crop.height(), c.side, 1e-6);
        EXPECT_NEAR(crop.cx(), 0.5f, 1e-6);
        EXPECT_NEAR(crop.cy(), 0.5f, 1e-6);
    }
}

TEST_F(HandTracker, TheFirstTrackedFrameSendsTheRawScale) {
    std::shared_ptr<TaskHandTracker::ScaleFilter> filter;
    EXPECT_EQ(TaskHandTracker::filter_scale(filter, 0.4f), 0.4f);
    ASSERT_TRUE(filter);
    // P' = 0.1 + 10, K = P' / (P' + 100).
    const float k = 10.1f / 110.1f;
    EXPECT_NEAR(TaskHandTracker::filter_scale(filter, 0.6f), 0.4f + k * 0.2f, 1e-6);
    EXPECT_NEAR(filter->variance, (1 - k) * 10.1f, 1e-5);
}

TEST_F(HandTracker, TheHandOnTheConfiguredSideIsFollowed) {
    struct Case {
        const char* name;
        bool leftHand, mirror;
        BoundBox<float> expected;
    };
    const Case cases[] = {
        {"left hand: the larger centre x", true, false, kRightHand},
        {"left hand, mirrored: the smaller", true, true, kLeftHand},
        {"right hand: the smaller", false, false, kLeftHand},
        {"right hand, mirrored: the larger", false, true, kRightHand},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h.cameraSim().setMirror(c.mirror);
        ASSERT_TRUE(eventually([&] { return (h.camera()->get_status().mirror != 0) == c.mirror; }));
        setSettings(c.leftHand, 3.0f);
        task->reset();
        follow({kLeftHand, kRightHand});
        EXPECT_NEAR(published().second.cx(), c.expected.cx(), 0.01f);
        EXPECT_NEAR(published().second.cy(), c.expected.cy(), 0.01f);
    }
    h.cameraSim().setMirror(false);
    ASSERT_TRUE(eventually([&] { return h.camera()->get_status().mirror == 0; }));
}

TEST_F(HandTracker, AHandMissingLongerThanTheSetTimeSendsTheGimbalToTheView) {
    follow({kRightHand});
    timesource::ManualTime time;
    h.settle();
    // The gimbal stands well away from the task's view, and the service
    // knows it: the preset move cannot arrive while the clock stands still.
    const auto seenAway = [&] { return std::fabs(h.gimbal()->get_status().yaw_euler_d - 30) < 0.5f; };
    h.sim().setAngles({0, 0, 30});
    h.advanceAndSync(time, 50);
    ASSERT_TRUE(eventually(seenAway)) << "the service does not see the gimbal where it stands";
    h.drainAndClear();
    LogCapture log;
    // 2.9 s without a hand: it resumes.
    lose();
    time.advance_ms(2900);
    pass({});
    follow({kRightHand});
    EXPECT_FALSE(log.contains("Back to Preset"));
    // More than 3 s: one preset move, the task off while it runs. Following
    // moved the gimbal: once every command has reached it, it stands away
    // from the view again, and the service knows it before the move starts.
    lose();
    h.drainAndClear();
    h.sim().setAngles({0, 0, 30});
    h.advanceAndSync(time, 3100);
    ASSERT_TRUE(eventually(seenAway));
    pass({});
    pass({});
    EXPECT_EQ(log.find("Back to Preset: Target lost too long.", google::GLOG_WARNING).size(), 1u);
    EXPECT_FALSE(task->is_enabled());
    EXPECT_EQ(gimbalCommandsOf(GimbalCmd::TRIGGER_PRESET), 1u) << "one preset move";
    // The move ends (on arrival or by its time-out): reset and on again.
    for (int i = 0; i < 30 && !task->is_enabled(); ++i) {
        time.advance_ms(200);
        eventually([&] { return task->is_enabled(); }, 50);
    }
    EXPECT_TRUE(task->is_enabled());
    EXPECT_EQ(log.find("Back to Preset").size(), 1u);
    EXPECT_EQ(gimbalCommandsOf(GimbalCmd::TRIGGER_PRESET), 1u);
}

TEST_F(HandTracker, AResetFromAnotherThreadActsBetweenFrames) {
    follow({kRightHand});
    std::thread other([&] { task->reset(); });
    other.join();
    EXPECT_FALSE(published().first) << "the published box goes at once";
    EXPECT_EQ(published().second, BoundBox<float>());
    LogCapture log;
    // The next frame starts afresh: new traces must be confirmed again.
    pass({kRightHand});
    EXPECT_FALSE(published().first);
    follow({kRightHand});
    EXPECT_TRUE(log.contains("Hand Target Refound.", google::GLOG_WARNING));
}

TEST_F(HandTracker, AnOrientationChangeResetsAndEndsTheFrame) {
    follow({kRightHand});
    LogCapture log;
    pass({kRightHand}, 720, 1280);
    EXPECT_TRUE(log.contains("HandTracker changed from Landscape to Portrait", google::GLOG_WARNING));
    EXPECT_FALSE(published().first);
    follow({kRightHand});
    pass({kRightHand}, 1280, 720);
    EXPECT_TRUE(log.contains("HandTracker changed from Portrait to Landscape", google::GLOG_WARNING));
}

TEST_F(HandTracker, OutsideTheHandTrackingModeNothingHappens) {
    ASSERT_TRUE(WorkModeManager::Instance()->set_mode_sync(WorkModeEnum::NORMAL, 0, false, true, nullptr));
    task->enabled(true);
    for (int f = 0; f < 6; ++f) pass({kRightHand});
    EXPECT_FALSE(published().first);
}
