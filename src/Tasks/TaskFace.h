#pragma once

#include <memory>
#include <mutex>

#include "Tasks/TaskBase.h"

class ModuleFaceAlign;
class ModuleFaceRecognition;

// Task 6: hands the frame's faces (part detector) and the latest bodies
// (class detector history) with the large image to the face callback, and
// publishes the faces it aligned as the frame's marked faces (resource 64).
// Reads resources 2 and 16, writes 64.
class TaskFace : public TaskBase {
public:
    static constexpr uint64_t kType = 6;

    static std::shared_ptr<TaskFace> produce();
    ~TaskFace() override;

    void run_once(const TaskDependency& depend) override;
    // A disabled pass does nothing.
    bool has_work() const override { return is_enabled(); }

private:
    TaskFace();

    // Taken on the first pass rather than at construction, so that the task
    // set can be built where no network is configured.
    std::once_flag modulesOnce_;
    std::shared_ptr<ModuleFaceAlign> align_;
    std::shared_ptr<ModuleFaceRecognition> recognition_;
};

std::shared_ptr<TaskFace> singleton_TaskFace();
