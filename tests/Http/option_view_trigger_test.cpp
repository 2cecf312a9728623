// The option view's preset trigger on the manual clock: the view called as
// the HTTP server calls it, beside the simulated gimbal and camera, in each
// work mode; when it answers, what the move's bracket stops and restarts,
// and what a preset that is never reached leaves.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Device/WorkModeFixture.h"
#include "Device/WorkModeManager.h"
#include "Http/OptionView.h"
#include "TaskFunc/GimbalController.h"
#include "UserInfo/TargetGroup.h"
#include "kelo_core/Clock.h"
#include "support/LogCapture.h"
#include "webcc/Message.h"

namespace {

class OptionTriggerTest : public WorkModeFixture {
protected:
    void TearDown() override {
        GimbalController::Instance()->enabled.store(true);
        WorkModeFixture::TearDown();
    }

    webcc::ResponsePtr post(const std::string& body) {
        return view.Post(std::make_shared<webcc::Request>("POST", "/zemrix/vexa5/ai/option", body));
    }

    void addPreset(int id, float pan) {
        const auto answer = post(R"({"cmd":"GimbalAddPreset","pitch":0,"roll":0,"ratio":1,"id":)" +
                                 std::to_string(id) + R"(,"pan":)" + std::to_string(pan) + "}");
        ASSERT_EQ(answer->code(), 200);
    }

    void oneTarget() {
        singleton_TargetGroup()->store_roi(
            std::vector<BoundBox<float>>{BoundBox<float>(0.1f, 0.1f, 0.3f, 0.5f)}, true, POINT, HUMAN);
        ASSERT_FALSE(targetsGone());
    }

    static bool targetsGone() {
        return singleton_TargetGroup()->fetch_property(targetupdater::kReader, false).empty();
    }

    // Posts the trigger of `id` on a thread of its own, as a server worker would.
    void triggerOnWorker(int id) {
        answered.store(false);
        worker = std::thread([this, id] {
            answer = post(R"({"cmd":"GimbalTriggerPreset","id":)" + std::to_string(id) + "}");
            answered.store(true);
        });
    }

    void joinWorker() {
        if (worker.joinable()) worker.join();
    }

