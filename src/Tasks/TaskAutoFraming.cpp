#include "Tasks/TaskAutoFraming.h"

std::shared_ptr<TaskAutoFraming> TaskAutoFraming::produce() {
    static const std::shared_ptr<TaskAutoFraming> instance(new TaskAutoFraming());  // private constructor
    return instance;
}

std::shared_ptr<TaskAutoFraming> singleton_TaskAutoFraming() {
    return TaskAutoFraming::produce();
}
