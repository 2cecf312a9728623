#include "Tasks/TaskHandTracker.h"

std::shared_ptr<TaskHandTracker> TaskHandTracker::produce() {
    static const std::shared_ptr<TaskHandTracker> instance(new TaskHandTracker());  // private constructor
    return instance;
}

std::shared_ptr<TaskHandTracker> singleton_TaskHandTracker() {
    return TaskHandTracker::produce();
}

void TaskHandTracker::reset() {
    std::lock_guard<std::mutex> lock(mutex);
    hand_valid = false;
    hand_box = BoundBox<float>();
}
