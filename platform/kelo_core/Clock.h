#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <type_traits>

// The one monotonic time source behind every stopwatch, timer and elapsed-time
// helper. Production reads the steady clock; a test installs a ManualTime so
// that time-outs, resends and filters run without sleeping.
namespace timesource {

using TimePoint = std::chrono::steady_clock::time_point;

TimePoint now();

// While an instance lives, now() returns its time, which moves only when the
// test calls advance(). When it ends, time goes on from where it had got to
// at the real clock's pace: the source never goes backwards, so timers and
// stopwatches made under it stay sane. One instance at a time; not for
// production code.
class ManualTime {
public:
    ManualTime();
    ~ManualTime();
    ManualTime(const ManualTime&) = delete;
    ManualTime& operator=(const ManualTime&) = delete;

    // Moves the time forward and wakes every registered waiter, so that due
    // timers and sleeps run at once instead of at the real due time.
    void advance(std::chrono::nanoseconds d);
    void advance_ms(double ms) { advance(std::chrono::nanoseconds(static_cast<int64_t>(ms * 1e6))); }
};

// Registers a condition variable and its mutex for the wake-ups of a
// ManualTime: each advance, and the switch between manual and real time,
// notifies it with the mutex held, so a waiter that read now() under the
// mutex cannot miss the change. Neither make nor destroy one while holding
// `mutex`.
class WakeOnAdvance {
public:
    WakeOnAdvance(std::mutex& mutex, std::condition_variable& cv);
    ~WakeOnAdvance();
    WakeOnAdvance(const WakeOnAdvance&) = delete;
    WakeOnAdvance& operator=(const WakeOnAdvance&) = delete;

private:
    std::mutex& mutex_;
    std::condition_variable& cv_;
};

// One wait of a loop that runs until `due` on the time source: returns at
// `due`, on a notification or spuriously; the caller checks again. The
// condition variable must be registered with a WakeOnAdvance, or a manual
// time would never wake it.
void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint due);

// A sleep that ends at a time on the time source, or early when interrupted:
// the loops of threads that must stop promptly sleep on one of these.
class Sleeper {
public:
    Sleeper() : wake_(mutex_, cv_) {}

    // False when interrupted (then at once, however long the sleep).
    bool sleep_until(TimePoint due);
    bool sleep_for(std::chrono::nanoseconds d) { return sleep_until(now() + d); }

    // Ends the current sleep and every later one.
    void interrupt();

    // Whether a thread sleeps here until a time still ahead: it has done
    // everything it had to do up to now. A test stepping a ManualTime waits
    // for this before the next step, so a busy machine cannot make the
    // sleeping thread start its next sleep late.
    bool parked();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool interrupted_ = false;
    bool sleeping_ = false;
    TimePoint due_{};
    WakeOnAdvance wake_;
};

}  // namespace timesource

// A stopwatch. Over the steady clock it reads the injectable time source.
template <class C = std::chrono::steady_clock>
class Clock {
public:
    Clock() { reset(); }

    void reset() { start_ = read(); }
    double elapsed_ms() const { return std::chrono::duration<double, std::milli>(read() - start_).count(); }
    double elapsed_s() const { return std::chrono::duration<double>(read() - start_).count(); }

private:
    static typename C::time_point read() {
        if constexpr (std::is_same_v<C, std::chrono::steady_clock>) {
            return timesource::now();
        } else {
            return C::now();
        }
    }
    typename C::time_point start_;
};

// Milliseconds since the process (this library) started, on the time source.
double global_elapsed_ms();
