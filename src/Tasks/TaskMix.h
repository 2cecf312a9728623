#pragma once

#include <memory>

#include "Tasks/TaskBase.h"

// Task 9: does nothing; it stays part of the task set.
class TaskMix : public TaskBase {
public:
    static constexpr uint64_t kType = 9;

    static std::shared_ptr<TaskMix> produce();

private:
    TaskMix() : TaskBase(kType) {}
};

std::shared_ptr<TaskMix> singleton_TaskMix();
