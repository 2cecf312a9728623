#include "kelo_core/EventPoller.h"

#include <glog/logging.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <queue>
#include <utility>

#include "kelo_core/Clock.h"

// ---------------------------------------------------------------- threads

void set_current_thread_name(const std::string& name) {
    // The kernel keeps 15 characters plus the terminator and refuses longer names.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::thread produce_Thread(std::function<void()> body, const std::string& name) {
    return std::thread([body = std::move(body), name]() {
        set_current_thread_name(name);
        body();
    });
}

std::shared_ptr<std::thread> produce_ThreadPtr(std::function<void()> body, const std::string& name) {
    return std::make_shared<std::thread>(produce_Thread(std::move(body), name));
}

void sleep_ms(int ms) {
    if (ms <= 0) return;
    timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// ---------------------------------------------------------------- EventPoller

struct EventPoller::Core {
    std::string name;
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    size_t maxQueued = EventPoller::kUnbounded;
    bool stopping = false;
    bool busy = false;
    std::thread::id threadId;

    void run();
    void runOne(const std::function<void()>& job) const;
};

void EventPoller::Core::run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        wake.wait(lock, [this] { return stopping || !jobs.empty(); });
        if (stopping) break;
        std::function<void()> job = std::move(jobs.front());
        jobs.pop_front();
        busy = true;
        lock.unlock();
        runOne(job);
        // Drop the job's captures before taking the lock: they may own the poller.
        job = nullptr;
        lock.lock();
        busy = false;
    }
    // Dropped outside the lock for the same reason: a job's captures may own
    // a socket whose destructor takes the network reactor's lock, while the
    // reactor, holding it, posts to this poller.
    std::deque<std::function<void()>> dropped;
    dropped.swap(jobs);
    lock.unlock();
}

void EventPoller::Core::runOne(const std::function<void()>& job) const {
    try {
        job();
    } catch (const std::exception& e) {
        LOG(ERROR) << "Job on poller \"" << name << "\" threw: " << e.what();
    } catch (...) {
        LOG(ERROR) << "Job on poller \"" << name << "\" threw an unknown exception";
    }
}

EventPoller::EventPoller(const std::string& name, size_t maxQueued)
    : name_(name), core_(std::make_shared<Core>()) {
    core_->name = name;
    core_->maxQueued = maxQueued;
    std::lock_guard<std::mutex> lock(core_->mutex);
    // The thread keeps the core alive by itself (see shutdown()).
    thread_ = produce_Thread([core = core_]() { core->run(); }, name);
    core_->threadId = thread_.get_id();
}

EventPoller::~EventPoller() {
    shutdown();
}

bool EventPoller::async(std::function<void()> job, bool /*may_sync*/) {
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        if (core_->stopping) return false;
        if (core_->maxQueued != kUnbounded && core_->jobs.size() >= core_->maxQueued) return false;
        core_->jobs.push_back(std::move(job));
    }
    core_->wake.notify_one();
    return true;
}

bool EventPoller::isCurrentThread() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->threadId == std::this_thread::get_id();
}

size_t EventPoller::load() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->jobs.size() + (core_->busy ? 1 : 0);
}

void EventPoller::shutdown() {
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        core_->stopping = true;
    }
    core_->wake.notify_one();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
        // Shut down from one of its own jobs: the thread cannot join itself, so
        // it finishes on its own, holding the core.
        thread_.detach();
    } else {
        thread_.join();
    }
}

// ---------------------------------------------------------------- pools

namespace {

size_t coreCount() {
    return std::max(1u, std::thread::hardware_concurrency());
}

std::vector<EventPoller::Ptr> makePollers(size_t count, const std::string& prefix,
                                          size_t maxQueued = EventPoller::kUnbounded) {
    std::vector<EventPoller::Ptr> pollers;
    for (size_t i = 0; i < std::max<size_t>(count, 1); ++i) {
        pollers.push_back(std::make_shared<EventPoller>(prefix + std::to_string(i), maxQueued));
    }
    return pollers;
}

void shutdownAll(const std::vector<EventPoller::Ptr>& pollers) {
    for (const auto& p : pollers) p->shutdown();
}

}  // namespace

EventPollerPool& EventPollerPool::Instance() {
    static EventPollerPool pool(std::max<size_t>(2, coreCount()));
    return pool;
}

EventPollerPool::EventPollerPool(size_t count) : pollers_(makePollers(count, "evpoll-")) {}

// Other objects may still hold pollers; stopping them here keeps their threads
// from outliving the process's static objects.
EventPollerPool::~EventPollerPool() {
    shutdownAll(pollers_);
}

