#pragma once

#include <memory>

#include "Tasks/TaskBase.h"

// Task 8: re-identification of the people in view.
class TaskReID : public TaskBase {
public:
    static constexpr uint64_t kType = 8;

    static std::shared_ptr<TaskReID> produce();

private:
    TaskReID() : TaskBase(kType) {}
};

std::shared_ptr<TaskReID> singleton_TaskReID();
