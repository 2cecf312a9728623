#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kelo_core/BoundBox.h"
#include "kelo_core/Resource.h"
#include "kelo_util/FrameEntry.h"

class Displayer;
class ResourceDepend;

// What one pass of a task receives. A task pipeline puts exactly one entry,
// the frame of the pass, into `id8resVec`; tasks use entry 0.
struct TaskDependency {
    std::vector<CombFidMapResBaseRW> id8resVec;
    // 0 in a pipeline that has not run yet, 1 in every pass.
    int32_t frameFlag = 0;
    // The region of the frame the pass works on (task pipelines: all of it).
    BoundBox<float> roi;
    std::shared_ptr<Displayer> displayer;
    // The frame's time stamp, microseconds of camera time: the clock of the
    // controllers' ramps and time-outs, so that they count frames' time, not
    // the moments a thread happened to run at.
    int64_t frameTimeUs = 0;
};

// One unit of per-frame work, run by the pipeline that holds it. Every task
// carries an enabled flag that the work modes and other parts switch from any
// thread; whether a disabled task does anything is the task's own decision,
// and has_work() tells it: a pipeline whose tasks all have none takes no
// frames until one has. A task whose answer changes other than through
// enabled() calls notify_task_work() after the change.
// run_once is called only from the thread of the pipeline that lists it.
class TaskBase {
public:
    virtual ~TaskBase() = default;
    TaskBase(const TaskBase&) = delete;
    TaskBase& operator=(const TaskBase&) = delete;

    // The task id of the "TASK" enumeration.
    virtual uint64_t type() const { return type_; }
    virtual bool is_enabled() const { return enabled_.load(); }
    virtual void enabled(bool enable);
    // Whether a pass would do anything now. Any thread; the base: always.
    virtual bool has_work() const { return true; }
    // One pass on one frame; the base does nothing.
    virtual void run_once(const TaskDependency& /*depend*/) {}
    // The task's name in the "TASK" enumeration ("none" when it has none).
    virtual std::string print();

protected:
    explicit TaskBase(uint64_t type) : type_(type) {}

private:
    const uint64_t type_;
    std::atomic<bool> enabled_{true};
};

// The process-wide task of `id` (1 to 12); any other id is fatal
// "taskId unkonwn: <id>".
std::shared_ptr<TaskBase> produceTask(uint64_t id);
// produceTask(id)->enabled(flag).
void enableTask(uint64_t id, bool flag);

// The handshakes whose parked pipelines look again at their tasks' has_work()
// on notify_task_work(); held weakly, each once.
void watch_task_work(const std::shared_ptr<ResourceDepend>& depend);
void notify_task_work();

// Sets how many frames the pipeline called `name` skips between its passes.
// The pipelines sit above the tasks: start-up installs their setter, and a
// task that changes a gap before that is a start-up fault (fatal).
using FrameGapSetter = std::function<void(const std::string& name, int gap)>;
void install_frame_gap_setter(FrameGapSetter setter);
void set_task_pipe_frame_gap(const std::string& name, int gap);
