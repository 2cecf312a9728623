#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "TaskFunc/Displayer.h"
#include "Tasks/TaskBase.h"
#include "kelo_core/Clock.h"
#include "kelo_util/FrameResources.h"
#include "kelo_util/ParamCfg.h"

// One configured chain of tasks, run pass by pass on its worker's thread.
// A pass waits until a frame holds the resources the tasks need from
// outside and lies at least the frame step after the last processed frame,
// runs the tasks in order on it, commits and announces what they produced,
// hands that to the displayer and reports the pass time. While none of its
// tasks has work (TaskBase::has_work) the pipeline takes no frames and
// announces none of its outputs: it stays parked in the handshake, counted
// as idle, until a task has work again. The construction
// checks that no task reads a resource before another task of the chain
// writes it.
//
// Configuration (a view with the pipeline's section): "pipelineName",
// "logTypeId", "frameStep" (at least 1) and "taskVec" (task names of the
// "TASK" enumeration, in order). Faults are fatal at start-up.
class Pipeline {
public:
    using Ptr = std::shared_ptr<Pipeline>;

    // What a pipeline works with; empty members are the process's.
    struct Collaborators {
        Displayer::Ptr displayer;
        FrameResourceStore::Ptr store;
        // The task of an id (produceTask).
        std::function<std::shared_ptr<TaskBase>(uint64_t)> produce;
    };

    Pipeline(const ParamCfg::Ptr& cfg, std::shared_ptr<ResourceDepend> depend);
    Pipeline(const ParamCfg::Ptr& cfg, std::shared_ptr<ResourceDepend> depend, Collaborators with);

    // One pass; blocks until a suitable frame exists or stop(). With no task
    // that has work it parks instead and returns once one has (no pass).
    // Worker thread only.
    void run_once();
    // Ends a pass that waits or retries. Any thread; idempotent. The shared
    // handshake is the caller's to shut down.
    void stop();

    const std::string& name() const { return name_; }
    int frame_step() const { return frameStep_.load(); }
    void set_frame_step(int step) { frameStep_.store(step); }
    uint64_t resource_in() const { return ruIn_; }
    uint64_t resource_out() const { return ruOut_; }
    int64_t last_fid() const { return lastFid_; }

private:
    bool hasWork() const;
    // The time stamp of frame `fid` in the store; 0 when it has none.
    int64_t frameTime(int64_t fid) const;

    std::string name_;
    int32_t logTypeId_ = 0;
    std::atomic<int32_t> frameStep_{1};
    std::shared_ptr<ResourceDepend> depend_;
    std::vector<uint64_t> taskVec_;
    std::unordered_set<uint64_t> taskSet_;
    uint64_t ruIn_ = 0;
    uint64_t ruOut_ = 0;
    std::vector<std::shared_ptr<TaskBase>> tasks_;
    CombFidMapResBaseRW current_;
    int64_t lastFid_ = -1;
    int32_t frameFlag_ = 0;
    BoundBox<float> roi_;
    Clock<> clock_;
    Displayer::Ptr displayer_;
    FrameResourceStore::Ptr store_;

    std::atomic<bool> stopped_{false};
    timesource::Sleeper sleeper_;
};
