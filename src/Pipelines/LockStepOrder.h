#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// The order of the pipelines' passes on one frame in lock-step: in the order
// the pipelines were made (the configuration's), so that a pipeline that
// reads what another pipeline's tasks keep (targets, traces, detections)
// always finds it as of the same frame, whatever the threads' timing. Real
// time keeps the pipelines running side by side.
//
// A pipeline takes its turn on a frame once each pipeline made before it has
// passed that frame or will not take it: it waits for its inputs with none
// held, or all of its tasks are off. Each member says how to tell.
class LockStepOrder {
public:
    struct Member {
        // True when the member would get `fid` if it waited now (the store
        // holds its inputs of that frame and its frame step allows it).
        std::function<bool(int64_t fid)> wouldTake;
        // True when every task of the member is off.
        std::function<bool()> allTasksOff;
    };
    class Seat;

    static LockStepOrder& instance();

    // Takes the next place in the order; the seat leaves it when it goes.
    std::unique_ptr<Seat> join(Member member);

private:
    struct Place {
        Member member;
        bool waiting = false;  // between the passes, waiting for inputs
        int64_t passed = -1;   // the newest frame passed
    };
    // The caller holds mutex_.
    bool mayPass(const Place* place, int64_t fid) const;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Place*> places_;
};

// One pipeline's place in the order.
class LockStepOrder::Seat {
public:
    Seat(LockStepOrder& order, Place* place) : order_(order), place_(place) {}
    ~Seat();
    Seat(const Seat&) = delete;
    Seat& operator=(const Seat&) = delete;

    // Around the wait for inputs.
    void set_waiting(bool waiting);
    // Blocks until the pipelines before this one are done with `fid`, or
    // `abort` returns true. `abort` is checked every few milliseconds.
    void take_turn(int64_t fid, const std::function<bool()>& abort);
    // After the pass on `fid` (committed or failed).
    void passed(int64_t fid);

private:
    LockStepOrder& order_;
    Place* place_;
};
