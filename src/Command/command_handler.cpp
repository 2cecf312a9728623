/*
 * Brackets the preset moves the host asks for. The pre-action counts a move and switches the
 * gimbal controller off, then stops the task of the mode read at entry and pauses 200 ms. The
 * post-action may force mode NORMAL, then uncounts the move and switches the controller on only
 * when no move remains.
 */
#include "Command/command_handler.h"

#include <glog/logging.h>

#include <chrono>
#include <mutex>

#include "Device/WorkModeManager.h"
#include "Mix/commif.h"
#include "TaskFunc/GimbalController.h"
#include "Tasks/TaskAutoFraming.h"
#include "Tasks/TaskHandTracker.h"
#include "kelo_core/Buffer.h"
#include "kelo_core/Clock.h"

namespace {

// The pause that lets the stopped task's last commands pass before the move.
constexpr std::chrono::milliseconds kStopPause{200};

// Moves between their pre- and post-action.
std::mutex movesMutex;
int movesInFlight = 0;

void letTheTaskStop() {
    timesource::Sleeper().sleep_for(kStopPause);
}

}  // namespace

void trigger_preset_pre_action() {
    const WorkModeEnum mode = WorkModeManager::Instance()->get_mode();
    {
        std::lock_guard<std::mutex> lock(movesMutex);
        // The count and the switch-off share the lock with the post-action's uncount and
        // switch-on, so a post-action cannot switch the controller on between a new move's count
        // and its switch-off.
        ++movesInFlight;
        LOG(WARNING) << "Gimbal Controller is disabled.";
        GimbalController::Instance()->enabled.store(false);
    }
    // The task stop and its pause run outside the lock, so another move's post-action is not held
    // up for 200 ms.
    switch (mode) {
        case WorkModeEnum::TRACKING:
            LOG(WARNING) << "shutdown task controller";
            commif::clear();
            letTheTaskStop();
            return;
        case WorkModeEnum::HAND_TRACKING:
            singleton_TaskHandTracker()->enabled(false);
            letTheTaskStop();
            return;
        case WorkModeEnum::GROUP:
            singleton_TaskAutoFraming()->enabled(false);
            letTheTaskStop();
            return;
        default:
            return;
    }
}

void trigger_preset_post_action(bool reached) {
    if (reached) {
        LOG(WARNING) << "preset is reached, workmode is set by camera.";
    } else {
        LOG(WARNING) << "preset is not reached, force to normal mode.";
        // A non-empty payload makes the change notify the camera.
        WorkModeManager::Instance()->set_mode_sync(WorkModeEnum::NORMAL, 0, false, true,
                                                   BufferRaw::make(std::string(1, '\x01')));
    }
    std::lock_guard<std::mutex> lock(movesMutex);
    // With two moves begun the count is 2: the first post-action leaves 1 and returns, and the
    // second reaches 0 and switches the controller on.
    if (movesInFlight > 0) --movesInFlight;
    if (movesInFlight > 0) return;
    LOG(WARNING) << "Gimbal Controller is enabled.";
    GimbalController::Instance()->enabled.store(true);
}
