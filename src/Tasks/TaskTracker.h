#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "Tasks/TaskBase.h"
#include "kelo_util/FrameEntry.h"

class ModuleTrackerV0;

// Task 3: follows the one selected target from frame to frame. Each pass
// runs the single-object tracker between the previous and the current large
// image, writes the tracked body box into the target store (as the tracker
// updater) and publishes it as the frame's tracker box (resource 32). A
// corrected box from the face or re-identification callbacks
// (TargetRoiUpdater) is the start of the next tracked frame's search.
class TaskTracker : public TaskBase {
public:
    static constexpr uint64_t kType = 3;

    // The newest frame holding the resources `in` whose id passes
    // `predicate`; frame id -1 when there is none. The process's tracker
    // asks the frame resource store.
    using FrameSource = std::function<CombFidMapResBaseRW(uint64_t in, const FramePredicate& predicate)>;

    static std::shared_ptr<TaskTracker> produce();
    // A tracker that takes the previous frame from `source`.
    explicit TaskTracker(FrameSource source);
    ~TaskTracker() override;

    // Runs on the thread of the pipeline that lists the task.
    void run_once(const TaskDependency& depend) override;
    // A disabled pass does nothing.
    bool has_work() const override { return is_enabled(); }

private:
    TaskTracker();

    const FrameSource previousFrame_;
    std::once_flag moduleOnce_;
    std::shared_ptr<ModuleTrackerV0> module_;
};

std::shared_ptr<TaskTracker> singleton_TaskTracker();
