#pragma once

#include <memory>

#include "Tasks/TaskBase.h"

// Task 3: follows the selected target with the single-object tracker.
class TaskTracker : public TaskBase {
public:
    static constexpr uint64_t kType = 3;

    static std::shared_ptr<TaskTracker> produce();

private:
    TaskTracker() : TaskBase(kType) {}
};

std::shared_ptr<TaskTracker> singleton_TaskTracker();
