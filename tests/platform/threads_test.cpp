#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kelo_core/Clock.h"
#include "kelo_core/EventPoller.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"

namespace {

using namespace std::chrono_literals;

// Generous, because the test machines are shared and busy.
const auto kPatience = testsupport::scaled(1s);

std::string currentThreadName() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

// Waits for the poller to finish everything queued so far.
void drain(const EventPoller::Ptr& poller) {
    std::promise<void> done;
    ASSERT_TRUE(poller->post([&done] { done.set_value(); }));
    ASSERT_EQ(done.get_future().wait_for(kPatience), std::future_status::ready);
}

// Runs `job` on `poller` and waits for it.
void drainAfter(const EventPoller::Ptr& poller, std::function<void()> job) {
    std::promise<void> done;
    ASSERT_TRUE(poller->post([&] {
        job();
        done.set_value();
    }));
    ASSERT_EQ(done.get_future().wait_for(kPatience), std::future_status::ready);
}

// Holds a poller's thread until released. Releases itself when it goes away,
// so that a failed assertion cannot leave a pool waiting on it forever.
class Gate {
public:
    ~Gate() { release(); }
    std::function<void()> job() {
        auto state = state_;
        return [state] {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->open.wait(lock, [&] { return state->released; });
        };
    }
    void release() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->released = true;
        state_->open.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable open;
        bool released = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace

TEST(EventPoller, RunsJobsInPostingOrderOnItsThread) {
    auto poller = std::make_shared<EventPoller>("fifo-test");
    std::vector<int> order;
    std::set<std::thread::id> threads;
    std::atomic<int> onPoller{0};
    for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(poller->post([&, i] {
            order.push_back(i);
            threads.insert(std::this_thread::get_id());
            if (poller->isCurrentThread()) ++onPoller;
        }));
    }
    drain(poller);
    ASSERT_EQ(order.size(), 2000u);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(order[i], i);
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    EXPECT_EQ(onPoller.load(), 2000);
    EXPECT_FALSE(poller->isCurrentThread());
}

TEST(EventPoller, JobPostedFromItsOwnThreadRunsAfterThePostingJob) {
    EventPoller::Ptr poller = EventPollerPool::Instance().getPoller();
    for (bool maySync : {true, false}) {
        SCOPED_TRACE(maySync);
        std::atomic<bool> outerReturned{false};
        std::atomic<bool> innerSawOuterDone{false};
        std::promise<void> innerRan;
        ASSERT_TRUE(poller->async([&, maySync] {
            poller->async(
                [&] {
                    innerSawOuterDone = outerReturned.load();
                    innerRan.set_value();
                },
                maySync);
            // Give an inline run every chance to show itself.
            std::this_thread::sleep_for(20ms);
            outerReturned = true;
        }));
        ASSERT_EQ(innerRan.get_future().wait_for(kPatience), std::future_status::ready);
        EXPECT_TRUE(innerSawOuterDone);
    }
}

TEST(EventPoller, EscapingExceptionIsLoggedAndLaterJobsRun) {
    LogCapture log;
    auto poller = std::make_shared<EventPoller>("throw-test");
    std::atomic<int> ran{0};
    poller->post([] { throw std::runtime_error("boom in job"); });
    poller->post([] { throw 42; });
    poller->post([&] { ++ran; });
    drain(poller);
    EXPECT_EQ(ran.load(), 1);
    EXPECT_TRUE(log.contains("boom in job", google::GLOG_ERROR));
    EXPECT_TRUE(log.contains("unknown exception", google::GLOG_ERROR));
}

TEST(EventPoller, LoadCountsQueuedAndRunningJobs) {
    auto poller = std::make_shared<EventPoller>("load-test");
    EXPECT_EQ(poller->load(), 0u);
    Gate gate;
    poller->post(gate.job());
    for (int i = 0; i < 3; ++i) poller->post([] {});
    EXPECT_TRUE(eventually([&] { return poller->load() == 4; }));
    gate.release();
    EXPECT_TRUE(eventually([&] { return poller->load() == 0; }));
}

TEST(EventPoller, ShutdownDropsQueuedJobsAndRefusesNewOnes) {
    auto poller = std::make_shared<EventPoller>("stop-test");
    Gate gate;
    std::atomic<int> ran{0};
    std::promise<void> started;
    poller->post([&] {
        started.set_value();
        gate.job()();
    });
    poller->post([&] { ++ran; });
    ASSERT_EQ(started.get_future().wait_for(kPatience), std::future_status::ready);
    std::thread releaser([&] {
        std::this_thread::sleep_for(50ms);
        gate.release();
    });
    poller->shutdown();  // waits for the running job, drops the queued one
    releaser.join();
    EXPECT_EQ(ran.load(), 0);
    EXPECT_FALSE(poller->post([&] { ++ran; }));
}

TEST(EventPoller, MayBeReleasedByItsOwnLastJob) {
    auto poller = std::make_shared<EventPoller>("self-release");
    std::promise<void> done;
    std::weak_ptr<EventPoller> weak = poller;
    poller->post([keep = poller, &done]() mutable {
        keep.reset();
        done.set_value();
    });
    poller.reset();
    ASSERT_EQ(done.get_future().wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

TEST(EventPollerPool, HandsOutPollersRoundRobin) {
    EventPollerPool pool(3);
    std::vector<EventPoller::Ptr> got;
    for (int i = 0; i < 6; ++i) got.push_back(pool.getPoller());
    EXPECT_NE(got[0], got[1]);
    EXPECT_NE(got[1], got[2]);
    EXPECT_NE(got[0], got[2]);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i], got[i + 3]);

    EXPECT_GE(EventPollerPool::Instance().size(), 2u);
    EXPECT_GE(WorkThreadPool::Instance().size(), 4u);
}

TEST(EventPollerPool, ThreadsAreNamedAfterTheirPool) {
    struct Case {
        EventPoller::Ptr poller;
        std::string prefix;
    };
    for (const Case& c : {Case{EventPollerPool::Instance().getPoller(), "evpoll-"},
                          Case{WorkThreadPool::Instance().getPoller(), "work-"}}) {
        std::promise<std::string> name;
        c.poller->post([&name] { name.set_value(currentThreadName()); });
        auto future = name.get_future();
        ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
        EXPECT_EQ(future.get().rfind(c.prefix, 0), 0u) << c.prefix;
    }
}

TEST(WorkThreadPool, ReturnsTheLeastLoadedPoller) {
    WorkThreadPool pool(4);
    std::vector<EventPoller::Ptr> busy;
    std::vector<std::unique_ptr<Gate>> gates;
    // Each call must find an idle poller while the ones handed out are busy.
    for (size_t i = 0; i < pool.size(); ++i) {
        EventPoller::Ptr p = pool.getPoller();
        EXPECT_EQ(p->load(), 0u);
        for (const auto& b : busy) EXPECT_NE(p, b);
        gates.push_back(std::make_unique<Gate>());
        p->post(gates.back()->job());
        ASSERT_TRUE(eventually([&] { return p->load() == 1; }));
        busy.push_back(p);
    }
    // Pile more on all but the third; it is then the least loaded.
    for (size_t i = 0; i < busy.size(); ++i) {
        if (i != 2) busy[i]->post([] {});
    }
    for (int k = 0; k < 3; ++k) EXPECT_EQ(pool.getPoller(), busy[2]);

    gates[0]->release();
    ASSERT_TRUE(eventually([&] { return busy[0]->load() == 0; }));
    EXPECT_EQ(pool.getPoller(), busy[0]);
    for (auto& g : gates) g->release();
}

// A poller held by a running job takes `maxQueued` jobs and refuses the rest;
// once it has caught up it takes jobs again.
TEST(EventPoller, BoundedQueueRefusesWhatDoesNotFit) {
    struct Case {
        size_t maxQueued;
        int posts;
        int accepted;
    };
    const Case kCases[] = {
        {1, 3, 1},
        {4, 4, 4},
        {4, 10, 4},
        {EventPoller::kUnbounded, 1000, 1000},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.maxQueued);
        auto poller = std::make_shared<EventPoller>("bound-test", c.maxQueued);
        Gate gate;
        std::promise<void> started;
        ASSERT_TRUE(poller->post([&] {
            started.set_value();
            gate.job()();
        }));
        // The running job does not count against the bound.
        ASSERT_EQ(started.get_future().wait_for(kPatience), std::future_status::ready);
        std::atomic<int> ran{0};
        int accepted = 0;
        for (int i = 0; i < c.posts; ++i) accepted += poller->post([&] { ++ran; }) ? 1 : 0;
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(poller->load(), static_cast<size_t>(c.accepted) + 1);
        gate.release();
        EXPECT_TRUE(eventually([&] { return ran.load() == c.accepted; }));
        EXPECT_TRUE(eventually([&] { return poller->load() == 0; }));
        drain(poller);
        EXPECT_EQ(ran.load(), c.accepted);
    }
}

