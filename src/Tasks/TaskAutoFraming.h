#pragma once

#include <cstdint>
#include <memory>

#include "TaskFunc/AutoFraming.h"
#include "TaskFunc/TargetTraceManager.h"
#include "Tasks/TaskBase.h"

// Task 5: keeps the traces of the detected heads, faces and hands and, in the
// group mode, frames the people in view.
//
// Every pass brings the traces up to date with the frame's part detections,
// enabled or not and in every work mode: the controller task, the result
// message and the error calculators read them. Only in GROUP with the task
// enabled are the confirmed head traces handed to the framing controller,
// which sends its window to the camera.
class TaskAutoFraming : public TaskBase {
public:
    static constexpr uint64_t kType = 5;

    static std::shared_ptr<TaskAutoFraming> produce();
    ~TaskAutoFraming() override;

    // Runs on the thread of the pipeline that lists the task.
    void run_once(const TaskDependency& depend) override;

    // True for the faces (0x400) and hands (0x1000).
    bool is_interest_type(const uint64_t& type) const;

    // The part traces; they guard themselves. Empty arguments: the trace
    // tunables of the current orientation.
    const std::shared_ptr<TargetTraceManager> trace_manager = singleton_AutoFramingTraceManager();
    // The group view's window; the work modes set it under its lock.
    const std::shared_ptr<AutoFramingController> controller = std::make_shared<AutoFramingController>();
    // How the group window follows from the heads; fixed for the process's life.
    const AutoFramingCtrlParam control_param{
        0.25f,  // smallest window side
        1.51f,  // head heights of padding, preferred size
        1.0f,   // head heights of padding, tightest size
        true,   // the vertical spread counts too
        false,  // search the size, not only shift into the frame
        0.35f,  // composition point inside the window (0 top)
        0.5f,   // composition point inside the window (0 left)
        true,   // carried for the caller
        false,  // carried for the caller
    };

private:
    TaskAutoFraming() : TaskBase(kType) {}
};

std::shared_ptr<TaskAutoFraming> singleton_TaskAutoFraming();
