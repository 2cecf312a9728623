#include "Tasks/TaskBase.h"

#include <glog/logging.h>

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
#include "kelo_util/EnumStore.h"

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
    return nullptr;
}

void enableTask(uint64_t id, bool flag) {
    produceTask(id)->enabled(flag);
}
