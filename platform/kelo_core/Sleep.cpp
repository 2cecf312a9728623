/*
 * Converts milliseconds to whole nanoseconds and sleeps on the time source; NaN also returns at
 * once.
 */
#include "kelo_core/Sleep.h"

#include <chrono>

#include "kelo_core/Clock.h"

void sleep_ms_from_now(double ms) {
    if (!(ms > 0)) return;
    timesource::Sleeper sleeper;
    sleeper.sleep_for(std::chrono::nanoseconds(static_cast<int64_t>(ms * 1e6)));
}
