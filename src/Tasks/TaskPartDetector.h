#pragma once

#include <memory>
#include <mutex>

#include "Tasks/TaskBase.h"

class ModulePartDetector;

// Task 2: the part detector (faces, heads, hands) on the small image of every processed frame.
// Publishes the detections as the frame's resource 16 and in the detector
// history. It runs whether enabled or not.
class TaskPartDetector : public TaskBase {
public:
    static constexpr uint64_t kType = 2;

    static std::shared_ptr<TaskPartDetector> produce();
    ~TaskPartDetector() override;

    // Runs on the thread of the pipeline that lists the task.
    void run_once(const TaskDependency& depend) override;

private:
    TaskPartDetector();

    std::once_flag moduleOnce_;
    std::shared_ptr<ModulePartDetector> module_;
};

std::shared_ptr<TaskPartDetector> singleton_TaskPartDetector();
