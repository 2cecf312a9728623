#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "kelo_core/BoundBox.h"
#include "kelo_core/MarkedFaceRoi.h"
#include "kelo_core/Resource.h"
#include "kelo_util/DetectorHandler.h"
#include "kelo_util/FrameEntry.h"
#include "kelo_util/NetworkStore.h"

// The resources of a frame (ids of the "RESOURCE" enumeration): 1 FrameTime,
// 2 the large and 4 the small ResourceImage, 8 DetectorClassRois, 16
// DetectorPartRois, 32 TrackerRois, 64 MarkedFaceRois. One object belongs to
// one frame; the pipeline that writes it does so before committing, readers
// only read after, so the objects need no lock of their own.

// The frame's time stamp, microseconds, as the frame reader reports it.
class FrameTime : public ResourceBase {
public:
    using Ptr = std::shared_ptr<FrameTime>;
    FrameTime() : ResourceBase("FrameTime", "FrameTime") {}
    int64_t value = 0;
};

// Detector boxes by detector type bit; one subclass per detector, so that
// the resource downcast tells them apart.
class DetectorRois : public ResourceBase {
public:
    explicit DetectorRois(std::string name) : ResourceBase("DetectorRois", std::move(name)) {}
    const DetectorResult& get() const { return rois_; }
    void put(DetectorResult rois) { rois_ = std::move(rois); }

private:
    DetectorResult rois_;
};

class DetectorClassRois : public DetectorRois {
public:
    using Ptr = std::shared_ptr<DetectorClassRois>;
    DetectorClassRois() : DetectorRois("DetectorClassRois") {}
};

class DetectorPartRois : public DetectorRois {
public:
    using Ptr = std::shared_ptr<DetectorPartRois>;
    DetectorPartRois() : DetectorRois("DetectorPartRois") {}
};

// The tracker's box of a frame.
class TrackerRois : public ResourceBase {
public:
    using Ptr = std::shared_ptr<TrackerRois>;
    struct TrackerBox {
        bool valid = false;
        uint64_t kind = 0;
        BoundBox<float> box;
        float score = 0;
    };
    TrackerRois() : ResourceBase("TrackerRois", "TrackerRois") {}
    TrackerBox trackerBox;
};

// The frame store of the process (the frame role of FrameResourceStore).
FrameResourceStore::Ptr singleton_FrameResourceStore();

// The handshake between the pipelines: a producer announces with update()
// which resources of which frame are complete; a pipeline registered with
// monitor() blocks in wait_until() until a frame holds what it needs. Each
// waiter sleeps on its own condition: an announcement wakes only the
// waiters it satisfies, so that a pipeline is not woken by the commits of
// pipelines whose outputs it does not read; shutdown() wakes every one. A
// pipeline that has no work blocks in park() instead and takes no frames
// until rouse() finds its `resume` true. The pipelines are idle when every
// registered waiter is waiting or parked and none of them has a frame to
// take: in lock-step the frame reader then lets the camera send the next
// frame. Any thread may call any method.
class ResourceDepend {
public:
    using Ptr = std::shared_ptr<ResourceDepend>;
    // How many recent frames' announcements are kept.
    static constexpr size_t kFrameWindow = FrameResourceStore::kFrameWindow;

    ResourceDepend() = default;

    // Registers a pipeline that needs `in`; 0 is a producer that never waits.
    void monitor(uint64_t in);
    // Blocks until an announced frame holds all of `in` and passes
    // `predicate` (true), or until shutdown (false). `predicate` is called
    // under the handshake's lock, from the waiter's and the announcer's threads.
    bool wait_until(uint64_t in, const FramePredicate& predicate);
    void update(int64_t fid, uint64_t set);
    // Wakes every waiter; wait_until, park and wait_idle return false from now on.
    void shutdown();

    // Blocks a registered pipeline that has nothing to do, counting it as
    // waiting with nothing to take, until `resume` is true when checked by
    // a rouse() (true) or shutdown (false). `resume` is called under the
    // handshake's lock.
    bool park(const std::function<bool()>& resume);
    // Makes the parked pipelines check their `resume`.
    void rouse();

    bool idle() const;
    // Runs `action` once when the pipelines are idle: at once, on the calling
    // thread, when they are; otherwise on the thread of the pipeline whose
    // wait makes them idle, under the handshake's lock, so that whoever
    // waits for the idle need not be woken for it. One action waits at a
    // time: a later one replaces it. False, and nothing runs, after shutdown.
    bool on_idle(std::function<void()> action);
    // Drops the waiting action; once this returns, it does not run.
    void cancel_on_idle();
    // Blocks until idle (true), shutdown or `abort` returning true (false);
    // `abort` is checked on every wake-up, see wake().
    bool wait_idle(const std::function<bool()>& abort);
    // Wakes the wait_idle caller so that it checks `abort` again.
    void wake();

    // Times a waiting or parked pipeline was woken, for whoever watches the
    // cost of the handshake.
    uint64_t wakeups() const;

private:
    struct Waiter {
        uint64_t in = 0;
        const FramePredicate* predicate = nullptr;
        // Parked: never has a frame to take.
        const std::function<bool()>* resume = nullptr;
        // Shared with whoever wakes it: the wake comes after the lock is
        // released, when the waiter may already have left.
        std::shared_ptr<std::condition_variable> cv = std::make_shared<std::condition_variable>();
    };
    // The caller holds mutex_.
    bool satisfied(uint64_t in, const FramePredicate& predicate) const;
    bool satisfied(const Waiter& w) const;
    bool idleLocked() const;
    // Blocks `self` on its own condition until `done` (true) or shutdown.
    bool block(std::unique_lock<std::mutex>& lock, Waiter& self, const std::function<bool()>& done);

    mutable std::mutex mutex_;
    std::condition_variable idleCv_;
    bool shutdown_ = false;
    int monitored_ = 0;
    uint64_t wakeups_ = 0;
    std::map<int64_t, uint64_t> announced_;
    std::vector<Waiter*> waiting_;
    std::function<void()> onIdle_;
};

// What the frame reader knows of a frame beyond its images.
struct FrameDetail {
    BoundBox<float> viewBox;  // the camera's output window, normalised to the frame
    int64_t frameNumber = 0;  // the frame's sequence in the camera's ring
};

// The frame details by frame id, of the newest kCapacity frames.
class FrameDetailDict {
public:
    using Ptr = std::shared_ptr<FrameDetailDict>;
    static constexpr size_t kCapacity = 64;

    void insert(int64_t fid, const FrameDetail& detail);
    bool find(int64_t fid, FrameDetail& out) const;
    size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<int64_t, FrameDetail> details_;
};

FrameDetailDict::Ptr singleton_FrameDetailDict();
