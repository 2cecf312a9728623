#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

// The frames' time: the time source until a lock-step camera starts it, then
// the frames' camera time alone, laid on from where it started and never
// going back when the camera starts its time afresh.
TEST(Clock, FrameTimeMovesWithTheFramesOnly) {
    timesource::ManualTime manual;
    timesource::clear_frame_time();
    Clock<timesource::FrameTime> stopwatch;
    manual.advance_ms(10);
    EXPECT_DOUBLE_EQ(stopwatch.elapsed_ms(), 10.0) << "the time source before the first frame";

    timesource::set_frame_time(std::chrono::microseconds(5'000'000));
    EXPECT_DOUBLE_EQ(stopwatch.elapsed_ms(), 10.0) << "the first frame starts where the time source is";
    manual.advance_ms(500);
    EXPECT_DOUBLE_EQ(stopwatch.elapsed_ms(), 10.0) << "no frame, no time";
    timesource::set_frame_time(std::chrono::microseconds(5'033'333));
    EXPECT_NEAR(stopwatch.elapsed_ms(), 43.333, 1e-9);
    EXPECT_NEAR(global_frame_elapsed_ms() - global_elapsed_ms(), -(500.0 - 33.333), 1e-6);

    // A new camera from 0: the time stays, then goes on with it.
    timesource::set_frame_time(std::chrono::microseconds(0));
    EXPECT_NEAR(stopwatch.elapsed_ms(), 43.333, 1e-9);
    timesource::set_frame_time(std::chrono::microseconds(33'333));
    EXPECT_NEAR(stopwatch.elapsed_ms(), 76.666, 1e-9);

    timesource::clear_frame_time();
    EXPECT_EQ(timesource::frame_now(), timesource::now());
}
