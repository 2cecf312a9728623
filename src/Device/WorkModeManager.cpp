/*
 * Holds the current work mode, the tracker sub mode and one snapshot per mode, and runs mode
 * changes. Each snapshot records where the camera was on entering and on leaving that mode.
 * set_mode_sync serialises changes on change_mutex_ and calls change_mode_sync. That records the
 * leave and enter snapshots, disables the tasks, and runs the transition found for the (from, to)
 * pair. It then resets and enables the new task and publishes the mode. Tasks, transitions and
 * post-change work come from an Actions table installed by the layer above. Without that table
 * these steps do nothing, and every transition succeeds.
 */
#include "Device/WorkModeManager.h"

#include <glog/logging.h>

#include <memory>
#include <string>
#include <utility>

#include "Proto/TransceiverLocal.h"
#include "Proto/kelo_proto_util.h"
#include "Settings/AiOptions.h"
#include "kelo_core/Installed.h"

namespace {

// snapshot_leave and get_snapshot CHECK that the mode has an entry, and snapshot_enter uses at().
// So every mode passed to them must be listed here.
constexpr WorkModeEnum kAllModes[] = {WorkModeEnum::NORMAL,   WorkModeEnum::GROUP,
                                      WorkModeEnum::TRACKING, WorkModeEnum::HAND_TRACKING,
                                      WorkModeEnum::DESKTOP,  WorkModeEnum::WHITE_BOARD};

// The seven position fields are set to kUnset, so a Preset built with its second argument true
// fills them from the devices. alpha is 0 and the name is empty.
PresetData unsetPresetData() {
    PresetData d;
    d.id = 0;
    d.gimbal_degree_as_euler = false;
    d.pan = d.pitch = d.roll = d.ratio = d.cx = d.cy = d.base_pitch = PresetData::kUnset;
    d.alpha = 0.0f;
    d.name.clear();
    return d;
}

// The controller option's automatic-zoom shot sizes and part modes that the
// tracker sub modes select.
constexpr int32_t kScaleMs = 2;
constexpr int32_t kScaleMcu = 3;
constexpr int32_t kPartNormal = 0;
constexpr int32_t kPartHeadRemoval = 1;
constexpr int32_t kPartLowerBody = 2;

// One field of the controller option's human item changed on a copy and
// stored without writing the settings file.
template <typename Change>
void changeHumanItem(Change&& change) {
    // Each call reads the stored data, edits a copy and stores it back. The separate enable, scale
    // and part changes of set_tracker_sub_mode are therefore stored one after another.
    const auto& option = AiOptions::Instance().controller_option;
    auto data = option->data.get();
    change(data.human_controller);
    option->set(data, false, false);
}

}  // namespace

Preset current_position_preset() {
    // The constructor repairs every unset value from the gimbal and the
    // camera and leaves the camera actions not set.
    return Preset(unsetPresetData(), true);
}

// Uses the same unset data without the repair. It is the leave view of a mode that has just been
// entered.
Preset unset_preset() {
    return Preset(unsetPresetData(), false);
}

WorkModeManager* WorkModeManager::Instance() {
    // Never destroyed: pipeline threads ask for the mode until the very end of
    // the process, after static objects are torn down.
    static WorkModeManager* const instance = new WorkModeManager();  // private constructor
    return instance;
}

// Every mode starts as entered from NORMAL, at the one pose read here, with no leave view. The
// process starts in NORMAL with tracker sub mode 0.
WorkModeManager::WorkModeManager() {
    const Preset here = current_position_preset();
    SnapshotMap initial;
    for (const WorkModeEnum mode : kAllModes) {
        ModeSnapshot s;
        s.from_mode = WorkModeEnum::NORMAL;
        s.sub_mode = 0;
        s.enter_view = here;
        s.leave_view = unset_preset();
        initial.emplace(mode, std::move(s));
    }
    {
        std::lock_guard<std::mutex> lock(snapshot_mutex);
        snapshots = std::move(initial);
    }
    {
        std::lock_guard<std::mutex> lock(mode_mutex);
        current_mode = WorkModeEnum::NORMAL;
    }
    tracker_sub_mode.store(0);
}

