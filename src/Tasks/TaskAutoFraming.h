#pragma once

#include <memory>

#include "TaskFunc/AutoFraming.h"
#include "TaskFunc/TargetTraceManager.h"
#include "Tasks/TaskBase.h"

// Task 5: keeps the traces of the detected heads, faces and hands and, in the
// group mode, frames the people in view.
class TaskAutoFraming : public TaskBase {
public:
    static constexpr uint64_t kType = 5;

    static std::shared_ptr<TaskAutoFraming> produce();

    const std::shared_ptr<TargetTraceManager> trace_manager = std::make_shared<TargetTraceManager>();
    const std::shared_ptr<AutoFramingController> controller = std::make_shared<AutoFramingController>();

private:
    TaskAutoFraming() : TaskBase(kType) {}
};

std::shared_ptr<TaskAutoFraming> singleton_TaskAutoFraming();
