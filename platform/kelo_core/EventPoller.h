#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Threads, job queues and timers of the runtime library.

// Names the calling thread (cut to the 15 characters the kernel keeps).
void set_current_thread_name(const std::string& name);

// Starts `body` on a new thread named `name`. An exception escaping `body`
// ends the process like any escaping std::thread exception would.
std::thread produce_Thread(std::function<void()> body, const std::string& name);
std::shared_ptr<std::thread> produce_ThreadPtr(std::function<void()> body, const std::string& name);

// Sleeps `ms` milliseconds; a signal does not cut the sleep short.
void sleep_ms(int ms);

// EventPoller owns one named thread that runs queued jobs one at a time, in
// posting order. Stop it with shutdown() (the destructor calls it): the job
// running at that moment finishes, the jobs still queued are dropped.
class EventPoller {
public:
    using Ptr = std::shared_ptr<EventPoller>;

    // No bound on the queue: for pollers whose jobs the process posts itself,
    // at most one per socket, timer or packet burst.
    static constexpr size_t kUnbounded = 0;

    // At most `maxQueued` jobs wait (kUnbounded: any number); beyond that
    // async() refuses the job, so that work a peer asks for faster than it
    // runs cannot grow the queue without end.
    explicit EventPoller(const std::string& name, size_t maxQueued = kUnbounded);
    ~EventPoller();
    EventPoller(const EventPoller&) = delete;
    EventPoller& operator=(const EventPoller&) = delete;

    // Queues `job`. It always runs later on the poller's thread, never inline,
    // even when called from that thread: callers rely on a posted job starting
    // only after the current one has returned. `may_sync` is accepted for the
    // callers' sake and does not change that. False once shutting down, or
    // when `maxQueued` jobs are already waiting; the job is then dropped.
    bool async(std::function<void()> job, bool may_sync = true);
    bool post(std::function<void()> job, bool may_sync = true) { return async(std::move(job), may_sync); }

    bool isCurrentThread() const;
    // Jobs queued plus the one running.
    size_t load() const;
    const std::string& name() const { return name_; }

    void shutdown();

private:
    struct Core;

    std::string name_;
    // Shared with the thread, so that a poller released by its own last job
    // can let the thread finish on its own.
    std::shared_ptr<Core> core_;
    std::thread thread_;
};

// The process-wide pollers for short jobs: one per core (at least two),
// handed out round-robin. A caller that needs a fixed thread keeps its poller.
class EventPollerPool {
public:
    static EventPollerPool& Instance();

    explicit EventPollerPool(size_t count);
    ~EventPollerPool();
    EventPollerPool(const EventPollerPool&) = delete;
    EventPollerPool& operator=(const EventPollerPool&) = delete;

    EventPoller::Ptr getPoller();
    size_t size() const { return pollers_.size(); }

private:
    std::vector<EventPoller::Ptr> pollers_;
    std::atomic<size_t> next_{0};
};

// The process-wide pollers for work that may block for seconds: at least
// four. getPoller() returns the least-loaded one so that a long job does not
// hold up the next caller. Requests of peers end up here, so each poller's
// queue is bounded: once every poller has kMaxQueuedJobs waiting, a post to
// the poller getPoller() returns is refused.
class WorkThreadPool {
public:
    static constexpr size_t kMaxQueuedJobs = 64;

    static WorkThreadPool& Instance();

    explicit WorkThreadPool(size_t count, size_t maxQueuedPerPoller = kMaxQueuedJobs);
    ~WorkThreadPool();
    WorkThreadPool(const WorkThreadPool&) = delete;
    WorkThreadPool& operator=(const WorkThreadPool&) = delete;

    EventPoller::Ptr getPoller();
    size_t size() const { return pollers_.size(); }

private:
    std::vector<EventPoller::Ptr> pollers_;
    // Where the next search starts, so that idle pollers share the work.
    std::atomic<size_t> start_{0};
};

// Times the shared "timer" thread has woken from a wait, for whoever watches
// what timers cost: a periodic timer costs it one wake-up a period, and a
// new due time wakes it only when it comes before every other.
uint64_t timer_thread_wakeups();

// Runs `cb` on `poller` (a pool poller when null) every `periodSeconds`,
// first one period after construction, until `cb` returns false or the Timer
// is destroyed. A shared "timer" thread keeps the due times and posts the
// callbacks; the callback itself never runs on that thread.
//
// Destroying the Timer cancels runs still queued and, from any thread other
// than the poller's, waits for a running callback to return, so that the
// callback's captures may die right after. Destroying it from inside its own
// callback is allowed.
class Timer {
public:
    using Ptr = std::shared_ptr<Timer>;

    // An exception escaping `cb` is logged at ERROR; the timer goes on when
    // `continueWhenException` is true and stops otherwise.
    Timer(float periodSeconds, std::function<bool()> cb, const EventPoller::Ptr& poller,
          bool continueWhenException = true);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

private:
    struct State;
    // Reached weakly by the scheduled runs, so they notice the Timer is gone.
    std::shared_ptr<State> state_;
};