// A raw request number cast to the enum that names none of the six gives UNKNOWN.
std::string WorkModeManager::mode_string(WorkModeEnum mode) {
    switch (mode) {
        case WorkModeEnum::NORMAL:
            return "NORMAL";
        case WorkModeEnum::GROUP:
            return "GROUP";
        case WorkModeEnum::TRACKING:
            return "TRACKING";
        case WorkModeEnum::HAND_TRACKING:
            return "HAND-TRACKING";
        case WorkModeEnum::DESKTOP:
            return "DESKTOP";
        case WorkModeEnum::WHITE_BOARD:
            return "WHITE-BOARD";
    }
    return "UNKNOWN";
}

// Checks the raw number, 0 to 5, so it also catches values cast from a request.
bool WorkModeManager::is_valid(WorkModeEnum mode) {
    const auto v = static_cast<int32_t>(mode);
    return v >= 0 && v <= 5;
}

WorkModeEnum WorkModeManager::get_mode() const {
    std::lock_guard<std::mutex> lock(mode_mutex);
    return current_mode;
}

bool WorkModeManager::set_mode_sync(WorkModeEnum mode, unsigned char sub_mode, bool preset_triggered,
                                    bool force, Buffer::Ptr payload) {
    // Held across reading the old mode and the change, so two changes cannot interleave between
    // the read and the store.
    std::lock_guard<std::recursive_mutex> change(change_mutex_);
    const WorkModeEnum from = get_mode();
    const bool ok = change_mode_sync(from, mode, sub_mode, preset_triggered, force, payload);
    if (ok) {
        // The camera is told the new mode only when the request carried a payload.
        if (payload) notify();
        LOG(WARNING) << "Exit from " << mode_string(from) << ", enter to " << mode_string(mode);
    } else {
        LOG(WARNING) << "Set workmode from " << mode_string(from) << " to " << mode_string(mode)
                     << " failed.";
    }
    return ok;
}

bool WorkModeManager::change_mode_sync(const WorkModeEnum& from, const WorkModeEnum& to,
                                       unsigned char sub_mode, bool preset_triggered, bool force,
                                       Buffer::Ptr payload) {
    // The mutex is recursive because set_mode_sync already holds it when it calls here.
    std::lock_guard<std::recursive_mutex> change(change_mutex_);
    // A mode from a request that names none of the six has no task, snapshot
    // or transition: refused before anything changes.
    if (!is_valid(from) || !is_valid(to)) return false;

    // Leave. A tracking sub mode other than plain tracking keeps the
    // position the plain tracking left from.
    if (!(from == WorkModeEnum::TRACKING && tracker_sub_mode.load() != 0)) snapshot_leave(from);

    // Enter.
    if (to == WorkModeEnum::DESKTOP) {
        // Back from a white board opened from the desktop: the desktop's first
        // snapshot stays, so that leaving the desktop returns to where the
        // camera was before it.
        const bool keep = from == WorkModeEnum::WHITE_BOARD &&
                          get_snapshot(WorkModeEnum::WHITE_BOARD).from_mode == WorkModeEnum::DESKTOP;
        if (!keep) snapshot_enter(WorkModeEnum::DESKTOP, sub_mode);
    } else if (to != from) {
        // The snapshot's from_mode is read through get_mode(). That still returns the old mode,
        // because current_mode changes only further down.
        snapshot_enter(to, sub_mode);
    } else if (!(to == WorkModeEnum::TRACKING && sub_mode != 0)) {
        // Re-entering the same mode refreshes its snapshot. The exception is tracking with a sub
        // mode other than 0, which keeps plain tracking's enter view: TRACKING sub 0 to TRACKING
        // sub 2 records no new snapshot.
        snapshot_enter(to, sub_mode);
    }

    // A forced change skips the transition callback, so once past the validity check it always
    // succeeds.
    if (force) {
        enable_task(from, false);
        reset_task(to, sub_mode);
        enable_task(to, true);
        {
            std::lock_guard<std::mutex> lock(mode_mutex);
            current_mode = to;
        }
        tracker_sub_mode.store(sub_mode);
        post_work_after_change();
        return true;
    }

    // Both tasks are disabled before the transition runs. The new task is enabled only after it
    // succeeds.
    enable_task(from, false);
    enable_task(to, false);
    // A (from, to) pair with no transition gets one that reports success.
    const Transition transition = mode_changed_cb(from, to);
    if (!transition(sub_mode, preset_triggered, payload)) {
        // The desktop's task switch is empty; every other old mode gets its
        // task back.
        if (from != WorkModeEnum::DESKTOP) enable_task(from, true);
        // current_mode and tracker_sub_mode stay as they were, but the snapshots recorded above
        // keep their new values.
        return false;
    }
    // The new task is reset with the sub mode before it is enabled.
    reset_task(to, sub_mode);
    enable_task(to, true);
    {
        std::lock_guard<std::mutex> lock(mode_mutex);
        current_mode = to;
    }
    // Stored only on success. The leave check of the next change reads the sub mode this change
    // set.
    tracker_sub_mode.store(sub_mode);
    post_work_after_change();
    return true;
}