// With every poller of the pool busy and its queue full, the pool refuses
// work instead of queueing it without end; a poller that catches up takes
// work again.
TEST(WorkThreadPool, FullPoolRefusesNewJobs) {
    constexpr size_t kPerPoller = 3;
    WorkThreadPool pool(2, kPerPoller);
    Gate gate;
    std::atomic<int> holding{0};
    for (size_t i = 0; i < pool.size(); ++i) {
        ASSERT_TRUE(pool.getPoller()->post([&] {
            ++holding;
            gate.job()();
        }));
        ASSERT_TRUE(eventually([&] { return holding.load() == static_cast<int>(i + 1); }));
    }
    std::atomic<int> ran{0};
    int accepted = 0;
    for (int i = 0; i < 20; ++i) accepted += pool.getPoller()->post([&] { ++ran; }) ? 1 : 0;
    EXPECT_EQ(accepted, static_cast<int>(pool.size() * kPerPoller));
    gate.release();
    EXPECT_TRUE(eventually([&] { return ran.load() == accepted; }));
    std::promise<void> again;
    ASSERT_TRUE(pool.getPoller()->post([&] { again.set_value(); }));
    EXPECT_EQ(again.get_future().wait_for(kPatience), std::future_status::ready);
}

// A timer callback that counts its runs and keeps the timer going.
std::function<bool()> countRuns(std::atomic<int>& runs) {
    return [&runs] {
        ++runs;
        return true;
    };
}

