#pragma once

#include <cstdint>

#include "kelo_core/Clock.h"

// A scope timer: from construction to destruction, on the injectable time
// source, added to the process-wide figures of its probe id. Timing probes
// cost two clock reads and one short lock.
class Benchmark {
public:
    explicit Benchmark(int64_t id) : id_(id) {}
    ~Benchmark();
    Benchmark(const Benchmark&) = delete;
    Benchmark& operator=(const Benchmark&) = delete;

    struct Figures {
        int64_t count = 0;
        double total_ms = 0;
        double max_ms = 0;
        double last_ms = 0;
    };
    // The figures of a probe so far (all zero for one never run).
    static Figures figures(int64_t id);
    static void reset_all();

private:
    int64_t id_;
    Clock<> clock_;
};
