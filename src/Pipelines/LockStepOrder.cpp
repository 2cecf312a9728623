#include "Pipelines/LockStepOrder.h"

#include <algorithm>
#include <chrono>

namespace {

// How often a waiting turn looks again on its own: a pipeline's inputs may
// arrive without a word to the order (a frame committed by the reader).
constexpr std::chrono::milliseconds kRecheck{2};

}  // namespace

LockStepOrder& LockStepOrder::instance() {
    static auto* const order = new LockStepOrder;  // pipelines may outlive the statics
    return *order;
}

std::unique_ptr<LockStepOrder::Seat> LockStepOrder::join(Member member) {
    auto* place = new Place{std::move(member)};
    std::lock_guard<std::mutex> lock(mutex_);
    places_.push_back(place);
    return std::make_unique<Seat>(*this, place);
}

bool LockStepOrder::mayPass(const Place* place, int64_t fid) const {
    for (const Place* before : places_) {
        if (before == place) return true;
        if (before->passed >= fid) continue;
        if (before->member.allTasksOff && before->member.allTasksOff()) continue;
        if (before->waiting && !before->member.wouldTake(fid)) continue;
        return false;
    }
    return true;
}

LockStepOrder::Seat::~Seat() {
    {
        std::lock_guard<std::mutex> lock(order_.mutex_);
        auto& places = order_.places_;
        places.erase(std::remove(places.begin(), places.end(), place_), places.end());
    }
    order_.changed_.notify_all();
    delete place_;
}

void LockStepOrder::Seat::set_waiting(bool waiting) {
    {
        std::lock_guard<std::mutex> lock(order_.mutex_);
        place_->waiting = waiting;
    }
    if (waiting) order_.changed_.notify_all();
}

void LockStepOrder::Seat::take_turn(int64_t fid, const std::function<bool()>& abort) {
    std::unique_lock<std::mutex> lock(order_.mutex_);
    while (!order_.mayPass(place_, fid)) {
        if (abort && abort()) return;
        // A bound of its own, not the time source's: nothing here is timed.
        order_.changed_.wait_for(lock, kRecheck);
    }
}

void LockStepOrder::Seat::passed(int64_t fid) {
    {
        std::lock_guard<std::mutex> lock(order_.mutex_);
        place_->passed = std::max(place_->passed, fid);
    }
    order_.changed_.notify_all();
}
