#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "TaskFunc/FrameStopwatch.h"
#include "kelo_core/BoundBox.h"
#include "kelo_core/Image.h"
#include "kelo_util/DetectorHandler.h"

class AutoFramingController;
struct AutoFramingCtrlParam;
struct AutoFramingControlArgs;

// The tunables of trace matching and statistics. Integer fields hold the
// fetched value truncated toward zero. The field names are the parameter keys
// without their family prefix ("TraceUpdate_" or "HandTraceUpdate_").
struct TargetTraceArgs {
    int32_t Fps = 0;                               // frames per second; kept for callers
    int32_t MinFrames_Required = 0;                // frames; statistics exist only above this count
    int32_t Scale_Stat_Frames = 0;                 // frames of the scale statistics
    int32_t Motion_Check_Frames = 0;               // frames of the motion offset
    int32_t CenterRegion_Stat_Frames = 0;          // frames of center_trace_area
    int32_t Target_TraceCapacity = 0;              // most frames a trace keeps
    int32_t Target_MatchTraceBackFrames = 0;       // latest frames searched when matching
    int32_t Target_ToValidFrames = 0;              // consecutive matches until valid
    int32_t Target_RecycleFrames = 0;              // updates without a match until dropped
    float Target_BoxMatchL1DistanceThreshold = 0;  // normalised; largest matching distance
    float Target_Motion_Factor_Min = 0;            // offset / sqrt(area) above which a trace moves
    float Target_Stable_Factor_Max = 0;            // ... below which (with scale) it is still
    float Target_ScaleMotion_Var_Min = 0;          // area cv above which a trace moves
    float Target_ScaleStable_Var_Max = 0;          // area cv below which (with motion) it is still
    float View_Stable_To_Move_Wait_Secs = 0;       // seconds; kept for callers
    float Target_MinTargetRoi = 0;                 // normalised area; smaller detections are not matched
};

// The record of the "TraceUpdate_" keys of the landscape (true) or portrait
// store; both are read once, on the first call.
std::shared_ptr<TargetTraceArgs> singleton_TargetTraceArgs(bool landscape);
// The same for the frame reader's orientation at the time of the call.
std::shared_ptr<TargetTraceArgs> singleton_TargetTraceArgs();
// The record of the "HandTraceUpdate_" keys, from the landscape store.
std::shared_ptr<TargetTraceArgs> singleton_HandTraceArgs();
// A record read from `store` with keys of the given prefix.
std::shared_ptr<TargetTraceArgs> make_TargetTraceArgs(const class ParamStore& store, const char* prefix);

// One kept frame of a trace.
struct TraceFrameData {
    uint64_t frame_id = 0;  // the manager's update number that added it
    std::weak_ptr<ImageBase> image;
    BoundBox<float> box;
    int64_t time_us = 0;  // the frame's time stamp, microseconds of camera time
};

// The short history of one detected subject (a head, a face, a hand) of one
// detector type. Only the update of the manager that holds it writes it;
// other threads read it, so the frames and motion state sit under `mutex`.
//
// Its times are the frames' own (`time_us`, microseconds of camera time): the
// stable time and the window controller's soft start count the frames' time,
// not the moments the updating thread ran at.
class TargetTrace {
public:
    TargetTrace(uint64_t type, uint32_t id, uint64_t frame_id, const std::weak_ptr<ImageBase>& image,
                const BoundBox<float>& box, const std::shared_ptr<TargetTraceArgs>& args,
                int64_t time_us = 0);

    // Adds one frame and refreshes consecutive, validity and motion state.
    void append(uint64_t frame_id, const std::weak_ptr<ImageBase>& image, const BoundBox<float>& box,
                int64_t time_us = 0);
    // The smallest f(box) over the n latest frames; the largest float when n < 1.
    float meric(const std::function<float(const BoundBox<float>&)>& f, int n) const;
    // The largest box area over all kept frames.
    float get_max_scale() const;
    // (mean area, area standard deviation / mean) over the latest Scale_Stat_Frames.
    std::pair<float, float> scale_mean8var() const;
    // (largest distance between two centres of the latest Motion_Check_Frames,
    //  that distance / sqrt(scale_mean)).
    std::pair<float, float> motion_offset8factor() const;
    // {min cx, max cx, min cy, max cy} of the latest CenterRegion_Stat_Frames.
    std::vector<float> center_trace_area() const;
    // Seconds of frame time from the trace's last moving frame to its latest
    // frame, 0 while it has too few frames.
    float stable_time() const;
    // One step of the trace's own view-window controller on its latest box,
    // at the latest frame's time; the first step makes the controller and
    // jumps to the reference.
    BoundBox<float> tracking(const AutoFramingCtrlParam& param, const AutoFramingControlArgs& args);
    // The window of the trace's controller; the whole frame before the first step.
    BoundBox<float> get_af_roi() const;

    // Snapshots for readers on other threads.
    BoundBox<float> latest_box() const;
    uint64_t latest_frame_id() const;
    std::vector<TraceFrameData> frames_copy() const;
    // How many frames the trace keeps.
    size_t frame_count() const;
    int32_t get_consecutive() const;
    bool is_moving() const;

    const uint64_t type;
    const uint32_t id;
    std::atomic<bool> valid{false};
    const std::shared_ptr<TargetTraceArgs> args;

private:
    std::pair<float, float> scale_mean8var_locked() const;
    std::pair<float, float> motion_offset8factor_locked() const;

