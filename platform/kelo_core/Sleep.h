#pragma once

// Sleeps `ms` milliseconds from now on the time source (a manual time in a
// test ends it when advanced past). Negative or zero returns at once.
void sleep_ms_from_now(double ms);
