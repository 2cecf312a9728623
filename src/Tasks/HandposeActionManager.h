#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "Settings/HandposeOption.h"
#include "Tasks/HandposeTrace.h"
#include "Tasks/HandposeTraceOwner.h"
#include "Tasks/HandposeTraceParam.h"
#include "kelo_core/Buffer.h"
#include "kelo_core/Image.h"

class ModuleHandpose;
class TargetTrace;

// The gesture engine of the hand-pose task. Once per processed frame it takes
// the confirmed hand and face traces, keeps one HandposeTrace per hand near a
// face, lets each run its state machine, carries out at most one action
// (select or cancel the target, zoom, record, two-hand zoom), switches the
// pipelines into and out of the dynamic-gesture mode and reports the leading
// gesture to the camera (command 455). Everything runs on the hand-pose
// task's thread; `dynamic_mode` and `last_result` may be read from others.
// Made as a shared object: its traces refer back to it.
class HandposeActionManager : public HandposeTraceOwner,
                              public std::enable_shared_from_this<HandposeActionManager> {
public:
    // Command ids of the two packets it sends to the camera (command set AI).
    static constexpr int kReportCmd = 455;
    static constexpr int kZoomCmd = 470;
    // The second word of the zoom command.
    static constexpr int32_t kZoomWordDynamic = 60;
    static constexpr int32_t kZoomWordStatic = -1;
    static constexpr int32_t kZoomWordStop = 0;
    // The two-hand zoom: distances kept and needed, the speed scale of a
    // two-frame step, the speed below which a hand pair counts as resting,
    // and the zoom targets.
    static constexpr size_t kDxHistoryMax = 60;
    static constexpr size_t kDxHistoryMin = 8;
    static constexpr float kSpeedStep = 0.3f;
    static constexpr float kRestSpeed = 0.5f;
    static constexpr float kZoomInRatio = 4.0f;
    static constexpr float kZoomOutRatio = 1.0f;

    // One trace's result of a frame, and the 5-byte report of the leading one:
    //
    //   byte  content
    //   0     handpose_type, low 8 bits
    //   1     type_count / divisor (truncating), low 8 bits
    //   2     dy_detected (0 or 1)
    //   3     reserved_flag (always 0)
    //   4     action, low 8 bits: 0 nothing, 1 dynamic, 2 static action
    struct HandposeActionResult {
        int32_t handpose_type = 0;
        int32_t type_count = 0;
        bool dy_detected = false;
        bool reserved_flag = false;
        int32_t action = 0;

        // action x 1000 when an action was carried out, else type x votes.
        int64_t score() const;
        Buffer::Ptr serialize(int divisor) const;
    };

    // Classifies a hand box of an image: the hand-pose type, 0 for none.
    using Classifier = std::function<int(const std::shared_ptr<ImageBase>&, const BoundBox<float>&)>;

    // Where the engine takes its tunables and how it changes pipeline frame
    // steps. The process-wide engine uses singleton_HandposeTraceParam() and
    // set_task_pipe_frame_gap.
    struct Sources {
        std::function<std::shared_ptr<const HandposeTraceParam>()> params;
        std::function<void(const std::string& pipe, int gap)> set_frame_gap;
    };

    static std::shared_ptr<HandposeActionManager> create(Sources sources = {});

    // One frame with the module's network as the classifier.
    void update(const std::shared_ptr<ImageBase>& image, const std::shared_ptr<ModuleHandpose>& module,
                const std::vector<std::shared_ptr<TargetTrace>>& hands,
                const std::vector<std::shared_ptr<TargetTrace>>& faces);
    void update(const std::shared_ptr<ImageBase>& image, const Classifier& classify,
                const std::vector<std::shared_ptr<TargetTrace>>& hands,
                const std::vector<std::shared_ptr<TargetTrace>>& faces);

    // Sends the report: all zero when `empty`, else the last result.
    void notify_handpose(bool empty) const;
    void execute_or_exit_dynamic_handpose(bool enter);
    // For a task switched off by a work-mode change, which sets the frame
    // steps and task flags itself: an active dynamic mode only sends the
    // stop-zoom and ends.
    void drop_dynamic_mode();
    std::vector<HandposeTrace::FrameStatus> get_frame_status() const;

    std::vector<BoundBox<float>> get_allowed_st_area(
        const std::vector<std::shared_ptr<TargetTrace>>& faces) const;
    std::vector<BoundBox<float>> get_allowed_dy_area(
        const std::vector<std::shared_ptr<TargetTrace>>& faces) const;
    std::shared_ptr<BoundBox<float>> get_bind_face_box(
        const BoundBox<float>& hand, const std::vector<std::shared_ptr<TargetTrace>>& faces) const;
    std::unordered_set<int32_t> get_allowed_types(bool dynamic) const override;

    // The tunables in force, and the two guarded reads of them: a capacity
    // and a progress divisor below 1 are taken as 1 (one ERROR each).
    std::shared_ptr<const HandposeTraceParam> params() const override;
    int32_t capacity() const override;
    int32_t progress_divisor() const;
    // A copy of the hand-pose option's data.
    static AiHandposeOptionData option_data();
    // Sends a zoom command (ratio, second word).
    static void send_zoom(float ratio, int32_t word);

    HandposeActionResult get_last_result() const;

    std::vector<std::shared_ptr<HandposeTrace>> traces;
    HandposeActionResult last_result;
    mutable std::recursive_mutex result_mutex;
    std::atomic<bool> dynamic_mode{false};

private:
    explicit HandposeActionManager(Sources sources);

    Sources sources_;
    // The configured steps of the hand-pose and part-detector pipelines,
    // read at the first switch of the dynamic mode.
    std::once_flag stepsOnce_;
    int hpStep_ = 1, partStep_ = 1;
    mutable std::atomic<bool> capacityReported_{false};
    mutable std::atomic<bool> divisorReported_{false};
};
