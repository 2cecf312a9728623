/*
 * Checks SelectStatus, a selecting flag with a selection mode that other threads block on through
 * wait_until, and the commif selection calls that act on the process-wide instance. Waiter runs
 * one wait on its own thread and reports through an atomic flag, which the tests poll with
 * eventually, or with staysFalse for a bounded time. The first three tests use a local status. The
 * last two use the singletons after init_target_env, and the final one empties the targets with
 * commif::clear.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Mix/SelectStatus.h"
#include "Mix/commif.h"
#include "UserInfo/TargetTestEnv.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"

namespace {

using datashared::SelectTarget;

// A waiter on its own thread; done() once wait_until returned.
class Waiter {
public:
    // thread_ is declared after done_ and result_, so both exist before the lambda can write them.
    // result_ is written before the atomic done_ is set, so result() read after done() turns true
    // sees the value.
    Waiter(const SelectStatus& status, bool wanted)
        : thread_([this, &status, wanted] {
              result_ = status.wait_until(wanted);
              done_ = true;
          }) {}
    // Joining here means a waiter that is never released keeps its test from ending.
    ~Waiter() { thread_.join(); }
    bool done() const { return done_.load(); }
    SelectStatus::Status result() const { return result_; }

private:
    std::atomic<bool> done_{false};
    SelectStatus::Status result_;
    std::thread thread_;
};

// A negative ("still waiting") can only be observed over some time; long
// enough for a woken waiter on a busy machine to return.
constexpr int kStillWaitingMs = 300;

// A new status is not selecting and is in app-pick mode, so waiting for false returns without any
// writer.
TEST(SelectStatus, WaitingForTheCurrentValueReturnsAtOnce) {
    SelectStatus status;
    const auto got = status.wait_until(false);
    EXPECT_FALSE(got.selecting);
    EXPECT_EQ(got.mode, SelectTarget::SELECTION_APP_PICK);
}

// The waiter stays blocked for the whole bounded check, and the one write of mode and flag
// releases it with that mode.
TEST(SelectStatus, WaitForTrueReturnsWithTheWritersMode) {
    SelectStatus status;
    Waiter waiter(status, true);
    EXPECT_TRUE(staysFalse([&] { return waiter.done(); }, kStillWaitingMs));
    status.set(SelectTarget::SELECTION_HAND_POSE, true);
    ASSERT_TRUE(eventually([&] { return waiter.done(); }));
    EXPECT_TRUE(waiter.result().selecting);
    EXPECT_EQ(waiter.result().mode, SelectTarget::SELECTION_HAND_POSE);
}

// set(true) with no mode keeps app pick. Both waiters want false and are released together by the
// one write that changes the flag.
TEST(SelectStatus, RepeatedWritesWakeButDoNotRelease) {
    SelectStatus status;
    status.set(SelectTarget::SELECTION_APP_PICK, true);
    Waiter first(status, false), second(status, false);
    for (int i = 0; i < 2; ++i) {
        status.set(true);  // the same value again: woken, still waiting
        EXPECT_TRUE(staysFalse([&] { return first.done() || second.done(); }, kStillWaitingMs));
    }
    status.set(false);
    EXPECT_TRUE(eventually([&] { return first.done() && second.done(); }));
    EXPECT_FALSE(first.result().selecting);
}

// While a hand-pose selection runs, the status reads busy and selecting but not app picking.
TEST(SelectStatus, BusyAndAppPickingDuringAHandPoseSelection) {
    init_target_env();
    const auto status = singleton_SelectStatus();
    status->set(SelectTarget::SELECTION_HAND_POSE, true);
    EXPECT_TRUE(commif::selection::is_busy());
    EXPECT_TRUE(commif::is_selecting());
    EXPECT_FALSE(commif::selection::is_app_picking());
    status->set(SelectTarget::SELECTION_HAND_POSE, false);

    // Stopping afterwards keeps the hand-pose mode and the lowered flag.
    EXPECT_EQ(commif::selection::select_stop(), 0);
    EXPECT_EQ(status->get().mode, SelectTarget::SELECTION_HAND_POSE);
    EXPECT_FALSE(status->get().selecting);
}

// A thread blocked in is_selecting_block(true) is released when select_start raises the flag, so
// the join shows that start set it; start also empties the target list. A target stored afterwards
// survives select_stop.
TEST(SelectStatus, StartClearsTheTargetsAndStopKeepsThem) {
    init_target_env();
    singleton_TargetGroup()->store_roi(BoundBox<float>(0, 0, 1, 1), true, POINT, HUMAN, "");
    std::thread blocked([] { commif::is_selecting_block(true); });
    EXPECT_EQ(commif::selection::select_start(), 0);
    blocked.join();
    EXPECT_EQ(commif::target_num(), 0u);
    EXPECT_TRUE(commif::selection::is_app_picking());

    singleton_TargetGroup()->store_roi(BoundBox<float>(0, 0, 1, 1), false, POINT, HUMAN, "");
    EXPECT_EQ(commif::selection::select_stop(), 0);
    EXPECT_FALSE(commif::selection::is_busy());
    EXPECT_EQ(commif::target_num(), 1u);
    commif::clear();
}

}  // namespace