// Timers run on a ManualTime here: a second passes in one advance(), and a
// witness timer with the same period, made after the timer under test and on
// the same poller, runs right after it each period. Once the witness has run
// n times, the timer under test has had its n chances too.
class TimerTest : public ::testing::Test {
protected:
    // Advances one period and waits until the witness has run for it.
    void tick() {
        time.advance(1s);
        const int want = ++ticks;
        ASSERT_TRUE(eventually([&] { return witnessRuns.load() == want; })) << "period " << want;
    }
    void startWitness() { witness = std::make_unique<Timer>(1.0f, countRuns(witnessRuns), poller); }

    timesource::ManualTime time;
    EventPoller::Ptr poller = std::make_shared<EventPoller>("timer-target");
    std::unique_ptr<Timer> witness;
    std::atomic<int> witnessRuns{0};
    int ticks = 0;
};

TEST_F(TimerTest, RepeatsOnItsPollerUntilTheCallbackSaysStop) {
    std::atomic<int> runs{0};
    std::atomic<int> offPoller{0};
    Timer timer(
        1.0f,
        [&] {
            if (!poller->isCurrentThread()) ++offPoller;
            return ++runs < 3;
        },
        poller);
    startWitness();
    time.advance(999ms);
    for (int period = 1; period <= 5; ++period) {
        ASSERT_NO_FATAL_FAILURE(tick());
        EXPECT_EQ(runs.load(), std::min(period, 3)) << "period " << period;
    }
    EXPECT_EQ(offPoller.load(), 0);
}

// A late run (the clock jumped past several periods) whose callback is still
// running when the clock jumps again: the next run is due a period after the
// late one started, so the second jump finds it due.
TEST_F(TimerTest, TimeThatPassesDuringALateRunDoesNotPostponeTheNext) {
    std::atomic<int> runs{0};
    Timer timer(
        2.0f,
        [&] {
            if (++runs == 1) time.advance(6s);
            return true;
        },
        poller);
    time.advance(15s);
    EXPECT_TRUE(eventually([&] { return runs.load() >= 2; }));
}

// The timer thread queues a periodic timer's next run itself when it posts
// one, and a due time later than the one it sleeps towards does not wake
// it: each period costs it the one wake-up of the period's arrival.
TEST_F(TimerTest, EachPeriodWakesTheTimerThreadOnce) {
    std::atomic<int> runs{0};
    Timer timer(1.0f, countRuns(runs), poller);
    startWitness();
    // A timer due much later, made while the thread sleeps towards an
    // earlier one, changes nothing it waits for.
    Timer later(
        100.0f, [] { return true; }, poller);
    ASSERT_NO_FATAL_FAILURE(tick());
    const uint64_t before = timer_thread_wakeups();
    constexpr int kPeriods = 4;
    for (int period = 0; period < kPeriods; ++period) ASSERT_NO_FATAL_FAILURE(tick());
    EXPECT_EQ(runs.load(), kPeriods + 1);
    EXPECT_LE(timer_thread_wakeups() - before, static_cast<uint64_t>(kPeriods));
}