void WorkModeManager::notify() const {
    std::string p(2, '\0');
    // Two bytes go out: the mode's number, then the tracker sub mode. For example, mode 2 with sub
    // mode 1 is sent as 0x02 0x01.
    p[0] = static_cast<char>(static_cast<uint8_t>(static_cast<int32_t>(get_mode())));
    p[1] = static_cast<char>(tracker_sub_mode.load());
    send_to_camera(kNotifyCmd, BufferRaw::make(p), 500, 1);
}

// Copies the map under the lock, edits the copy with the lock released, then replaces the whole
// map. The device pose is therefore read without snapshot_mutex held. Inside change_mode_sync,
// change_mutex_ stops other mode changes from storing between the copy and the store.
void WorkModeManager::snapshot_enter(WorkModeEnum mode, int sub_mode) {
    SnapshotMap copy;
    {
        std::lock_guard<std::mutex> lock(snapshot_mutex);
        copy = snapshots;
    }
    ModeSnapshot& s = copy.at(mode);
    s.from_mode = get_mode();
    s.sub_mode = sub_mode;
    s.enter_view = current_position_preset();
    s.leave_view = unset_preset();
    std::lock_guard<std::mutex> lock(snapshot_mutex);
    snapshots = std::move(copy);
}

// Records the sub mode in use and the pose at leaving. The mode's enter view and from_mode are
// left as they were.
void WorkModeManager::snapshot_leave(WorkModeEnum mode) {
    SnapshotMap copy;
    {
        std::lock_guard<std::mutex> lock(snapshot_mutex);
        copy = snapshots;
    }
    const auto it = copy.find(mode);
    // Aborts the process for a mode with no snapshot.
    CHECK(it != copy.end());
    it->second.sub_mode = tracker_sub_mode.load();
    it->second.leave_view = current_position_preset();
    std::lock_guard<std::mutex> lock(snapshot_mutex);
    snapshots = std::move(copy);
}

// Returns a copy, so the caller can use it without holding snapshot_mutex.
ModeSnapshot WorkModeManager::get_snapshot(WorkModeEnum mode) const {
    SnapshotMap copy;
    {
        std::lock_guard<std::mutex> lock(snapshot_mutex);
        copy = snapshots;
    }
    const auto it = copy.find(mode);
    CHECK(it != copy.end());
    return it->second;
}

