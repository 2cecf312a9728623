#include "kelo_core/Clock.h"

#include <atomic>

namespace timesource {
namespace {

std::atomic<bool> g_manual{false};
std::atomic<int64_t> g_manualNs{0};

}  // namespace

TimePoint now() {
    if (g_manual.load(std::memory_order_acquire)) {
        return TimePoint(std::chrono::nanoseconds(g_manualNs.load(std::memory_order_acquire)));
    }
    return std::chrono::steady_clock::now();
}

ManualTime::ManualTime() {
    // Start from the real time so that clocks reset before the switch stay sane.
    g_manualNs.store(std::chrono::steady_clock::now().time_since_epoch().count());
    g_manual.store(true, std::memory_order_release);
}

ManualTime::~ManualTime() {
    g_manual.store(false, std::memory_order_release);
}

void ManualTime::advance(std::chrono::nanoseconds d) {
    g_manualNs.fetch_add(d.count());
}

}  // namespace timesource

namespace {
const timesource::TimePoint g_processStart = timesource::now();
}

double global_elapsed_ms() {
    return std::chrono::duration<double, std::milli>(timesource::now() - g_processStart).count();
}
