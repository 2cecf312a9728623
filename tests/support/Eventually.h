#pragma once

#include <chrono>
#include <thread>

#include "Slowdown.h"

// Polls `cond` until it holds, for up to `timeoutMs` stretched by the test
// slow-down factor. Write the time the condition needs on an unloaded machine;
// a passing test returns as soon as the condition holds.
template <typename F>
bool eventually(F cond, int timeoutMs = 2000, int stepMs = 5) {
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::scaledMs(timeoutMs));
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    }
    return cond();
}

// Checks that `cond` stays false for `ms` of wall time (not stretched: a slow
// machine can only make this pass more easily, never fail spuriously). Prefer
// a ManualTime or a sequence marker where the code under test offers one.
template <typename F>
bool staysFalse(F cond, int ms, int stepMs = 5) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    }
    return !cond();
}
