/*
 * Gathers scope-timer durations per probe id in one process-wide map behind a mutex. Each
 * Benchmark's destructor adds its time, figures() copies a probe's entry, and reset_all() clears
 * them all.
 */
#include "kelo_core/Benchmark.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace {
std::mutex g_mutex;
std::map<int64_t, Benchmark::Figures>& table() {
    static auto* t = new std::map<int64_t, Benchmark::Figures>;  // probes may run during exit
    return *t;
}
}  // namespace

Benchmark::~Benchmark() {
    const double ms = clock_.elapsed_ms();
    std::lock_guard<std::mutex> lock(g_mutex);
    // operator[] creates zeroed figures on a probe's first run.
    Figures& f = table()[id_];
    ++f.count;
    f.total_ms += ms;
    f.max_ms = std::max(f.max_ms, ms);
    f.last_ms = ms;
}

Benchmark::Figures Benchmark::figures(int64_t id) {
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto it = table().find(id);
    return it == table().end() ? Figures{} : it->second;
}

void Benchmark::reset_all() {
    std::lock_guard<std::mutex> lock(g_mutex);
    table().clear();
}