// Only adjusts the controller option's human item and the zoom reference. tracker_sub_mode itself
// is stored by change_mode_sync. Sub modes 1 and 2 turn automatic zoom on at kScaleMs or
// kScaleMcu. Sub modes 3 and 4 turn it off and select a part mode, and 0 turns it off with the
// normal part. Any other value changes nothing except the log line.
void WorkModeManager::set_tracker_sub_mode(unsigned char s) {
    LOG(WARNING) << "Tracker submode from " << static_cast<int>(tracker_sub_mode.load()) << " -> "
                 << static_cast<int>(s);
    const auto setEnable = [](bool on) {
        changeHumanItem([on](AiControllerItemData& h) { h.auto_zoom_enable = on; });
    };
    const auto setScale = [](int32_t scale) {
        changeHumanItem([scale](AiControllerItemData& h) { h.auto_zoom_scale = scale; });
    };
    const auto setPart = [](int32_t part) {
        changeHumanItem([part](AiControllerItemData& h) { h.part_mode = part; });
    };
    const auto installed = actions();
    // zoom_reference is optional in Actions. Without it, the scale is stored in the option and
    // nothing else happens.
    const auto zoomReference = [&installed](int scale) {
        if (installed && installed->zoom_reference) installed->zoom_reference(scale);
    };
    switch (s) {
        case 0:
            setEnable(false);
            setPart(kPartNormal);
            break;
        case 1:
            setEnable(true);
            setScale(kScaleMs);
            zoomReference(kScaleMs);
            setPart(kPartNormal);
            break;
        case 2:
            setEnable(true);
            setScale(kScaleMcu);
            zoomReference(kScaleMcu);
            setPart(kPartNormal);
            break;
        case 3:
            setEnable(false);
            setPart(kPartHeadRemoval);
            break;
        case 4:
            setEnable(false);
            setPart(kPartLowerBody);
            break;
        default:
            break;
    }
}

// ---- the actions installed from above ------------------------------------------

namespace {
// A function-local static, so it exists on first use whatever order static objects are initialised
// in.
Installed<WorkModeManager::Actions>& installedActions() {
    static Installed<WorkModeManager::Actions> installed;
    return installed;
}
}  // namespace

// Installing a new table replaces the old one. transitions() notices the new pointer and rebuilds
// its map.
void WorkModeManager::set_actions(Actions actions) {
    installedActions().set(std::move(actions));
}

std::shared_ptr<const WorkModeManager::Actions> WorkModeManager::actions() {
    return installedActions().get();
}

// The built map is cached and rebuilt only when the installed Actions pointer changes. It is
// returned by copy so callers use it outside transitionsMutex_.
std::unordered_map<uint32_t, WorkModeManager::Transition> WorkModeManager::transitions() {
    const auto installed = actions();
    std::lock_guard<std::mutex> lock(transitionsMutex_);
    if (installed != transitionsFrom_) {
        transitions_ = installed && installed->transitions ? installed->transitions(*this)
                                                           : std::unordered_map<uint32_t, Transition>{};
        transitionsFrom_ = installed;
    }
    return transitions_;
}

WorkModeManager::Transition WorkModeManager::mode_changed_cb(const WorkModeEnum& from,
                                                             const WorkModeEnum& to) {
    const auto all = transitions();
    // The key packs from into the low 16 bits and to into the high 16 bits. From 1 to 2 gives
    // 0x00020001.
    const auto it = all.find(static_cast<uint32_t>(from) | (static_cast<uint32_t>(to) << 16));
    if (it != all.end()) return it->second;
    LOG(WARNING) << "handler not found, skipped.";
    return [](unsigned char, bool, const Buffer::Ptr&) { return true; };
}

// Does nothing when no Actions are installed or the table has no enable_task. reset_task and
// post_work_after_change below follow the same rule.
void WorkModeManager::enable_task(WorkModeEnum mode, bool enable) {
    const auto installed = actions();
    if (installed && installed->enable_task) installed->enable_task(mode, enable);
}

void WorkModeManager::reset_task(WorkModeEnum mode, unsigned char sub_mode) {
    const auto installed = actions();
    if (installed && installed->reset_task) installed->reset_task(mode, sub_mode);
}

void WorkModeManager::post_work_after_change() {
    const auto installed = actions();
    if (installed && installed->post_work_after_change) installed->post_work_after_change(*this);
}
