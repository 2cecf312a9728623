#include "Tasks/TaskFace.h"

std::shared_ptr<TaskFace> TaskFace::produce() {
    static const std::shared_ptr<TaskFace> instance(new TaskFace());  // private constructor
    return instance;
}

std::shared_ptr<TaskFace> singleton_TaskFace() {
    return TaskFace::produce();
}
