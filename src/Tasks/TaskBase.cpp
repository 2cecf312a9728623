/*
 * Holds the machinery the tasks share: the enable setter, the id-to-singleton factory, a registry
 * of pipeline handshakes to wake when tasks' work changes, and the hook through which tasks set
 * pipeline frame gaps. Switching any task's enable flag wakes every watched handshake, so parked
 * pipelines re-read has_work(). The registry keeps weak pointers under one mutex. The frame-gap
 * setter must be installed before any task calls set_task_pipe_frame_gap.
 */
#include "Tasks/TaskBase.h"

#include <glog/logging.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "Tasks/TaskAutoFraming.h"
#include "Tasks/TaskClassDetector.h"
#include "Tasks/TaskController.h"
#include "Tasks/TaskFace.h"
#include "Tasks/TaskHandTracker.h"
#include "Tasks/TaskHandpose.h"
#include "Tasks/TaskMessage.h"
#include "Tasks/TaskMix.h"
#include "Tasks/TaskPartDetector.h"
#include "Tasks/TaskReID.h"
#include "Tasks/TaskTracker.h"
#include "Tasks/TaskWhiteBoard.h"
#include "kelo_core/Installed.h"
#include "kelo_util/EnumStore.h"
#include "kelo_util/FrameResources.h"

namespace {

// Function-local statics, so the mutex and list exist on first use whatever the order of static
// initialisation.
std::mutex& watchMutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<std::weak_ptr<ResourceDepend>>& watchers() {
    static std::vector<std::weak_ptr<ResourceDepend>> list;
    return list;
}

}  // namespace

void TaskBase::enabled(bool enable) {
    enabled_.store(enable);
    // The wake-up comes after the store, so a pipeline that rechecks has_work() sees the new flag.
    notify_task_work();
}

std::string TaskBase::print() {
    return singleton_EnumStore()->convert("TASK", type_, "none");
}

std::shared_ptr<TaskBase> produceTask(uint64_t id) {
    switch (id) {
        case TaskClassDetector::kType:
            return TaskClassDetector::produce();
        case TaskPartDetector::kType:
            return TaskPartDetector::produce();
        case TaskTracker::kType:
            return TaskTracker::produce();
        case TaskController::kType:
            return TaskController::produce();
        case TaskAutoFraming::kType:
            return TaskAutoFraming::produce();
        case TaskFace::kType:
            return TaskFace::produce();
        case TaskHandpose::kType:
            return TaskHandpose::produce();
        case TaskReID::kType:
            return TaskReID::produce();
        case TaskMix::kType:
            return TaskMix::produce();
        case TaskMessage::kType:
            return TaskMessage::produce();
        case TaskHandTracker::kType:
            return TaskHandTracker::produce();
        case TaskWhiteBoard::kType:
            return TaskWhiteBoard::produce();
        default:
            break;
    }
    // The spelling is part of the fatal text operators know.
    LOG(FATAL) << "taskId unkonwn: " << id;
    // Not reached after LOG(FATAL); it only satisfies the return type.
    return nullptr;
}

void enableTask(uint64_t id, bool flag) {
    produceTask(id)->enabled(flag);
}

void watch_task_work(const std::shared_ptr<ResourceDepend>& depend) {
    std::lock_guard<std::mutex> lock(watchMutex());
    auto& list = watchers();
    // Expired entries are pruned on each registration, so the list grows only with live
    // handshakes.
    list.erase(std::remove_if(list.begin(), list.end(), [](const auto& w) { return w.expired(); }),
               list.end());
    for (const auto& w : list) {
        // A handshake that is already watched is not added a second time.
        if (w.lock() == depend) return;
    }
    list.push_back(depend);
}

void notify_task_work() {
    // Live handshakes are gathered under the lock and roused after it is released, so rouse()
    // never runs while the registry mutex is held.
    std::vector<std::shared_ptr<ResourceDepend>> live;
    {
        std::lock_guard<std::mutex> lock(watchMutex());
        for (const auto& w : watchers()) {
            if (auto d = w.lock()) live.push_back(std::move(d));
        }
    }
    for (const auto& depend : live) depend->rouse();
}

namespace {
Installed<FrameGapSetter>& gapSetter() {
    static Installed<FrameGapSetter> installed;
    return installed;
}
}  // namespace

void install_frame_gap_setter(FrameGapSetter setter) {
    gapSetter().set(std::move(setter));
}

void set_task_pipe_frame_gap(const std::string& name, int gap) {
    const auto setter = gapSetter().get();
    // An installed but empty function also counts as not installed.
    CHECK(setter && *setter) << "No pipeline work is named as " << name;
    (*setter)(name, gap);
}
