#include <gtest/gtest.h>

#include "kelo_core/Clock.h"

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
