// The frame store hands out committed frames only, newest first within its
// window, with fresh objects for what the caller writes; the pipelines'
// handshake wakes waiters on update and shutdown and knows when every
// pipeline is waiting with nothing to take.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kelo_util/FrameResources.h"
#include "support/Eventually.h"

namespace {

// Frame 0 committed with all three frame resources, frame 1 committed
// without the large image, frame 2 prepared but not committed.
void fill(FrameResourceStore& store) {
    store.prepare(0, 7, 1, 2);
    store.commit(0, 7);
    store.prepare(1, 5, 1, 2);
    store.commit(1, 5);
    store.prepare(2, 7, 1, 2);
}

TEST(FrameStore, FetchTakesTheNewestCommittedFrameThatHoldsAndPasses) {
    struct Case {
        const char* name;
        uint64_t in;
        FramePredicate predicate;
        uint64_t discardFrom1;  // resources of frame 1 discarded first
        int64_t want;
    };
    const Case cases[] = {
        {"small image", 4, nullptr, 0, 1},
        {"both images", 6, nullptr, 0, 0},
        {"small image, frames before 1", 4, [](int64_t fid) { return fid < 1; }, 0, 0},
        {"small image, frames after 1", 4, [](int64_t fid) { return fid > 1; }, 0, -1},
        {"class boxes nobody made", 8, nullptr, 0, -1},
        {"small image after frame 1 dropped it", 4, nullptr, 4, 0},
        {"time after frame 1 dropped everything", 1, nullptr, 7, 0},
    };
    for (const Case& c : cases) {
        FrameResourceStore store;
        fill(store);
        if (c.discardFrom1) store.discard(1, c.discardFrom1);
        const CombFidMapResBaseRW entry = store.fetch_byunion(c.in, 0, c.predicate, 0);
        EXPECT_EQ(entry.fid, c.want) << c.name;
        if (entry.fid >= 0) {
            EXPECT_EQ(entry.mapIn.size(), static_cast<size_t>(__builtin_popcountll(c.in))) << c.name;
        } else {
            EXPECT_TRUE(entry.mapIn.empty()) << c.name;
        }
        EXPECT_TRUE(entry.mapOut.empty()) << c.name;
    }
}

TEST(FrameStore, PreparedObjectsAreFreshAndOfTheirType) {
    FrameResourceStore store;
    const FrameResourceMap a = store.prepare(0, 127, 1, 2);
    const FrameResourceMap b = store.prepare(1, 127, 1, 2);
    ASSERT_EQ(a.size(), 7u);
    for (const auto& [id, resource] : a) EXPECT_NE(resource, b.at(id)) << id;
    EXPECT_TRUE(std::dynamic_pointer_cast<FrameTime>(a.at(1)));
    EXPECT_TRUE(std::dynamic_pointer_cast<ResourceImage>(a.at(2)));
    EXPECT_TRUE(std::dynamic_pointer_cast<ResourceImage>(a.at(4)));
    EXPECT_TRUE(std::dynamic_pointer_cast<DetectorClassRois>(a.at(8)));
    EXPECT_TRUE(std::dynamic_pointer_cast<DetectorPartRois>(a.at(16)));
    EXPECT_FALSE(std::dynamic_pointer_cast<DetectorClassRois>(a.at(16)));
    EXPECT_TRUE(std::dynamic_pointer_cast<TrackerRois>(a.at(32)));
    EXPECT_TRUE(std::dynamic_pointer_cast<MarkedFaceRois>(a.at(64)));
}

TEST(FrameStore, OutputsOfAFetchAreSeenOnlyOnceCommitted) {
    FrameResourceStore store;
    store.prepare(0, 4, 1, 2);
    store.commit(0, 4);
    const CombFidMapResBaseRW first = store.fetch_byunion(4, 8, nullptr, 0);
    ASSERT_EQ(first.fid, 0);
    auto boxes = std::dynamic_pointer_cast<DetectorClassRois>(first.mapOut.at(8));
    ASSERT_TRUE(boxes);
    boxes->put({{1, {ScoredBBox<float>(0.9f, BoundBox<float>(0.1f, 0.1f, 0.2f, 0.2f))}}});
    EXPECT_EQ(store.fetch_byunion(8, 0, nullptr, 0).fid, -1);
    store.commit(0, 8);
    const CombFidMapResBaseRW later = store.fetch_byunion(12, 0, nullptr, 0);
    ASSERT_EQ(later.fid, 0);
    auto seen = std::dynamic_pointer_cast<DetectorClassRois>(later.mapIn.at(8));
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->get().at(1).size(), 1u);
}

