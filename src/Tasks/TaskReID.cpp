#include "Tasks/TaskReID.h"

std::shared_ptr<TaskReID> TaskReID::produce() {
    static const std::shared_ptr<TaskReID> instance(new TaskReID());  // private constructor
    return instance;
}

std::shared_ptr<TaskReID> singleton_TaskReID() {
    return TaskReID::produce();
}
