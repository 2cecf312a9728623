#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "Tasks/HandposeTrace.h"
#include "Tasks/TaskBase.h"

class HandposeActionManager;
class ImageBase;
class ModuleHandpose;
class TargetTraceManager;

// Task 7: hand gestures that select, zoom and record. Each pass follows the
// hands and faces of the frame's part-detector result with traces of its own
// and hands the confirmed ones to the gesture engine, which acts on gestures
// and reports them to the camera. With gestures switched off, or the gimbal
// on base status 31, it only sends the empty report. run_once runs on the
// thread of the pipeline that lists the task.
class TaskHandpose : public TaskBase {
public:
    static constexpr uint64_t kType = 7;
    // Detector types it follows.
    static constexpr uint64_t kHands = 0x1000;
    static constexpr uint64_t kFaces = 0x400;
    // The gimbal's base status on which gestures are not used.
    static constexpr int kBaseStatusNoGesture = 31;

    static std::shared_ptr<TaskHandpose> produce();
    // Releases the engine, then the traces, then the module.
    ~TaskHandpose() override;

    void run_once(const TaskDependency& depend) override;
    // Disabled, one pass more drops a dynamic mode; after it, nothing to do.
    bool has_work() const override { return is_enabled() || !dynamicDropped_.load(); }
    // The whole gesture step on one image, without a pipeline, the option
    // or the gimbal; not while the pipeline runs the task.
    std::vector<HandposeTrace::FrameStatus> run_once_alone(const std::shared_ptr<ImageBase>& image);

    // The module is taken on the first pass rather than at construction, so
    // that the task set can be built where no network is configured.
    std::shared_ptr<ModuleHandpose> module();

private:
    // Declared before the traces and the engine, so that it is released after them.
    std::once_flag moduleOnce_;
    std::shared_ptr<ModuleHandpose> module_;

public:
    const std::shared_ptr<TargetTraceManager> trace_manager;
    const std::shared_ptr<HandposeActionManager> engine;

private:
    TaskHandpose();

    // Set by the disabled pass that dropped the dynamic mode; cleared by an enabled pass.
    std::atomic<bool> dynamicDropped_{false};
};

std::shared_ptr<TaskHandpose> singleton_TaskHandpose();
