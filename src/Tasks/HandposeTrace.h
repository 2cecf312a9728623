#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Tasks/HandposeTraceOwner.h"
#include "kelo_core/BoundBox.h"

class TargetTrace;

// The gesture record of one hand: what it showed in each processed frame, the
// votes on its static and dynamic pose, its partner of a two-hand gesture, and
// the per-frame state machine that detects, acts on and leaves a gesture.
// Owned by the manager's trace list; touched only on the hand-pose task's
// thread, inside the manager's update.
class HandposeTrace {
public:
    // What the trace keeps of one frame.
    struct Snapshot {
        int32_t handpose_type = 0;  // 0: not classified
        BoundBox<float> hand_box{0, 0, 1, 1};
        std::shared_ptr<BoundBox<float>> face_box;  // the face bound to the hand, if any
    };
    // The pair marker of a dynamic gesture: only its presence counts.
    struct SnapshotState_Joint {
        Snapshot self;
        Snapshot partner;
    };
    // One trace's report of a frame.
    struct FrameStatus {
        BoundBox<float> box;
        uint32_t id = 0;
        int32_t current_type = 0;
        int32_t dy_type = 0;
        int32_t dy_count = 0;
        int32_t st_type = 0;
        int32_t st_count = 0;
        bool dy_detected = false;
    };

    // A trace of hand `id` holding `first` as its only snapshot. The manager
    // is held weakly: it owns the trace, and a strong handle back would keep
    // both alive for ever.
    HandposeTrace(uint32_t id, const Snapshot& first, const std::shared_ptr<TargetTrace>& hand_trace,
                  const std::shared_ptr<const HandposeTraceOwner>& manager);

    // Appends, then drops the oldest snapshot once when more than Capacity are held.
    void store(const Snapshot& snap);
    // Recounts both votes over the newest snapshots.
    void statistics();
    void update_snap(const Snapshot& snap);
    // True when no hand trace has this id; otherwise takes the matching one.
    bool need_remove(const std::vector<std::shared_ptr<TargetTrace>>& hands);
    // The newest snapshot, or the default one.
    Snapshot get_snapshot() const;
    void create_self_st_snapshot();

    void update_joint_trace(const std::weak_ptr<HandposeTrace>& other);
    void remove_joint_trace();
    void activate_joint_trace();
    void create_joint_dy_snapshot();

    // One frame of the state machine: 0 nothing, 1 a dynamic action, 2 a
    // static action was carried out. `acted` is the frame's action token.
    int run_once(bool& acted, const std::vector<BoundBox<float>>& st_areas);

    void reset();
    void reset_st();
    void reset_dy();

    FrameStatus get_frame_stauts() const;

    // The action a detected gesture maps to; true when one was carried out.
    bool static_action();
    bool dynamic_action();
    bool static_action_of_target_selection();
    bool static_action_of_zooming();
    bool static_action_of_recording();
    bool dynamic_action_of_target_selection();
    bool dynamic_action_of_zooming();
    bool dynamic_action_of_recording();

    std::weak_ptr<const HandposeTraceOwner> manager;
    const uint32_t id;
    std::vector<Snapshot> snapshots;  // oldest first
    std::shared_ptr<Snapshot> st_snapshot;
    std::shared_ptr<SnapshotState_Joint> joint_snapshot;
    int32_t dy_type = 0, dy_count = 0;
    int32_t st_type = 0, st_count = 0;
    bool dy_detected = false, st_detected = false;
    bool dy_acted = false, st_acted = false;
    std::weak_ptr<HandposeTrace> partner;
    std::shared_ptr<TargetTrace> hand_trace;
    // Horizontal distances of the two hands of a dynamic zoom, oldest first.
    std::vector<float> dx_history;
};