TEST(FrameStore, KeepsTheNewestSixteenFrames) {
    FrameResourceStore store;
    for (int64_t fid = 0; fid < 20; ++fid) {
        store.prepare(fid, 4, 1, 2);
        store.commit(fid, 4);
    }
    EXPECT_EQ(store
                  .fetch_byunion(
                      4, 0, [](int64_t fid) { return fid < 4; }, 0)
                  .fid,
              -1);
    EXPECT_EQ(store
                  .fetch_byunion(
                      4, 0, [](int64_t fid) { return fid < 5; }, 0)
                  .fid,
              4);
    EXPECT_EQ(store.fetch_byunion(4, 0, nullptr, 0).fid, 19);
}

// A pipeline thread: waits for `in` on frames after the last it took.
class Waiter {
public:
    // `registered`: the pipeline's monitor() was called already.
    Waiter(ResourceDepend& depend, uint64_t in, bool registered = false) : depend_(depend), in_(in) {
        if (!registered) depend_.monitor(in_);
        thread_ = std::thread([this] {
            for (;;) {
                const int64_t last = taken_.load();
                if (!depend_.wait_until(in_, [last](int64_t fid) { return fid > last; })) break;
                // Takes the newest frame it may; frames come in order here.
                taken_.store(last + 1);
            }
            ended_ = true;
        });
    }
    ~Waiter() { thread_.join(); }
    int64_t taken() const { return taken_.load(); }
    bool ended() const { return ended_.load(); }

private:
    ResourceDepend& depend_;
    uint64_t in_;
    std::atomic<int64_t> taken_{-1};
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

TEST(ResourceDepend, UpdateWakesTheWaitersOfWhatItAnnounces) {
    ResourceDepend depend;
    Waiter small(depend, 4), boxes(depend, 8);
    depend.update(0, 5);
    ASSERT_TRUE(eventually([&] { return small.taken() == 0; }));
    EXPECT_EQ(boxes.taken(), -1);
    depend.update(0, 8);
    ASSERT_TRUE(eventually([&] { return boxes.taken() == 0; }));
    depend.shutdown();
    ASSERT_TRUE(eventually([&] { return small.ended() && boxes.ended(); }));
}

TEST(ResourceDepend, IdleOnlyWhenEveryPipelineWaitsWithNothingToTake) {
    ResourceDepend depend;
    depend.monitor(0);  // a producer: never counted as a waiter
    EXPECT_TRUE(depend.idle());
    auto first = std::make_unique<Waiter>(depend, 4);
    depend.monitor(8);  // a second pipeline that has not started waiting
    ASSERT_TRUE(eventually([&] { return first->taken() == -1; }));
    EXPECT_FALSE(depend.idle());
    Waiter second(depend, 8, true);
    ASSERT_TRUE(eventually([&] { return depend.idle(); }));
    depend.update(0, 4);
    ASSERT_TRUE(eventually([&] { return first->taken() == 0; }));
    // Frame 0 has been taken: both wait again with nothing to take.
    ASSERT_TRUE(eventually([&] { return depend.idle(); }));
    std::atomic<bool> idleSeen{false};
    std::thread idleWaiter([&] { idleSeen = depend.wait_idle(nullptr); });
    idleWaiter.join();
    EXPECT_TRUE(idleSeen);
    depend.shutdown();
    EXPECT_FALSE(depend.wait_idle(nullptr));
    first.reset();
}

TEST(ResourceDepend, WaitIdleEndsOnAbort) {
    ResourceDepend depend;
    depend.monitor(4);  // never waits: never idle
    std::atomic<bool> abort{false};
    std::atomic<int> result{-1};
    std::thread t([&] { result = depend.wait_idle([&] { return abort.load(); }) ? 1 : 0; });
    abort = true;
    depend.wake();
    t.join();
    EXPECT_EQ(result, 0);
}

// Ends the waiters' threads however the test ends, before they are joined.
struct ShutdownAtEnd {
    ResourceDepend& depend;
    ~ShutdownAtEnd() { depend.shutdown(); }
};

// What waits for the idle need not be woken for it: the action runs at once
// when the pipelines are idle, and otherwise on the thread of the pipeline
// whose wait makes them idle, once; a later action replaces a waiting one,
// and a cancelled or shut-down one never runs.
TEST(ResourceDepend, IdleActionRunsOnTheThreadWhoseWaitMakesThePipelinesIdle) {
    ResourceDepend depend;
    depend.monitor(4);
    // A pipeline that, after taking a frame, works on it until let go.
    std::atomic<int64_t> taken{-1};
    std::mutex gate;
    std::condition_variable gateMoved;
    int64_t letGoUpTo = -1;
    const auto letGo = [&](int64_t fid) {
        {
            std::lock_guard<std::mutex> lock(gate);
            letGoUpTo = fid;
        }
        gateMoved.notify_all();
    };
    std::atomic<bool> ended{false};
    std::thread pipeline([&] {
        for (;;) {
            const int64_t last = taken.load();
            if (!depend.wait_until(4, [last](int64_t fid) { return fid > last; })) break;
            taken.store(last + 1);
            std::unique_lock<std::mutex> lock(gate);
            gateMoved.wait(lock, [&] { return letGoUpTo >= last + 1; });
        }
        ended = true;
    });
    const ShutdownAtEnd end{depend};
    ASSERT_TRUE(eventually([&] { return depend.idle(); }));
    std::atomic<int> runs{0};
    std::thread::id ranOn;
    ASSERT_TRUE(depend.on_idle([&] {
        ranOn = std::this_thread::get_id();
        ++runs;
    }));
    EXPECT_EQ(runs.load(), 1) << "idle already: at once";
    EXPECT_EQ(ranOn, std::this_thread::get_id());

    // A frame the waiter takes: not idle until it waits again.
    std::atomic<int> replaced{0};
    for (int fid = 0; fid < 5; ++fid) {
        depend.update(fid, 4);
        ASSERT_TRUE(eventually([&] { return taken.load() == fid; }));
        ASSERT_TRUE(depend.on_idle([&] { ++replaced; }));
        ASSERT_TRUE(depend.on_idle([&] {
            // Written before the count that the test waits on publishes it.
            ranOn = std::this_thread::get_id();
            ++runs;
        }));
        EXPECT_EQ(runs.load(), fid + 1) << "busy: not before the pipeline waits again";
        letGo(fid);
        ASSERT_TRUE(eventually([&] { return runs.load() == fid + 2; })) << "frame " << fid;
        EXPECT_NE(ranOn, std::this_thread::get_id());
    }
    EXPECT_EQ(replaced.load(), 0);
    EXPECT_EQ(depend.wakeups(), 5u);

    depend.update(5, 4);
    ASSERT_TRUE(eventually([&] { return taken.load() == 5; }));
    ASSERT_TRUE(depend.on_idle([&] { ++runs; }));
    depend.cancel_on_idle();
    letGo(5);
    ASSERT_TRUE(eventually([&] { return depend.idle(); }));
    depend.update(6, 4);
    ASSERT_TRUE(eventually([&] { return taken.load() == 6; }));
    ASSERT_TRUE(depend.on_idle([&] { ++runs; }));
    depend.shutdown();
    letGo(6);
    pipeline.join();
    EXPECT_TRUE(ended.load());
    EXPECT_EQ(runs.load(), 6);
    EXPECT_FALSE(depend.on_idle([&] { ++runs; })) << "none after shutdown";
    EXPECT_EQ(runs.load(), 6);
}

// Announces frames one at a time to three pipelines that read different
// resources, letting the one that can take each frame take it before the
// next: every wake-up is counted.
TEST(ResourceDepend, AnnouncementWakesOnlyTheWaitersItSatisfies) {
    ResourceDepend depend;
    Waiter small(depend, 4), boxes(depend, 8), parts(depend, 16);
    const ShutdownAtEnd end{depend};
    ASSERT_TRUE(eventually([&] { return depend.idle(); }));
    EXPECT_EQ(depend.wakeups(), 0u) << "a waiter that starts waiting wakes nobody";
    constexpr int kFrames = 20;
    for (int fid = 0; fid < kFrames; ++fid) {
        depend.update(fid, 4);
        ASSERT_TRUE(eventually([&] { return small.taken() == fid && depend.idle(); }));
    }
    EXPECT_EQ(depend.wakeups(), uint64_t{kFrames});
    EXPECT_EQ(boxes.taken(), -1);
    EXPECT_EQ(parts.taken(), -1);
    // Resource 8 of the newest frame: only its reader.
    depend.update(kFrames - 1, 8);
    ASSERT_TRUE(eventually([&] { return boxes.taken() == kFrames - 1 && depend.idle(); }));
    EXPECT_EQ(depend.wakeups(), uint64_t{kFrames + 1});
    EXPECT_EQ(parts.taken(), -1);
    // Shutdown wakes every one.
    depend.shutdown();
    ASSERT_TRUE(eventually([&] { return small.ended() && boxes.ended() && parts.ended(); }));
    EXPECT_EQ(depend.wakeups(), uint64_t{kFrames + 4});
}

TEST(ResourceDepend, WakeReachesOnlyTheIdleWaiter) {
    ResourceDepend depend;
    Waiter small(depend, 4);
    const ShutdownAtEnd end{depend};
    ASSERT_TRUE(eventually([&] { return depend.idle(); }));
    depend.wake();
    depend.update(0, 8);  // nothing resource 4 needs
    ASSERT_TRUE(depend.idle());
    EXPECT_EQ(depend.wakeups(), 0u);
    depend.shutdown();
}

// A parked pipeline, as a task pipeline with nothing to do waits.
class Parked {
public:
    Parked(ResourceDepend& depend, bool registered = false) : depend_(depend) {
        if (!registered) depend_.monitor(4);
        thread_ = std::thread([this] { result_ = depend_.park([this] { return resume_.load(); }) ? 1 : 0; });
    }
    ~Parked() { thread_.join(); }
    void resume() { resume_ = true; }
    // -1 while parked, then 1 (resumed) or 0 (shutdown).
    int result() const { return result_.load(); }

private:
    ResourceDepend& depend_;
    std::atomic<bool> resume_{false};
    std::atomic<int> result_{-1};
    std::thread thread_;
};

TEST(ResourceDepend, ParkedPipelineIsIdleAndWokenOnlyByARouseThatResumesIt) {
    ResourceDepend depend;
    Parked parked(depend);
    const ShutdownAtEnd end{depend};
    ASSERT_TRUE(eventually([&] { return depend.idle(); }));
    for (int fid = 0; fid < 10; ++fid) depend.update(fid, 7);
    EXPECT_TRUE(depend.idle()) << "a parked pipeline takes no frames";
    depend.rouse();
    EXPECT_TRUE(depend.idle());
    EXPECT_EQ(depend.wakeups(), 0u);
    EXPECT_EQ(parked.result(), -1);
    parked.resume();
    EXPECT_FALSE(depend.idle()) << "a pipeline about to resume has work";
    depend.rouse();
    ASSERT_TRUE(eventually([&] { return parked.result() == 1; }));
    EXPECT_EQ(depend.wakeups(), 1u);
}

TEST(ResourceDepend, ShutdownEndsAPark) {
    ResourceDepend depend;
    Parked parked(depend);
    ASSERT_TRUE(eventually([&] { return depend.idle(); }));
    depend.shutdown();
    ASSERT_TRUE(eventually([&] { return parked.result() == 0; }));
    EXPECT_FALSE(depend.park([] { return true; })) << "no park after shutdown";
}

}  // namespace
