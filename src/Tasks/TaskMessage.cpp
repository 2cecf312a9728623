#include "Tasks/TaskMessage.h"

std::shared_ptr<TaskMessage> TaskMessage::produce() {
    static const std::shared_ptr<TaskMessage> instance(new TaskMessage());  // private constructor
    return instance;
}

std::shared_ptr<TaskMessage> singleton_TaskMessage() {
    return TaskMessage::produce();
}