    mutable std::mutex mutex_;
    int32_t consecutive = 1;
    std::vector<TraceFrameData> frames;
    bool moving = false;
    FrameStopwatch stable_clock;
    float motion_offset = 0, motion_factor = 0;
    float scale_mean = 0, scale_cv = 0;
    // Made on the first tracking step; the pointer is guarded by mutex_.
    std::shared_ptr<AutoFramingController> controller;
};

// One valid trace as the update of a frame left it: what the readers on
// other pipelines look at.
struct TraceState {
    uint64_t type = 0;
    uint32_t id = 0;
    BoundBox<float> box;  // the latest box
    size_t frames = 0;    // frames the trace keeps
};

// The valid traces after the update of one frame, for the readers on other
// pipelines: a copy, which later updates leave alone.
struct TraceSnapshot {
    int64_t frame_id = -1;  // -1: no update yet, or none since a clear
    std::vector<TraceState> traces;

    // The trace of `type` whose box lies mostly (> 0.7) inside `box`, the
    // largest such (the rule of TargetTraceManager::get_trace_by_target,
    // which shares its code); empty when none does.
    std::optional<TraceState> by_target(uint64_t type, const BoundBox<float>& box) const;
    std::vector<TraceState> of_type(uint64_t type) const;
};

// The traces of the detected heads (type 2048), faces (1024) and hands (4096)
// by type and id. The owning task updates them once per frame; other threads
// read them, and the work modes and tasks clear them. An update and a clear
// are serialised by `update_mutex`, so a clear is never undone by the store of
// an update that started before it; readers take `traces_mutex` only for the
// copy of the map.
//
// The task that owns the manager updates it with a frame's detections while
// the controller's pipeline works on the same frame; such a reader takes the
// state as of an earlier frame (`snapshot_before`) rather than the live
// traces, whose state would depend on which of the two pipelines got ahead.
class TargetTraceManager {
public:
    using TraceList = std::unordered_map<uint32_t, std::shared_ptr<TargetTrace>>;
    using TraceMap = std::unordered_map<uint64_t, TraceList>;

    // Empty args mean singleton_TargetTraceArgs() at construction.
    explicit TargetTraceManager(const std::shared_ptr<TargetTraceArgs>& args = nullptr);

    // One update of every type, with the boxes of a frame of time `frame_us`
    // (microseconds of camera time); empty args mean the manager's own.
    void update(const std::shared_ptr<ImageBase>& image, const DetectorResult& detections,
                const std::shared_ptr<TargetTraceArgs>& args = nullptr, int64_t frame_us = 0);
    // The update above for frame `frame_id` of time `frame_us` (microseconds
    // of camera time), which then keeps a snapshot of the valid traces for
    // `snapshot_before`.
    void update_frame(int64_t frame_id, int64_t frame_us, const std::shared_ptr<ImageBase>& image,
                      const DetectorResult& detections,
                      const std::shared_ptr<TargetTraceArgs>& args = nullptr);
    // The per-type step of the update above, on the traces of one type.
    void update(TraceList& traces, uint64_t type, const std::shared_ptr<ImageBase>& image,
                const std::vector<ScoredBBox<float>>& detections,
                const std::shared_ptr<TargetTraceArgs>& args, int64_t frame_us = 0);
    // The next id of `type` (1, 2, ...), or 0 for a type without an id counter.
    uint32_t get_new_target_id(uint64_t type);

    std::vector<std::shared_ptr<TargetTrace>> get_traces(uint64_t type, bool only_valid) const;
    std::unordered_map<uint64_t, std::vector<std::shared_ptr<TargetTrace>>> get_traces(bool only_valid) const;
    // The valid trace of `type` whose latest box lies mostly (> 0.7) inside
    // `box`, the largest such; empty when none does.
    std::shared_ptr<TargetTrace> get_trace_by_target(uint64_t type, const BoundBox<float>& box) const;

    // The newest snapshot of a frame before `frame_id`; an empty one (frame
    // id -1) when there is none. Every frame before the one a lock-step
    // camera sends is done, so the answer does not depend on whether the
    // update of `frame_id` itself has run yet.
    TraceSnapshot snapshot_before(int64_t frame_id) const;

    size_t size() const;
    size_t size(uint64_t type) const;
    void clear();
    void clear(uint64_t type);

    const std::shared_ptr<TargetTraceArgs> args;
    std::atomic<uint64_t> update_count{0};

    TraceMap traces;
    mutable std::recursive_mutex traces_mutex;

private:
    TraceMap copy() const;
    void store(TraceMap map);
    void update_locked(const std::shared_ptr<ImageBase>& image, const DetectorResult& detections,
                       const std::shared_ptr<TargetTraceArgs>& args, int64_t frame_us);
    void keep_snapshot(int64_t frame_id, const TraceMap& map);
    void forget_snapshots();

    std::unordered_map<uint64_t, uint32_t> next_ids{{1024, 0}, {2048, 0}, {4096, 0}};
    std::recursive_mutex ids_mutex;
    // Serialises updates against clears (see the class comment).
    std::mutex update_mutex;
    // Types without an id counter already warned about.
    std::unordered_set<uint64_t> warned_types;
    // The snapshots of the latest frames, oldest first; a clear empties it.
    std::deque<TraceSnapshot> snapshots;
    mutable std::mutex snapshots_mutex;
};

// The head and hand traces of the auto-framing task, which owns them as its
// `trace_manager`; the framing controllers below the tasks look heads up in
// them through this accessor.
std::shared_ptr<TargetTraceManager> singleton_AutoFramingTraceManager();
