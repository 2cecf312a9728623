#pragma once

#include <memory>

#include "Tasks/TaskBase.h"

// Task 10: the per-frame result to the camera process and the private clients.
class TaskMessage : public TaskBase {
public:
    static constexpr uint64_t kType = 10;

    static std::shared_ptr<TaskMessage> produce();

private:
    TaskMessage() : TaskBase(kType) {}
};

std::shared_ptr<TaskMessage> singleton_TaskMessage();
