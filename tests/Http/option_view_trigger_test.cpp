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

#include "Device/Gimbal.h"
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
    // Moves the manual clock on, a step at a time, until `cond` holds: a
    // thread that sleeps on it wakes whenever it got to its sleep.
    template <typename Cond>
    static bool advanceUntil(timesource::ManualTime& time, Cond cond) {
        return eventually(
            [&] {
                if (cond()) return true;
                time.advance_ms(200);
                return cond();
            },
            5000, 100);
    }

    // As advanceUntil, with the simulated gimbal stepped to each new time
    // and its pushes stored, so that the service sees it move.
    template <typename Cond>
    bool moveUntil(timesource::ManualTime& time, Cond cond) {
        return eventually(
            [&] {
                if (cond()) return true;
                h.advanceAndSync(time, 100);
                return cond();
            },
            5000, 1);
    }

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
        EXPECT_TRUE(eventually([&] { return targetsGone(); }));
        EXPECT_TRUE(eventually([&] { return !GimbalController::Instance()->enabled.load(); }));
        EXPECT_TRUE(staysFalse([&] { return answered.load(); }, 100));
        ASSERT_TRUE(advanceUntil(time, [&] { return answered.load(); }));
        joinWorker();
        EXPECT_EQ(answer->code(), 200);
        EXPECT_EQ(answer->data(), "");
        EXPECT_TRUE(log.contains("shutdown task controller", google::GLOG_WARNING));

        ASSERT_TRUE(moveUntil(time, [&] { return log.contains("Gimbal Controller is enabled."); }));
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
        ASSERT_TRUE(advanceUntil(time, [&] { return answered.load(); }));
        joinWorker();
        EXPECT_EQ(answer->code(), 200);

        // The wait started at the answer, or a step of the clock later: nine
        // seconds on, it is still waiting.
        const std::string timedOut = "preset(32) not reached due to timeout (10000 ms.)";
        time.advance_ms(9000);
        EXPECT_TRUE(staysFalse([&] { return log.contains(timedOut); }, 300));
        EXPECT_FALSE(GimbalController::Instance()->enabled.load());
        // Past the time-out, never exactly on it (the wait gives up only once
        // it is beyond it); the change to normal pauses on the same clock.
        time.advance_ms(1250);
        ASSERT_TRUE(advanceUntil(time, [&] { return log.contains("Gimbal Controller is enabled."); }));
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
        ASSERT_TRUE(moveUntil(time, [&] { return log.contains("Gimbal Controller is enabled."); }));
    }
    EXPECT_FALSE(log.contains("shutdown task controller"));
    EXPECT_EQ(m->get_mode(), WorkModeEnum::NORMAL);
}

}  // namespace
