// The lock-step order of the pipelines' passes on one frame: a pipeline
// passes a frame only after each pipeline made before it has passed it, or
// waits for inputs it does not have, or has every task off.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Pipelines/LockStepOrder.h"
#include "support/Eventually.h"

namespace {

struct Fake {
    std::atomic<bool> hasInputs{false};
    std::atomic<bool> tasksOff{false};
    LockStepOrder::Member member() {
        return {[this](int64_t) { return hasInputs.load(); }, [this] { return tasksOff.load(); }};
    }
};

TEST(LockStepOrder, APassWaitsForThePipelinesBeforeIt) {
    struct Case {
        const char* name;
        // What the first pipeline does while the second asks for its turn on frame 5.
        bool waiting, hasInputs, tasksOff;
        int64_t passed;  // -1: nothing yet
        bool secondGoesFirst;
    };
    const Case cases[] = {
        {"first busy with the frame", false, true, false, -1, false},
        {"first about to take the frame", true, true, false, 4, false},
        {"first waits for inputs it lacks", true, false, false, 4, true},
        {"first has passed the frame", false, true, false, 5, true},
        {"first has every task off", false, true, true, 4, true},
    };
    for (const Case& c : cases) {
        LockStepOrder order;
        Fake first, second;
        first.hasInputs = c.hasInputs;
        first.tasksOff = c.tasksOff;
        auto firstSeat = order.join(first.member());
        auto secondSeat = order.join(second.member());
        firstSeat->set_waiting(c.waiting);
        if (c.passed >= 0) firstSeat->passed(c.passed);

        std::atomic<bool> turned{false};
        std::thread asking([&] {
            secondSeat->take_turn(5, nullptr);
            turned = true;
        });
        if (c.secondGoesFirst) {
            EXPECT_TRUE(eventually([&] { return turned.load(); }, 1000)) << c.name;
        } else {
            EXPECT_TRUE(staysFalse([&] { return turned.load(); }, 50)) << c.name;
            // The first passes the frame: the second goes on.
            firstSeat->passed(5);
            EXPECT_TRUE(eventually([&] { return turned.load(); }, 1000)) << c.name;
        }
        asking.join();
    }
}

TEST(LockStepOrder, AnAbortEndsTheWaitAndALeavingPipelineFreesTheOrder) {
    LockStepOrder order;
    Fake first, second;
    auto firstSeat = order.join(first.member());
    auto secondSeat = order.join(second.member());
    std::atomic<bool> stop{false}, returned{false};
    std::thread asking([&] {
        secondSeat->take_turn(1, [&] { return stop.load(); });
        returned = true;
    });
    EXPECT_TRUE(staysFalse([&] { return returned.load(); }, 50));
    stop = true;
    EXPECT_TRUE(eventually([&] { return returned.load(); }, 1000));
    asking.join();

    firstSeat.reset();
    secondSeat->take_turn(2, nullptr);  // nobody before it any more: at once
}

}  // namespace
