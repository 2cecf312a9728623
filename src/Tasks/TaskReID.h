#pragma once

#include <memory>
#include <mutex>

#include "Tasks/TaskBase.h"

class ModuleReID;

// Task 8: hands the frame's human detections (resource 8), its small image
// (resource 4) and the re-identification module to the re-identification
// callback, which keeps, corrects and re-finds the target by appearance.
class TaskReID : public TaskBase {
public:
    static constexpr uint64_t kType = 8;

    static std::shared_ptr<TaskReID> produce();
    ~TaskReID() override;

    void run_once(const TaskDependency& depend) override;
    // A disabled pass does nothing.
    bool has_work() const override { return is_enabled(); }

private:
    TaskReID();

    // Taken on the first pass rather than at construction, so that the task
    // set can be built where no network is configured.
    std::once_flag moduleOnce_;
    std::shared_ptr<ModuleReID> module_;
};

std::shared_ptr<TaskReID> singleton_TaskReID();
