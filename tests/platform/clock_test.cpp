#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kelo_core/Clock.h"
#include "support/Eventually.h"

TEST(Clock, ManualTimeDrivesStopwatch) {
    timesource::ManualTime manual;
    Clock<> clock;
    EXPECT_EQ(clock.elapsed_ms(), 0.0);
    manual.advance_ms(150);
    EXPECT_DOUBLE_EQ(clock.elapsed_ms(), 150.0);
    EXPECT_DOUBLE_EQ(clock.elapsed_s(), 0.15);
    clock.reset();
    manual.advance_ms(20);
    EXPECT_DOUBLE_EQ(clock.elapsed_ms(), 20.0);
}

TEST(Clock, RealTimeMovesForward) {
    Clock<> clock;
    const double a = clock.elapsed_ms();
    const double b = clock.elapsed_ms();
    EXPECT_GE(a, 0.0);
    EXPECT_GE(b, a);
}

TEST(Clock, SleeperWakesOnAdvanceAndOnInterrupt) {
    timesource::ManualTime manual;
    timesource::Sleeper sleeper;
    std::atomic<int> woke{0};
    const auto due = timesource::now() + std::chrono::seconds(10);
    std::thread sleeping([&] {
        EXPECT_TRUE(sleeper.sleep_until(due));
        woke = 1;
        EXPECT_FALSE(sleeper.sleep_for(std::chrono::hours(1)));
        woke = 2;
    });
    manual.advance(std::chrono::seconds(9));
    // Not due yet: a wake-up re-checks and sleeps on.
    EXPECT_EQ(woke.load(), 0);
    manual.advance(std::chrono::seconds(1));
    EXPECT_TRUE(eventually([&] { return woke.load() == 1; }));
    sleeper.interrupt();
    sleeping.join();
    EXPECT_EQ(woke.load(), 2);
    // Interrupted for good: later sleeps end at once.
    EXPECT_FALSE(sleeper.sleep_for(std::chrono::hours(1)));
}

// Readers on other threads never see the time source go back, whether the
// switch to manual time or back comes between their readings: a reading of
// the real clock begun before the switch is never later than where the
// manual time starts.
TEST(Clock, TheSourceNeverGoesBackAcrossTheSwitches) {
    std::atomic<bool> stop{false};
    std::atomic<long> backwards{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            timesource::TimePoint last = timesource::now();
            while (!stop.load()) {
                const timesource::TimePoint t = timesource::now();
                if (t < last) ++backwards;
                last = t;
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        timesource::ManualTime manual;
        manual.advance(std::chrono::microseconds(1));
    }
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(backwards.load(), 0);
}
