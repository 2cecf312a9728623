#include "Tasks/TaskHandpose.h"

std::shared_ptr<TaskHandpose> TaskHandpose::produce() {
    static const std::shared_ptr<TaskHandpose> instance(new TaskHandpose());  // private constructor
    return instance;
}

std::shared_ptr<TaskHandpose> singleton_TaskHandpose() {
    return TaskHandpose::produce();
}
