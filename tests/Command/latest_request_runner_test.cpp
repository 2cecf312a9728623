// The runner of latest-wish requests on a hand-driven pool (a list of posted
// jobs that the test runs when it chooses) and on a real bounded pool.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Command/LatestRequestRunner.h"
#include "kelo_core/EventPoller.h"
#include "support/Eventually.h"

namespace {

// A pool whose jobs run only when the test says so, and which takes jobs
// only while `accepting`.
struct HandPool {
    std::vector<std::function<void()>> jobs;
    bool accepting = true;
    int posts = 0;

    LatestRequestRunner::Post post() {
        return [this](std::function<void()> job) {
            ++posts;
            if (!accepting) return false;
            jobs.push_back(std::move(job));
            return true;
        };
    }
    void runAll() {
        while (!jobs.empty()) {
            auto job = std::move(jobs.front());
            jobs.erase(jobs.begin());
            job();
        }
    }
};

// What became of each request, in the order it happened.
struct Outcomes {
    std::vector<int> ran, superseded, refused;
};

std::string str(const std::vector<int>& v) {
    std::ostringstream out;
    for (const int i : v) out << i << ' ';
    return out.str();
}

// Feeds `script` to a runner on a HandPool: "s<n>" submits request n, "r"
// runs the queued jobs, "f" makes the pool refuse jobs, "a" accept them
// again. `during` lists, per request, the requests submitted while it runs;
// `throws` the requests whose run throws after that.
struct Case {
    const char* name;
    std::vector<std::string> script;
    std::map<int, std::vector<int>> during;
    std::vector<int> throws;
    std::vector<int> ran, superseded, refused;
    int posts;
};

TEST(LatestRequestRunner, RunsTheLatestWishAndAnswersTheRest) {
    const Case kCases[] = {
        {"one request runs", {"s1", "r"}, {}, {}, {1}, {}, {}, 1},
        {"a burst runs only its last", {"s1", "s2", "s3", "r"}, {}, {}, {3}, {1, 2}, {}, 1},
        {"separate requests each run", {"s1", "r", "s2", "r"}, {}, {}, {1, 2}, {}, {}, 2},
        // While 1 runs, 2 waits and 3 takes its place; the same job runs 3.
        {"requests during a run", {"s1", "r"}, {{1, {2, 3}}}, {}, {1, 3}, {2}, {}, 1},
        {"a chain of runs keeps one job", {"s1", "r"}, {{1, {2}}, {2, {3}}}, {}, {1, 2, 3}, {}, {}, 1},
        {"a full pool refuses each", {"f", "s1", "s2"}, {}, {}, {}, {}, {1, 2}, 2},
        {"room again after a refusal", {"f", "s1", "a", "s2", "r"}, {}, {}, {2}, {}, {1}, 2},
        {"a throwing run does not stop the next",
         {"s1", "r", "s3", "r"},
         {{1, {2}}},
         {1},
         {1, 2, 3},
         {},
         {},
         2},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        HandPool pool;
        Outcomes out;
        LatestRequestRunner runner(pool.post());
        std::function<void(int)> submit = [&](int id) {
            LatestRequestRunner::Request r;
            r.run = [&, id] {
                out.ran.push_back(id);
                const auto more = c.during.find(id);
                if (more != c.during.end()) {
                    for (const int next : more->second) submit(next);
                }
                for (const int t : c.throws) {
                    if (t == id) throw std::runtime_error("boom");
                }
            };
            r.superseded = [&, id] { out.superseded.push_back(id); };
            r.refused = [&, id] { out.refused.push_back(id); };
            runner.submit(std::move(r));
        };
        for (const std::string& step : c.script) {
            if (step == "r") {
                pool.runAll();
            } else if (step == "f") {
                pool.accepting = false;
            } else if (step == "a") {
                pool.accepting = true;
            } else {
                submit(std::stoi(step.substr(1)));
            }
        }
        EXPECT_EQ(str(out.ran), str(c.ran));
        EXPECT_EQ(str(out.superseded), str(c.superseded));
        EXPECT_EQ(str(out.refused), str(c.refused));
        EXPECT_EQ(pool.posts, c.posts);
        EXPECT_TRUE(pool.jobs.empty());
    }
}

TEST(LatestRequestRunner, QueuedJobOutlivesTheRunner) {
    HandPool pool;
    int ran = 0;
    {
        LatestRequestRunner runner(pool.post());
        runner.submit({[&] { ++ran; }, nullptr, nullptr});
    }
    pool.runAll();
    EXPECT_EQ(ran, 1);
}

// Many threads submit at once on a real bounded pool: every request ends in
// exactly one of ran, superseded and refused, no two run at once, and the
// last request submitted runs.
TEST(LatestRequestRunner, ConcurrentSubmittersAccountForEveryRequest) {
    WorkThreadPool pool(2, 4);
    std::atomic<int> inPool{0}, mostInPool{0}, running{0}, overlapping{0};
    LatestRequestRunner runner([&](std::function<void()> job) {
        const int now = ++inPool;
        int seen = mostInPool.load();
        while (now > seen && !mostInPool.compare_exchange_weak(seen, now)) {
        }
        const bool posted = pool.getPoller()->async([&, job] {
            job();
            --inPool;
        });
        if (!posted) --inPool;
        return posted;
    });

    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    std::atomic<int> ran{0}, superseded{0}, refused{0};
    std::atomic<int> lastRan{-1};
    auto request = [&](int id) {
        LatestRequestRunner::Request r;
        r.run = [&, id] {
            if (++running > 1) ++overlapping;
            ++ran;
            lastRan = id;
            --running;
        };
        r.superseded = [&] { ++superseded; };
        r.refused = [&] { ++refused; };
        return r;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) runner.submit(request(t * kPerThread + i));
        });
    }
    for (auto& th : threads) th.join();
    constexpr int kLast = kThreads * kPerThread;
    runner.submit(request(kLast));

    EXPECT_TRUE(eventually([&] { return ran + superseded + refused == kLast + 1; }));
    EXPECT_TRUE(eventually([&] { return lastRan == kLast; }));
    EXPECT_EQ(overlapping.load(), 0);
    EXPECT_EQ(refused.load(), 0);
    // A new job may be posted just before the finished one has left the pool.
    EXPECT_LE(mostInPool.load(), 2);
    EXPECT_GT(superseded.load(), 0);
}

}  // namespace
