#pragma once

#include <memory>
#include <mutex>

#include "Tasks/TaskBase.h"

class ModuleClassDetector;

// Task 1: the class detector on the small image of every processed frame.
// Publishes the detections as the frame's resource 8 and in the detector
// history. It runs whether enabled or not.
class TaskClassDetector : public TaskBase {
public:
    static constexpr uint64_t kType = 1;

    static std::shared_ptr<TaskClassDetector> produce();
    ~TaskClassDetector() override;

    // Runs on the thread of the pipeline that lists the task.
    void run_once(const TaskDependency& depend) override;

private:
    TaskClassDetector();

    std::once_flag moduleOnce_;
    std::shared_ptr<ModuleClassDetector> module_;
};

std::shared_ptr<TaskClassDetector> singleton_TaskClassDetector();
