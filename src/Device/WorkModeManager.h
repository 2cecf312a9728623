#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "Settings/Preset.h"
#include "kelo_core/Buffer.h"

// The service's work modes.
enum class WorkModeEnum : int32_t {
    NORMAL = 0,
    GROUP = 1,
    TRACKING = 2,
    HAND_TRACKING = 3,
    DESKTOP = 4,
    WHITE_BOARD = 5,
};

// Where the camera pointed when a mode was entered and left.
struct ModeSnapshot {
    // The mode that was current when this mode was last entered.
    WorkModeEnum from_mode = WorkModeEnum::NORMAL;
    // The sub mode given on entry; on leaving, the tracker sub mode of then.
    int sub_mode = 0;
    Preset enter_view;
    Preset leave_view;
};

// The process-wide keeper of the work mode: the current mode, the tracker
// sub mode of the tracking mode and a snapshot of the camera position for
// every mode. A change runs on the calling thread: the old mode's task is
// disabled, the transition between the two modes runs (it may move the
// gimbal and wait up to 5 s), the new mode's task is reset and enabled, and
// only then is the new mode recorded.
//
// Changes are serialised: a second change waits until the first is done.
// Readers take `current_mode` under `mode_mutex` (or get_mode()) and
// `tracker_sub_mode` as an atomic; only the manager writes them. The
// snapshots are guarded by their own mutex and changed on a copy.
class WorkModeManager {
public:
    // A transition: (requested tracker sub mode, whether a preset move has
    // already positioned the camera, the caller's payload) -> whether the
    // new mode may be taken.
    using Transition =
        std::function<bool(unsigned char sub_mode, bool preset_triggered, const Buffer::Ptr& payload)>;

    // The time-outs of the transitions' gimbal moves, ms.
    static constexpr int kViewMoveTimeoutMs = 5000;
    static constexpr int kDesktopViewTimeoutMs = 3000;
    // The pause some transitions make before they restore the zoom or move.
    static constexpr int kPauseMs = 200;
    // The notification of the current mode to the camera.
    static constexpr int kNotifyCmd = 14;

    static WorkModeManager* Instance();
    WorkModeManager(const WorkModeManager&) = delete;
    WorkModeManager& operator=(const WorkModeManager&) = delete;

    // Switches to `mode` and tells whether it happened. With a payload, a
    // successful change is notified to the camera. A mode outside 0 to 5 is
    // refused.
    bool set_mode_sync(WorkModeEnum mode, unsigned char sub_mode, bool preset_triggered, bool force,
                       Buffer::Ptr payload);
    // The switch itself; `force` skips the transition.
    bool change_mode_sync(const WorkModeEnum& from, const WorkModeEnum& to, unsigned char sub_mode,
                          bool preset_triggered, bool force, Buffer::Ptr payload);
    // Tells the camera the current mode and tracker sub mode (command 14).
    void notify() const;

    // "NORMAL", ..., "WHITE-BOARD"; "UNKNOWN" for any other value.
    static std::string mode_string(WorkModeEnum mode);
    static bool is_valid(WorkModeEnum mode);

    void snapshot_enter(WorkModeEnum mode, int sub_mode);
    void snapshot_leave(WorkModeEnum mode);
    ModeSnapshot get_snapshot(WorkModeEnum mode) const;

    // What a change does above the devices: the transitions between modes,
    // the per-mode task switches and the controller task's zoom reference.
    // The tasks, pipelines and selection they reach sit in the layers above;
    // start-up installs them (install_work_mode_actions). Until then a change
    // only records the mode.
    struct Actions {
        std::function<std::unordered_map<uint32_t, Transition>(WorkModeManager&)> transitions;
        std::function<void(WorkModeEnum, bool)> enable_task;
        std::function<void(WorkModeEnum, unsigned char)> reset_task;
        std::function<void(WorkModeManager&)> post_work_after_change;
        std::function<void(int)> zoom_reference;
    };
    // May be called before the manager is made (start-up installs first).
    static void set_actions(Actions actions);

    // Applies sub mode `s` to the controller option's human item (without
    // writing the settings file) and the zoom reference; does not store it,
    // the change that succeeds does.
    void set_tracker_sub_mode(unsigned char s);

    WorkModeEnum get_mode() const;
    unsigned char get_tracker_sub_mode() const { return tracker_sub_mode.load(); }

    // The transition of (from, to); a pair without one gets a transition
    // that does nothing and succeeds.
    Transition mode_changed_cb(const WorkModeEnum& from, const WorkModeEnum& to);
    // Switches the task that belongs to `mode` (and its pipelines' frame steps).
    void enable_task(WorkModeEnum mode, bool enable);
    void reset_task(WorkModeEnum mode, unsigned char sub_mode);
    // The hand-pose task runs in every mode but HAND-TRACKING.
    void post_work_after_change();

    WorkModeEnum current_mode = WorkModeEnum::NORMAL;
    mutable std::mutex mode_mutex;
    std::atomic<uint8_t> tracker_sub_mode{0};

private:
    using SnapshotMap = std::unordered_map<WorkModeEnum, ModeSnapshot>;

    WorkModeManager();

    // The 36 transitions, keyed by from | (to << 16), made from the
    // installed actions on first use.
    std::unordered_map<uint32_t, Transition> transitions();
    static std::shared_ptr<const Actions> actions();

    SnapshotMap snapshots;
    mutable std::mutex snapshot_mutex;
    // Held by a whole change.
    std::recursive_mutex change_mutex_;
    std::mutex transitionsMutex_;
    // The actions the table was made from.
    std::shared_ptr<const Actions> transitionsFrom_;
    std::unordered_map<uint32_t, Transition> transitions_;
};

// The camera's current position as a preset (id 0, repaired from the
// device's state, actions not set), and a preset with nothing set.
Preset current_position_preset();
Preset unset_preset();
