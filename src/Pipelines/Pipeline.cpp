#include "Pipelines/Pipeline.h"

#include <glog/logging.h>

#include <algorithm>
#include <exception>
#include <map>
#include <set>
#include <utility>

#include "Pipelines/Displayers.h"
#include "kelo_core/LogLimit.h"
#include "kelo_util/EnumStore.h"
#include "kelo_util/Logging.h"
#include "kelo_util/TaskResources.h"

namespace {

constexpr uint64_t TASK_FRAME_READER = 0;
constexpr uint64_t kFrameTimeResource = 1;
// Pause before fetching again a frame the handshake announced but the store
// does not hold.
constexpr auto kFetchRetry = std::chrono::milliseconds(10);

const EnumBase& resourceEnum() {
    return singleton_EnumStore()->get("RESOURCE");
}
const EnumBase& taskEnum() {
    return singleton_EnumStore()->get("TASK");
}
std::string resText(uint64_t bits) {
    return resourceEnum().print(bits, "none");
}
std::string taskName(uint64_t id) {
    return taskEnum().convert(id, "none");
}

}  // namespace

Pipeline::Pipeline(const ParamCfg::Ptr& cfg, std::shared_ptr<ResourceDepend> depend)
    : Pipeline(cfg, std::move(depend), Collaborators{}) {}

Pipeline::Pipeline(const ParamCfg::Ptr& cfg, std::shared_ptr<ResourceDepend> depend, Collaborators with)
    : store_(with.store ? std::move(with.store) : singleton_FrameResourceStore()) {
    name_ = cfg->select_single("pipelineName", true, "");
    logTypeId_ = cfg->select_single<int>("logTypeId", true, 0);
    frameStep_.store(cfg->select_single<int>("frameStep", true, 0));
    depend_ = std::move(depend);
    current_ = CombFidMapResBaseRW{"none", -1, {}, {}};
    clock_.reset();
    CHECK(frameStep_ >= 1);

    const EnumBase& tasks = taskEnum();
    for (const auto& taskName : cfg->select_multi_local("taskVec", true, {})) {
        if (taskName.empty()) continue;
        // The stand-in's lookup has no "none" id: an unknown name is a
        // configuration fault like the others here.
        constexpr uint64_t kUnknown = ~uint64_t{0};
        const uint64_t id = tasks.convert(taskName, kUnknown);
        CHECK(id != kUnknown) << name_ << ": unknown task " << taskName;
        taskVec_.push_back(id);
    }
    for (const uint64_t task : taskVec_) {
        CHECK(taskSet_.find(task) == taskSet_.end()) << name_ << ": "
                                                     << "出现了相同的任务" << taskName(task);
        LOG(WARNING) << "Create Task: " << taskName(task) << " in " << name_;
        taskSet_.insert(task);
    }
    CHECK(taskSet_.find(TASK_FRAME_READER) == taskSet_.end()) << "find frame reader.";

    displayer_ = with.displayer ? std::move(with.displayer) : singleton_Displayer();

    // The first position (and task) at which each resource is read and written.
    const EnumBase& resources = resourceEnum();
    std::map<uint64_t, std::pair<size_t, uint64_t>> firstIn, firstOut;
    for (size_t i = 0; i < taskVec_.size(); ++i) {
        const auto [in, out] = query_TaskResourceUnionGlobal(taskVec_[i]);
        for (const uint64_t r : resources.resolve(in)) firstIn.emplace(r, std::make_pair(i, taskVec_[i]));
        for (const uint64_t r : resources.resolve(out)) firstOut.emplace(r, std::make_pair(i, taskVec_[i]));
    }
    for (const auto& [resource, pairIn] : firstIn) {
        const auto out = firstOut.find(resource);
        if (out == firstOut.end()) continue;
        const auto& pairOut = out->second;
        CHECK(pairOut.first < pairIn.first)
            << resText(resource) << "作为输入最早出现在" << taskName(pairIn.second) << ","
            << "作为输出最早出现在" << taskName(pairOut.second) << ","
            << "但是" << taskName(pairIn.second) << "排在" << taskName(pairOut.second) << "前面";
    }

    std::set<uint64_t> inputs, outputs;
    for (const uint64_t task : taskVec_) {
        const auto [in, out] = query_TaskResourceUnionGlobal(task);
        for (const uint64_t r : resources.resolve(in)) {
            if (!outputs.count(r)) inputs.insert(r);
        }
        for (const uint64_t r : resources.resolve(out)) outputs.insert(r);
    }
    for (const uint64_t r : inputs) ruIn_ |= r;
    for (const uint64_t r : outputs) ruOut_ |= r;
    // The spelling of the condition is part of the fatal text operators know.
    // clang-format off
    CHECK(not (ruIn_ & ruOut_)) << resText(ruIn_ & ruOut_) << "同时出现在输入和输出";
    // clang-format on
    LOG(WARNING) << name_ << " resInput: " << resText(ruIn_) << ", resOutput: " << resText(ruOut_);
    depend_->monitor(ruIn_);

    const auto produce = with.produce ? with.produce : produceTask;
    for (const uint64_t task : taskVec_) tasks_.push_back(produce(task));
    // A parked pass looks again when a task's work changes.
    watch_task_work(depend_);
    frameFlag_ = 0;
    lastFid_ = -1;
    LOG(WARNING) << "TaskPipeline ctor: " << name_;
}

