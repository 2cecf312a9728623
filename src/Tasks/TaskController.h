#pragma once

#include <array>
#include <memory>

#include "TaskFunc/ZoomController.h"
#include "Tasks/TaskBase.h"

// Task 4: turns the followed target into camera motion. Other parts reach
// its zoom controllers, one per kind of subject (human, animal, generic
// object, in that order): the work modes and the controller-option commands
// set the human one's reference scale.
class TaskController : public TaskBase {
public:
    static constexpr uint64_t kType = 4;

    static std::shared_ptr<TaskController> produce();

    // Starts afresh for a new subject: the adaptive gains of normal tracking
    // back to 1.0 and no zoom in progress.
    void reset();

    const std::array<std::shared_ptr<ZoomController>, 3> zoom_controllers;

private:
    TaskController();
};

std::shared_ptr<TaskController> singleton_TaskController();
