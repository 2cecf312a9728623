/*
 * Returns the one task 9 instance, made on first call, and a free accessor for it.
 */
#include "Tasks/TaskMix.h"

std::shared_ptr<TaskMix> TaskMix::produce() {
    static const std::shared_ptr<TaskMix> instance(new TaskMix());  // private constructor
    return instance;
}

std::shared_ptr<TaskMix> singleton_TaskMix() {
    return TaskMix::produce();
}
