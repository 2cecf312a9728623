/*
 * Counts lines per window under the mutex. The first call, or the first one a full window later,
 * restarts the count and takes the held-back total, which is logged after unlocking.
 */
#include "kelo_core/LogLimit.h"

bool LogLimiter::admit(google::LogSeverity severity, const char* file, int line) {
    uint64_t held = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto now = timesource::now();
        if (!started_ || now - windowStart_ >= kWindow) {
            started_ = true;
            windowStart_ = now;
            written_ = 0;
            held = suppressed_;
            suppressed_ = 0;
        }
        // Past the budget, the line is only counted.
        if (written_ >= linesPerWindow_) {
            ++suppressed_;
            return false;
        }
        ++written_;
    }
    // Written outside the lock: a sink may log in turn.
    if (held > 0)
        google::LogMessage(file, line, severity).stream() << "suppressed " << held << " similar lines";
    return true;
}
