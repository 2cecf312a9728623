#include "kelo_core/Clock.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace timesource {
namespace {

std::atomic<bool> g_manual{false};
std::atomic<int64_t> g_manualNs{0};
// How far a ManualTime that ended had run ahead of the steady clock: real
// time goes on from there, so that the source never goes backwards.
std::atomic<int64_t> g_aheadNs{0};
// Odd while the source switches to manual time. A reading of the real clock
// counts only if no switch began before it was done: otherwise a reader that
// took its reading a moment after the manual time was set going would see
// the time go back at its next reading.
std::atomic<uint64_t> g_switches{0};

TimePoint realNow() {
    return std::chrono::steady_clock::now() +
           std::chrono::nanoseconds(g_aheadNs.load(std::memory_order_acquire));
}

struct Waiter {
    std::mutex* mutex;
    std::condition_variable* cv;
};

// Leaked on purpose: waiters in static objects unregister while the
// process's statics go away.
std::mutex& registryMutex() {
    static auto* const m = new std::mutex;
    return *m;
}
std::vector<Waiter>& registry() {
    static auto* const r = new std::vector<Waiter>;
    return *r;
}

void wakeAll() {
    std::lock_guard<std::mutex> guard(registryMutex());
    for (const Waiter& w : registry()) {
        std::lock_guard<std::mutex> lock(*w.mutex);
        w.cv->notify_all();
    }
}

}  // namespace

TimePoint now() {
    for (;;) {
        const uint64_t switches = g_switches.load();
        if (g_manual.load()) return TimePoint(std::chrono::nanoseconds(g_manualNs.load()));
        if (switches % 2 != 0) {
            std::this_thread::yield();
            continue;
        }
        const TimePoint real = realNow();
        if (g_switches.load() == switches) return real;
    }
}

ManualTime::ManualTime() {
    g_switches.fetch_add(1);
    // Start from the real time so that clocks reset before the switch stay sane.
    g_manualNs.store(realNow().time_since_epoch().count());
    g_manual.store(true);
    g_switches.fetch_add(1);
    wakeAll();
}

ManualTime::~ManualTime() {
    const int64_t reached = g_manualNs.load();
    const int64_t real = std::chrono::steady_clock::now().time_since_epoch().count();
    g_aheadNs.store(std::max(g_aheadNs.load(), reached - real), std::memory_order_release);
    g_manual.store(false, std::memory_order_release);
    // Waiters that wait for an advance go back to real time.
    wakeAll();
}

void ManualTime::advance(std::chrono::nanoseconds d) {
    g_manualNs.fetch_add(d.count());
    wakeAll();
}

WakeOnAdvance::WakeOnAdvance(std::mutex& mutex, std::condition_variable& cv) : mutex_(mutex), cv_(cv) {
    std::lock_guard<std::mutex> guard(registryMutex());
    registry().push_back({&mutex_, &cv_});
}

WakeOnAdvance::~WakeOnAdvance() {
    std::lock_guard<std::mutex> guard(registryMutex());
    auto& r = registry();
    r.erase(std::remove_if(r.begin(), r.end(), [this](const Waiter& w) { return w.cv == &cv_; }), r.end());
}

void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint due) {
    if (g_manual.load(std::memory_order_acquire)) {
        // Manual time moves only by advance(), which notifies.
        if (now() < due) cv.wait(lock);
        return;
    }
    // The real clock runs behind the source by what manual times ran ahead.
    cv.wait_until(lock, due - std::chrono::nanoseconds(g_aheadNs.load(std::memory_order_acquire)));
}

bool Sleeper::sleep_until(TimePoint due) {
    std::unique_lock<std::mutex> lock(mutex_);
    sleeping_ = true;
    due_ = due;
    while (!interrupted_ && now() < due) wait_until(cv_, lock, due);
    sleeping_ = false;
    return !interrupted_;
}

bool Sleeper::parked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeping_ && !interrupted_ && now() < due_;
}

void Sleeper::interrupt() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        interrupted_ = true;
    }
    cv_.notify_all();
}

}  // namespace timesource

namespace {
const timesource::TimePoint g_processStart = timesource::now();
}

double global_elapsed_ms() {
    return std::chrono::duration<double, std::milli>(timesource::now() - g_processStart).count();
}