EventPoller::Ptr EventPollerPool::getPoller() {
    return pollers_[next_++ % pollers_.size()];
}

WorkThreadPool& WorkThreadPool::Instance() {
    static WorkThreadPool pool(std::max<size_t>(4, coreCount()));
    return pool;
}

WorkThreadPool::WorkThreadPool(size_t count, size_t maxQueuedPerPoller)
    : pollers_(makePollers(count, "work-", maxQueuedPerPoller)) {}

WorkThreadPool::~WorkThreadPool() {
    shutdownAll(pollers_);
}

EventPoller::Ptr WorkThreadPool::getPoller() {
    const size_t n = pollers_.size();
    const size_t first = start_++ % n;
    EventPoller::Ptr best;
    size_t bestLoad = std::numeric_limits<size_t>::max();
    for (size_t i = 0; i < n; ++i) {
        const EventPoller::Ptr& p = pollers_[(first + i) % n];
        const size_t load = p->load();
        if (load < bestLoad) {
            best = p;
            bestLoad = load;
        }
        if (load == 0) break;
    }
    return best;
}

// ---------------------------------------------------------------- Timer

namespace {

using TimePoint = timesource::TimePoint;

// Owns the "timer" thread: it sleeps until the earliest due time on the
// injectable time source (a ManualTime advance wakes it) and posts
// the due callbacks to their pollers. It holds timers only weakly, so a
// destroyed Timer simply drops out. Every live Timer keeps the scheduler
// alive, so callbacks still running while the process's statics go away can
// schedule safely; the thread stops with the last reference.
class TimerScheduler {
public:
    static std::shared_ptr<TimerScheduler> Instance() {
        static const std::shared_ptr<TimerScheduler> scheduler = std::make_shared<TimerScheduler>();
        return scheduler;
    }

    TimerScheduler() : thread_(produce_Thread([this] { run(); }, "timer")) {}

    ~TimerScheduler() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }

    TimerScheduler(const TimerScheduler&) = delete;
    TimerScheduler& operator=(const TimerScheduler&) = delete;

    // One run at `due`, posted to `poller` as fire(due, queuedNext). A
    // `period` above zero queues the next run as soon as this one is posted,
    // due a period later (see following_due()), so that a periodic timer
    // costs the timer thread one wake-up a period; queuedNext is that
    // next run's due time, or TimePoint::max() when none was queued. An
    // entry whose `wanted` says false when it falls due is dropped unposted.
    struct Run {
        std::function<void(TimePoint due, TimePoint queuedNext)> fire;
        std::function<bool()> wanted;
        std::chrono::nanoseconds period{0};
    };

    void schedule(TimePoint due, const EventPoller::Ptr& poller, Run run) {
        bool earliest = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
            const uint64_t order = order_++;
            entries_.push(Entry{due, order, poller, std::make_shared<const Run>(std::move(run))});
            earliest = entries_.top().order == order;
        }
        // The thread sleeps until the earliest due time, or until the first
        // entry comes: a later one changes nothing it waits for.
        if (earliest) wake_.notify_one();
    }

    // When the run after one due at `due` falls due, judged at `now`: a
    // period later, to keep the rhythm, unless that is a whole period or
    // more behind `now`; then a period after `now` rather than a burst of
    // catch-up runs.
    static TimePoint following_due(TimePoint due, std::chrono::nanoseconds period, TimePoint now) {
        const TimePoint next = due + period;
        return next + period <= now ? now + period : next;
    }

    // Times the thread has woken from a wait.
    uint64_t wakeups() const { return wakeups_.load(); }

