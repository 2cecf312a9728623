#pragma once

#include <memory>
#include <mutex>

#include "Tasks/TaskBase.h"
#include "kelo_core/BoundBox.h"

// Task 11: in the hand-tracking mode the camera follows a raised hand. It
// publishes the followed hand's box for the per-frame result.
class TaskHandTracker : public TaskBase {
public:
    static constexpr uint64_t kType = 11;

    static std::shared_ptr<TaskHandTracker> produce();

    // Forgets the followed hand: the published box becomes invalid and zero.
    void reset();

    // The published hand box and whether it is valid, under `mutex`.
    BoundBox<float> hand_box;
    bool hand_valid = false;
    mutable std::mutex mutex;

private:
    TaskHandTracker() : TaskBase(kType) {}
};

std::shared_ptr<TaskHandTracker> singleton_TaskHandTracker();
