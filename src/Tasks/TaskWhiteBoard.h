#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "Tasks/TaskBase.h"

// Task 12: in the white-board mode it finds the whiteboard (optionally after
// a laser spot) once per search and tells the camera where it is.
class TaskWhiteBoard : public TaskBase {
public:
    static constexpr uint64_t kType = 12;

    static std::shared_ptr<TaskWhiteBoard> produce();

    // Starts a new search; `laser` asks for the laser spot first.
    void reset(bool laser);

    // The argument of the last reset.
    std::atomic<uint8_t> laser_wanted{0};
    // 1 while a search looks for the board.
    std::atomic<uint8_t> board_tracking{0};

private:
    TaskWhiteBoard() : TaskBase(kType) {}
};

std::shared_ptr<TaskWhiteBoard> singleton_TaskWhiteBoard();
