#pragma once

#include <chrono>
#include <cstdint>
#include <type_traits>

// The one monotonic time source behind every stopwatch, timer and elapsed-time
// helper. Production reads the steady clock; a test installs a ManualTime so
// that time-outs, resends and filters run without sleeping.
namespace timesource {

using TimePoint = std::chrono::steady_clock::time_point;

TimePoint now();

// While an instance lives, now() returns its time, which moves only when the
// test calls advance(). One instance at a time; not for production code.
class ManualTime {
public:
    ManualTime();
    ~ManualTime();
    ManualTime(const ManualTime&) = delete;
    ManualTime& operator=(const ManualTime&) = delete;

    void advance(std::chrono::nanoseconds d);
    void advance_ms(double ms) { advance(std::chrono::nanoseconds(static_cast<int64_t>(ms * 1e6))); }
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
