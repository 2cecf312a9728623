#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "TaskFunc/BoxControllerErrorCalc.h"
#include "TaskFunc/ComControllerErrorCalc.h"
#include "TaskFunc/ControllerFunc.h"
#include "TaskFunc/ZoomController.h"
#include "Tasks/TaskBase.h"
#include "kelo_core/BoundBox.h"

class ModuleComposition;
struct TargetProperty;
struct AiControllerOptionData;

// Task 4: turns the followed target into camera motion, once per frame.
// A detected person goes through the composition error calculator, every
// other target through the box error calculator; the output is filtered,
// the target monitor judges the target, and the gimbal and, for a person,
// the optical zoom are driven. A lost target is reported; in the region
// controller mode the gimbal goes back to the region's view and a person is
// found again by the face traces.
//
// Other parts reach its zoom controllers, one per kind of subject (human,
// animal, generic object, in that order): the work modes and the
// controller-option commands set the human one's reference scale.
//
// run_once runs on the thread of the pipeline that holds the task; the
// calculators, gain stages and part tracker belong to that thread. reset()
// may come from any thread, and from run_once itself when a target is found
// again.
class TaskController : public TaskBase {
public:
    static constexpr uint64_t kType = 4;

    static std::shared_ptr<TaskController> produce();
    ~TaskController() override;

    void run_once(const TaskDependency& depend) override;

    // Starts afresh for a new subject. The adaptive gains of normal tracking
    // go back to 1.0 and no zoom is in progress at once; the calculators,
    // gain stages and part tracker, which the pipeline thread owns, are
    // cleared first thing in the next pass. So a reset always acts between
    // two frames, also when it comes from a pass of this task (a lock shared
    // with run_once would deadlock there).
    void reset();

    // The part of the large image the camera shows: centred, side 1 / r for
    // the zoom status value `dratio` r clamped to [1, 4]; the whole frame
    // when the human item's part mode is not 0.
    static BoundBox<float> view_box(float dratio, int32_t part_mode);

    const std::array<std::shared_ptr<ZoomController>, 3> zoom_controllers;

private:
    TaskController();

    // Index 0 landscape, 1 portrait.
    static size_t orientation(bool landscape) { return landscape ? 0 : 1; }

    void apply_reset();
    // The frame after the checks of the target: error, filters, validity,
    // gimbal and zoom.
    void follow(const TaskDependency& depend, TargetProperty& prop);
    void lose(TargetProperty& prop, const AiControllerOptionData& settings, bool landscape);
    void refind(const TargetProperty& prop, const AiControllerOptionData& settings);

    // Made on the first frame of a person: building it needs the network
    // store, which start-up loads after the devices that already reach
    // this task.
    std::shared_ptr<ModuleComposition> composition_;
    const std::array<std::shared_ptr<ComControllerErrorCalc>, 2> comCalc_;
    const std::array<std::shared_ptr<BoxControllerErrorCalc>, 2> boxCalc_;
    const std::array<std::shared_ptr<ControllerGainAndFilter>, 2> gainFilter_;
    std::shared_ptr<PartTracker> partTracker_;
    std::atomic<bool> resetRequested_{false};
};

std::shared_ptr<TaskController> singleton_TaskController();
