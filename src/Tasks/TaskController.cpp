#include "Tasks/TaskController.h"

#include <glog/logging.h>

#include "TaskFunc/ControllerFunc.h"

TaskController::TaskController()
    : TaskBase(kType),
      zoom_controllers{std::make_shared<ZoomController>(ZoomController::HUMAN),
                       std::make_shared<ZoomController>(ZoomController::ANIMAL),
                       std::make_shared<ZoomController>(ZoomController::GOT)} {
    LOG(WARNING) << "Task Controller finished.";
}

std::shared_ptr<TaskController> TaskController::produce() {
    static const std::shared_ptr<TaskController> instance = [] {
        LOG(WARNING) << "Task Controller ctor.";
        return std::shared_ptr<TaskController>(new TaskController());  // private constructor
    }();
    return instance;
}

std::shared_ptr<TaskController> singleton_TaskController() {
    return TaskController::produce();
}

void TaskController::reset() {
    const auto adapter = singleton_GainAdapter();
    adapter->x->reset();
    adapter->y->reset();
    for (const auto& zoom : zoom_controllers) zoom->running.store(false);
}