// A run that starts a whole period late moves the rhythm to its start; the
// run the timer thread had already queued at the old rhythm does not run.
TEST_F(TimerTest, LateRunMovesTheRhythmWithoutAnExtraRun) {
    std::atomic<int> runs{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The poller is held while the first run falls due, so it starts late.
    ASSERT_TRUE(poller->post([released] { released.wait(); }));
    Timer timer(1.0f, countRuns(runs), poller);
    time.advance(1s);  // the first run falls due and waits behind the held poller
    ASSERT_TRUE(eventually([&] { return poller->load() >= 2; }));
    time.advance(2500ms);  // it starts 2.5 s late
    release.set_value();
    ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
    startWitness();  // due at 4.5 s, after the next run of the timer at 4.5 s
    time.advance(1s);
    ASSERT_TRUE(eventually([&] { return witnessRuns.load() == 1; }));
    EXPECT_EQ(runs.load(), 2);
}

TEST_F(TimerTest, StopsWhenDestroyed) {
    std::atomic<int> runs{0};
    auto timer = std::make_unique<Timer>(1.0f, countRuns(runs), poller);
    startWitness();
    ASSERT_NO_FATAL_FAILURE(tick());
    ASSERT_NO_FATAL_FAILURE(tick());
    EXPECT_EQ(runs.load(), 2);
    timer.reset();  // waits for a running callback, cancels queued ones
    ASSERT_NO_FATAL_FAILURE(tick());
    ASSERT_NO_FATAL_FAILURE(tick());
    EXPECT_EQ(runs.load(), 2);
}

TEST_F(TimerTest, MayBeDestroyedFromItsOwnCallback) {
    std::atomic<int> runs{0};
    std::unique_ptr<Timer> timer;
    // Built on the poller so that the callback cannot see `timer` half set.
    drainAfter(poller, [&] {
        timer = std::make_unique<Timer>(
            1.0f,
            [&] {
                ++runs;
                timer.reset();
                return true;
            },
            poller);
    });
    startWitness();
    ASSERT_NO_FATAL_FAILURE(tick());
    ASSERT_NO_FATAL_FAILURE(tick());
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(timer, nullptr);
}

TEST_F(TimerTest, ExceptionEndsTheTimerOnlyWhenAsked) {
    LogCapture log;
    std::atomic<int> goingOn{0};
    std::atomic<int> ending{0};
    const auto failing = [](std::atomic<int>& runs) {
        return [&runs]() -> bool {
            ++runs;
            throw std::runtime_error("timer failure");
        };
    };
    Timer goOn(1.0f, failing(goingOn), poller, true);
    Timer stop(1.0f, failing(ending), poller, false);
    startWitness();
    for (int period = 1; period <= 3; ++period) ASSERT_NO_FATAL_FAILURE(tick());
    EXPECT_EQ(goingOn.load(), 3);
    EXPECT_EQ(ending.load(), 1);
    EXPECT_TRUE(log.contains("timer failure", google::GLOG_ERROR));
}

TEST(Timer, RunsOnRealTimeWithoutAManualTime) {
    std::atomic<int> runs{0};
    Timer timer(0.01f, countRuns(runs), nullptr);
    EXPECT_TRUE(eventually([&] { return runs.load() >= 3; }));
}

TEST(Timer, PendingRealTimeWaitFollowsASwitchToManualTime) {
    // A timer due in an hour of real time: a ManualTime made afterwards moves
    // it there in one step.
    std::atomic<int> runs{0};
    Timer timer(
        3600.0f,
        [&] {
            ++runs;
            return false;
        },
        nullptr);
    timesource::ManualTime time;
    time.advance(3600s);
    EXPECT_TRUE(eventually([&] { return runs.load() == 1; }));
}

TEST(Threads, ProducedThreadsCarryTheirName) {
    std::string seen;
    auto t = produce_ThreadPtr([&] { seen = currentThreadName(); }, "a-rather-long-thread-name");
    t->join();
    EXPECT_EQ(seen, "a-rather-long-t");  // the kernel keeps 15 characters

    std::thread plain = produce_Thread([&] { seen = currentThreadName(); }, "netlink-rx");
    plain.join();
    EXPECT_EQ(seen, "netlink-rx");
}

TEST(Threads, SleepLastsAtLeastTheAskedTime) {
    for (int ms : {0, 1, 30}) {
        const auto start = std::chrono::steady_clock::now();
        sleep_ms(ms);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(ms));
    }
}

TEST(Threads, SleepGoesOnAfterASignal) {
    // No SA_RESTART: the signal really interrupts the sleep.
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    const pthread_t sleeper = pthread_self();
    std::thread poker([sleeper] {
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(20ms);
            pthread_kill(sleeper, SIGUSR1);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    sleep_ms(150);
    const auto slept = std::chrono::steady_clock::now() - start;
    poker.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_GE(slept, 150ms);
}
