#include "Tasks/TaskTracker.h"

std::shared_ptr<TaskTracker> TaskTracker::produce() {
    static const std::shared_ptr<TaskTracker> instance(new TaskTracker());  // private constructor
    return instance;
}

std::shared_ptr<TaskTracker> singleton_TaskTracker() {
    return TaskTracker::produce();
}
