#pragma once

#include <glog/logging.h>

#include <cstdint>
#include <mutex>

#include "kelo_core/Clock.h"

// Failure lines that a peer can make the service repeat (a flood of bad
// datagrams, frames or requests) go through this gate, so that a flood costs
// a bounded amount of log: at most kLinesPerWindow lines per second per call
// site, then one line "suppressed N similar lines" per second while the flood
// lasts. The window runs on the injectable time source.
class LogLimiter {
public:
    static constexpr int kLinesPerWindow = 10;
    static constexpr std::chrono::seconds kWindow{1};

    LogLimiter() = default;
    // A call site that may write at most `linesPerWindow` lines per window
    // (at least one), for lines that are worth less than the usual ten.
    explicit LogLimiter(int linesPerWindow) : linesPerWindow_(linesPerWindow < 1 ? 1 : linesPerWindow) {}

    // True when the caller may write its line now. The first call of a new
    // window first writes the count of the lines held back in the last one,
    // at `severity` and with the caller's file and line.
    bool admit(google::LogSeverity severity, const char* file, int line);

private:
    std::mutex mutex_;
    bool started_ = false;
    timesource::TimePoint windowStart_{};
    int written_ = 0;
    uint64_t suppressed_ = 0;
    int linesPerWindow_ = kLinesPerWindow;
};

// LOG_LIMITED(ERROR) << "Parse Failed, error = " << code;
// Each call site is its own kind, with its own LogLimiter.
#define LOG_LIMITED(severity)                         \
    LOG_IF(severity, ([]() -> ::LogLimiter& {         \
                         static ::LogLimiter limiter; \
                         return limiter;              \
                     }())                             \
                         .admit(google::GLOG_##severity, __FILE__, __LINE__))

// LOG_LIMITED_N(ERROR, 1) << "...";  as LOG_LIMITED, with at most n lines per
// window at this call site (n a constant).
#define LOG_LIMITED_N(severity, n)                       \
    LOG_IF(severity, ([]() -> ::LogLimiter& {            \
                         static ::LogLimiter limiter(n); \
                         return limiter;                 \
                     }())                                \
                         .admit(google::GLOG_##severity, __FILE__, __LINE__))
