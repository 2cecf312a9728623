#include "Tasks/TaskWhiteBoard.h"

std::shared_ptr<TaskWhiteBoard> TaskWhiteBoard::produce() {
    static const std::shared_ptr<TaskWhiteBoard> instance(new TaskWhiteBoard());  // private constructor
    return instance;
}

std::shared_ptr<TaskWhiteBoard> singleton_TaskWhiteBoard() {
    return TaskWhiteBoard::produce();
}

void TaskWhiteBoard::reset(bool laser) {
    laser_wanted.store(laser ? 1 : 0);
    board_tracking.store(1);
}
