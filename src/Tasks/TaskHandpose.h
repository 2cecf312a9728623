#pragma once

#include <memory>

#include "Tasks/TaskBase.h"

// Task 7: hand gestures that select, zoom and record.
class TaskHandpose : public TaskBase {
public:
    static constexpr uint64_t kType = 7;

    static std::shared_ptr<TaskHandpose> produce();

private:
    TaskHandpose() : TaskBase(kType) {}
};

std::shared_ptr<TaskHandpose> singleton_TaskHandpose();