private:
    struct Entry {
        TimePoint due;
        uint64_t order;  // keeps equal due times in scheduling order
        EventPoller::Ptr poller;
        // Shared by the runs of one periodic timer.
        std::shared_ptr<const Run> run;
        bool operator>(const Entry& o) const { return due != o.due ? due > o.due : order > o.order; }
    };

    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            if (entries_.empty()) {
                wake_.wait(lock);
                ++wakeups_;
                continue;
            }
            const TimePoint due = entries_.top().due;
            const TimePoint now = timesource::now();
            if (now < due) {
                timesource::wait_until(wake_, lock, due);
                ++wakeups_;
                continue;
            }
            Entry entry = entries_.top();
            entries_.pop();
            lock.unlock();
            const Run& run = *entry.run;
            if (run.wanted && !run.wanted()) {
                lock.lock();
                continue;
            }
            const TimePoint next =
                run.period.count() > 0 ? following_due(due, run.period, now) : TimePoint::max();
            const bool posted = post(entry, next);
            lock.lock();
            if (posted && next != TimePoint::max() && !stopping_) {
                entries_.push(Entry{next, order_++, std::move(entry.poller), std::move(entry.run)});
            }
        }
    }

    static bool post(const Entry& entry, TimePoint queuedNext) {
        const TimePoint due = entry.due;
        const std::shared_ptr<const Run> run = entry.run;
        if (entry.poller->async([run, due, queuedNext] { run->fire(due, queuedNext); })) return true;
        LOG(WARNING) << "Timer dropped: its poller \"" << entry.poller->name() << "\" is shutting down";
        return false;
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<uint64_t> wakeups_{0};
    // Before the thread, which waits on it; after it in destruction.
    timesource::WakeOnAdvance wakeOnAdvance_{mutex_, wake_};
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> entries_;
    uint64_t order_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace

struct Timer::State {
    std::shared_ptr<TimerScheduler> scheduler;
    std::chrono::nanoseconds period;
    std::function<bool()> cb;
    EventPoller::Ptr poller;
    bool continueWhenException = true;
    // What the timer thread looks at to drop a run unposted. Apart from the
    // state, so that the timer thread never holds (and so never destroys)
    // the callback.
    struct Control {
        std::atomic<bool> cancelled{false};
        // Which queued runs still count: the scheduler queues the next run
        // before this one has run, and a run that ends the timer or moves
        // its rhythm makes the queued ones void by counting on.
        std::atomic<uint64_t> generation{0};
    };
    const std::shared_ptr<Control> control = std::make_shared<Control>();
    // Held while the callback runs, so that the destructor can wait for it.
    std::mutex running;

    // Queues the runs of the current generation from `due` on.
    static void schedule(const std::shared_ptr<State>& state, TimePoint due) {
        std::weak_ptr<State> weak = state;
        const uint64_t generation = state->control->generation.load();
        TimerScheduler::Run run;
        run.fire = [weak, generation](TimePoint when, TimePoint queuedNext) {
            fire(weak, generation, when, queuedNext);
        };
        run.wanted = [control = state->control, generation] {
            return !control->cancelled.load() && control->generation.load() == generation;
        };
        run.period = state->period;
        state->scheduler->schedule(due, state->poller, std::move(run));
    }

    // Runs one due callback on the poller and decides whether it comes again.
    static void fire(const std::weak_ptr<State>& weak, uint64_t generation, TimePoint due,
                     TimePoint queuedNext) {
        std::shared_ptr<State> state = weak.lock();
        if (!state || state->control->generation.load() != generation) return;
        // How late the run is counts from when it starts: time that passes
        // while the callback runs must not push the next run further out.
        const TimePoint ran = timesource::now();
        if (!state->runOnce()) {
            ++state->control->generation;
            return;
        }
        const TimePoint next = TimerScheduler::following_due(due, state->period, ran);
        if (next == queuedNext) return;
        // The run started later than the scheduler judged: the next one
        // moves, and the one queued no longer counts.
        ++state->control->generation;
        schedule(state, next);
    }

    // True when the timer should run again.
    bool runOnce() {
        std::lock_guard<std::mutex> lock(running);
        if (control->cancelled) return false;
        bool again = false;
        try {
            again = cb();
        } catch (const std::exception& e) {
            LOG(ERROR) << "Timer callback threw: " << e.what();
            again = continueWhenException;
        } catch (...) {
            LOG(ERROR) << "Timer callback threw an unknown exception";
            again = continueWhenException;
        }
        return again && !control->cancelled;
    }
};

uint64_t timer_thread_wakeups() {
    return TimerScheduler::Instance()->wakeups();
}

Timer::Timer(float periodSeconds, std::function<bool()> cb, const EventPoller::Ptr& poller,
             bool continueWhenException)
    : state_(std::make_shared<State>()) {
    // Below a millisecond the timer would only flood its poller.
    const auto period = std::chrono::duration<double>(std::max(periodSeconds, 0.001f));
    state_->scheduler = TimerScheduler::Instance();
    state_->period = std::chrono::duration_cast<std::chrono::nanoseconds>(period);
    state_->cb = std::move(cb);
    state_->poller = poller ? poller : EventPollerPool::Instance().getPoller();
    state_->continueWhenException = continueWhenException;
    if (state_->cb) State::schedule(state_, timesource::now() + state_->period);
}

Timer::~Timer() {
    state_->control->cancelled = true;
    // On the poller's own thread no callback can be running except, perhaps,
    // the one destroying us; elsewhere wait for a running callback to return.
    if (!state_->poller->isCurrentThread()) {
        std::lock_guard<std::mutex> wait(state_->running);
    }
}
