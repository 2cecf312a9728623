#pragma once

#include <chrono>
#include <thread>

// Polls `cond` until it holds, for up to `timeoutMs`. The default is generous
// because the test machines are shared and busy; a passing test returns as
// soon as the condition holds.
template <typename F>
bool eventually(F cond, int timeoutMs = 5000, int stepMs = 5) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    }
    return cond();
}