    OptionView view;
    std::thread worker;
    std::atomic<bool> answered{false};
    webcc::ResponsePtr answer;
};

// Tracking: the answer waits for the pause of the pre-action, which has
// dropped the targets and taken the gimbal from the controller; on arrival
// the controller steers again and the mode stays.
TEST_F(OptionTriggerTest, InTrackingTheAnswerFollowsThePauseAndArrivalRestoresTheController) {
    ASSERT_NO_FATAL_FAILURE(addPreset(31, 12.0f));
    startIn(WorkModeEnum::TRACKING);
    ASSERT_NO_FATAL_FAILURE(oneTarget());
    LogCapture log;
    {
        timesource::ManualTime time;
        h.settle();
        triggerOnWorker(31);
        EXPECT_TRUE(staysFalse([&] { return answered.load(); }, 100));
        EXPECT_TRUE(targetsGone());
        EXPECT_FALSE(GimbalController::Instance()->enabled.load());
        time.advance_ms(200);
        ASSERT_TRUE(eventually([&] { return answered.load(); }));
        joinWorker();
        EXPECT_EQ(answer->code(), 200);
        EXPECT_EQ(answer->data(), "");
        EXPECT_TRUE(log.contains("shutdown task controller", google::GLOG_WARNING));

        for (int ms = 0; ms < 3000 && !log.contains("preset(31) has been reached."); ms += 100)
            h.advanceAndSync(time, 100);
        ASSERT_TRUE(eventually([&] { return log.contains("Gimbal Controller is enabled."); }));
    }
    EXPECT_TRUE(log.contains("preset(31) has been reached.", google::GLOG_WARNING));
    EXPECT_TRUE(log.contains("preset is reached, workmode is set by camera."));
    EXPECT_FALSE(log.contains("not reached due to timeout"));
    EXPECT_TRUE(GimbalController::Instance()->enabled.load());
    EXPECT_EQ(m->get_mode(), WorkModeEnum::TRACKING);
    EXPECT_NEAR(h.gimbal()->get_status().yaw_motor_d, 12.0f, 1.0f);
}

// A gimbal that never gets there: after ten seconds of waiting the post-action
// forces the normal mode and gives the gimbal back to the controller.
TEST_F(OptionTriggerTest, APresetNeverReachedTimesOutIntoNormal) {
    ASSERT_NO_FATAL_FAILURE(addPreset(32, 40.0f));
    startIn(WorkModeEnum::TRACKING);
    LogCapture log;
    {
        timesource::ManualTime time;
        h.settle();
        // The service hears nothing more of the gimbal: for it, it never moves.
        h.quiesce();
        triggerOnWorker(32);
        for (int ms = 0; ms < 2000 && !answered.load(); ms += 200) {
            time.advance_ms(200);
            eventually([&] { return answered.load(); }, 100);
        }
        ASSERT_TRUE(eventually([&] { return answered.load(); }));
        joinWorker();
        EXPECT_EQ(answer->code(), 200);

        const std::string timedOut = "preset(32) not reached due to timeout (10000 ms.)";
        for (int ms = 200; ms < 9800; ms += 200) time.advance_ms(200);
        EXPECT_TRUE(staysFalse([&] { return log.contains(timedOut); }, 300));
        EXPECT_FALSE(GimbalController::Instance()->enabled.load());
        // Past the time-out (the wait gives up only once it is beyond it);
        // the change to normal pauses on the same clock.
        time.advance_ms(300);
        for (int ms = 0; ms < 2000 && !log.contains("Gimbal Controller is enabled."); ms += 200) {
            time.advance_ms(200);
            eventually([&] { return log.contains("Gimbal Controller is enabled."); }, 50);
        }
        ASSERT_TRUE(eventually([&] { return log.contains("Gimbal Controller is enabled."); }));
        EXPECT_TRUE(log.contains(timedOut, google::GLOG_ERROR));
    }
    EXPECT_TRUE(log.contains("preset is not reached, force to normal mode."));
    EXPECT_FALSE(log.contains("has been reached"));
    EXPECT_EQ(m->get_mode(), WorkModeEnum::NORMAL);
    EXPECT_TRUE(GimbalController::Instance()->enabled.load());
}

// Normal: nothing to stop, so no pause; the clock stands still and the answer
// comes anyway. An id no preset has runs neither action.
TEST_F(OptionTriggerTest, InNormalTheAnswerComesWithoutThePause) {
    ASSERT_NO_FATAL_FAILURE(addPreset(33, 5.0f));
    startIn(WorkModeEnum::NORMAL);
    LogCapture log;
    {
        timesource::ManualTime time;
        h.settle();
        const auto unknown = post(R"({"cmd":"GimbalTriggerPreset","id":34})");
        EXPECT_EQ(unknown->code(), 200);
        EXPECT_FALSE(log.contains("Gimbal Controller is disabled."));
        EXPECT_TRUE(GimbalController::Instance()->enabled.load());

        triggerOnWorker(33);
        ASSERT_TRUE(eventually([&] { return answered.load(); }));
        joinWorker();
        EXPECT_EQ(answer->code(), 200);
        EXPECT_TRUE(log.contains("Gimbal Controller is disabled."));
        for (int ms = 0; ms < 3000 && !log.contains("preset(33) has been reached."); ms += 100)
            h.advanceAndSync(time, 100);
        ASSERT_TRUE(eventually([&] { return log.contains("Gimbal Controller is enabled."); }));
    }
    EXPECT_FALSE(log.contains("shutdown task controller"));
    EXPECT_EQ(m->get_mode(), WorkModeEnum::NORMAL);
}

}  // namespace
