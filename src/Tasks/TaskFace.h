#pragma once

#include <memory>

#include "Tasks/TaskBase.h"

// Task 6: face recognition of the followed target.
class TaskFace : public TaskBase {
public:
    static constexpr uint64_t kType = 6;

    static std::shared_ptr<TaskFace> produce();

private:
    TaskFace() : TaskBase(kType) {}
};

std::shared_ptr<TaskFace> singleton_TaskFace();