void Pipeline::stop() {
    stopped_.store(true);
    sleeper_.interrupt();
    depend_->rouse();
}

int64_t Pipeline::frameTime(int64_t fid) const {
    // The reader commits the time with the frame's images, so every frame a
    // pass takes has it, whether the pass's tasks read it or not.
    const CombFidMapResBaseRW entry = store_->fetch_byunion(
        kFrameTimeResource, 0, [fid](int64_t f) { return f == fid; }, 0);
    const auto it = entry.mapIn.find(kFrameTimeResource);
    if (entry.fid != fid || it == entry.mapIn.end()) return 0;
    const auto time = std::dynamic_pointer_cast<FrameTime>(it->second);
    return time ? time->value : 0;
}

bool Pipeline::hasWork() const {
    return std::any_of(tasks_.begin(), tasks_.end(), [](const auto& task) { return task->has_work(); });
}

void Pipeline::run_once() {
    if (!hasWork()) {
        // Nothing to do on any frame: no wake-up per frame until a task has work.
        depend_->park([this] { return stopped_.load() || hasWork(); });
        return;
    }
    clock_.reset();
    const int64_t step = frameStep_.load();
    const int64_t last = lastFid_;
    const FramePredicate predicate = [last, step](int64_t fid) { return fid - last >= step; };
    if (!depend_->wait_until(ruIn_, predicate) || stopped_.load()) return;
    // Its tasks lost their work while it waited: it parks at the next pass.
    if (!hasWork()) return;

    CombFidMapResBaseRW entry = store_->fetch_byunion(ruIn_, ruOut_, predicate, 0);
    while (entry.fid < 0) {
        LOG(ERROR) << name_ << " cannot fetch_byunion. in: " << resText(ruIn_)
                   << "; out: " << resText(ruOut_);
        if (!sleeper_.sleep_for(kFetchRetry)) return;
        entry = store_->fetch_byunion(ruIn_, ruOut_, predicate, 0);
    }
    lastFid_ = entry.fid;
    current_ = std::move(entry);
    frameFlag_ = 1;
    roi_.reset(0, 0, 1, 1);

    TaskDependency depend;
    depend.frameTimeUs = frameTime(lastFid_);
    depend.id8resVec = {current_};
    depend.frameFlag = frameFlag_;
    depend.roi = roi_;
    depend.displayer = displayer_;
    try {
        for (const auto& task : tasks_) task->run_once(depend);
    } catch (const std::exception& e) {
        // A task that fails on one frame does not end the service: the frame's
        // outputs stay uncommitted and the next pass starts afresh.
        LOG_LIMITED(ERROR) << "Pipeline " << name_ << ": a task failed on frame " << lastFid_ << ": "
                           << e.what();
        current_.mapIn.clear();
        current_.mapOut.clear();
        return;
    }

    store_->commit(lastFid_, ruOut_);
    depend_->update(lastFid_, ruOut_);
    displayer_->push(current_.mapOut);
    current_.mapIn.clear();
    current_.mapOut.clear();
    singleton_LogServer()->push_local(logTypeId_, global_elapsed_ms(), clock_.elapsed_ms());
}
