#pragma once

// The one slow-down factor for every wall-clock deadline in the tests. A test
// writes the deadline it needs on an unloaded machine and lets the support
// stretch it: a passing test returns as soon as its condition holds, so a long
// deadline costs nothing, while a slow, loaded or sanitized run gets the time
// it needs instead of a spurious failure.
//
// VORDA_TEST_SLOWDOWN (a positive number) sets the factor; without it the
// factor is 4 in a plain build, 8 under AddressSanitizer and 16 under
// ThreadSanitizer, whose builds run several times slower and whose suites run
// side by side with other work on CI's two cores.
#include <chrono>
#include <cstdlib>
#include <string>

#if defined(__SANITIZE_THREAD__)
#define VORDA_TSAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VORDA_TSAN_BUILD 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define VORDA_ASAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORDA_ASAN_BUILD 1
#endif
#endif

namespace testsupport {

inline double defaultSlowdown() {
#if defined(VORDA_TSAN_BUILD)
    return 16.0;
#elif defined(VORDA_ASAN_BUILD)
    return 8.0;
#else
    return 4.0;
#endif
}

inline double slowdown() {
    static const double factor = [] {
        const char* text = std::getenv("VORDA_TEST_SLOWDOWN");
        if (!text || !*text) return defaultSlowdown();
        char* end = nullptr;
        const double value = std::strtod(text, &end);
        return (end != text && value > 0.0 && value < 1000.0) ? value : defaultSlowdown();
    }();
    return factor;
}

// A deadline of `ms` on an unloaded machine, stretched by the factor.
inline int scaledMs(double ms) {
    return static_cast<int>(ms * slowdown());
}

inline std::chrono::milliseconds scaled(std::chrono::milliseconds d) {
    return std::chrono::milliseconds(scaledMs(static_cast<double>(d.count())));
}

}  // namespace testsupport
