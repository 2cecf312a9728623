/*
 * Tests the Benchmark probe, which times its own scope and keeps, per id, the count, total,
 * maximum and last duration in one shared table. The fixture clears that table before and after
 * each test and holds a ManualTime, so advancing it sets exactly how long a probe lasts. The tests
 * cover accumulation, nesting, ids never probed, reset, and counting from several threads.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kelo_core/Benchmark.h"
#include "kelo_core/Clock.h"

namespace {

// Probe ids of this file only; every test starts from an empty table.
constexpr int64_t kRun = 10004;
// Two distinct ids let the nested and unknown-probe tests tell apart the figures of each.
constexpr int64_t kWork = 10002;

class BenchmarkProbe : public ::testing::Test {
protected:
    BenchmarkProbe() { Benchmark::reset_all(); }
    ~BenchmarkProbe() override { Benchmark::reset_all(); }

    // One probe of `id` that lasts `ms` of manual time.
    void timed(int64_t id, double ms) {
        // The probe starts timing here and records its figures when it is destroyed at the end of
        // this scope, after the advance.
        Benchmark probe(id);
        manual.advance_ms(ms);
    }

    timesource::ManualTime manual;
};

}  // namespace

TEST_F(BenchmarkProbe, FiguresAddUpPerProbe) {
    struct Step {
        double ms;
        int64_t count;
        double total, max, last;
    };
    // Each row is the state after one more run of the given length: count and total add up, the
    // maximum only rises, and last is overwritten.
    const Step kSteps[] = {
        {5, 1, 5, 5, 5},
        {2, 2, 7, 5, 2},  // a shorter run keeps the maximum
        {9, 3, 16, 9, 9},
        {0, 4, 16, 9, 0},  // a run that took no time still counts
    };
    for (const Step& s : kSteps) {
        SCOPED_TRACE(s.ms);
        timed(kRun, s.ms);
        const Benchmark::Figures f = Benchmark::figures(kRun);
        EXPECT_EQ(f.count, s.count);
        EXPECT_DOUBLE_EQ(f.total_ms, s.total);
        EXPECT_DOUBLE_EQ(f.max_ms, s.max);
        EXPECT_DOUBLE_EQ(f.last_ms, s.last);
    }
}

TEST_F(BenchmarkProbe, NestedProbesTimeTheirOwnScopes) {
    {
        Benchmark run(kRun);
        manual.advance_ms(1);
        timed(kWork, 3);
        manual.advance_ms(1);
    }
    EXPECT_DOUBLE_EQ(Benchmark::figures(kWork).last_ms, 3);
    // The outer probe spans 1 + 3 + 1 = 5 ms, the inner probe's time included.
    EXPECT_DOUBLE_EQ(Benchmark::figures(kRun).last_ms, 5);
}

TEST_F(BenchmarkProbe, UnknownAndResetProbesAreZero) {
    timed(kRun, 4);
    const Benchmark::Figures never = Benchmark::figures(kWork);
    EXPECT_EQ(never.count, 0);
    EXPECT_EQ(never.total_ms, 0);
    Benchmark::reset_all();
    const Benchmark::Figures cleared = Benchmark::figures(kRun);
    EXPECT_EQ(cleared.count, 0);
    EXPECT_EQ(cleared.max_ms, 0);
}

TEST_F(BenchmarkProbe, ProbesOnSeveralThreadsAreAllCounted) {
    constexpr int kThreads = 4;
    constexpr int kRuns = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            // No time passes, so only the count is checked; an update lost between racing threads
            // would leave fewer than 4 x 500 = 2000.
            for (int i = 0; i < kRuns; ++i) Benchmark probe(kWork);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(Benchmark::figures(kWork).count, kThreads * kRuns);
}
