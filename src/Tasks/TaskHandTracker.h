#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "TaskFunc/BoxControllerErrorCalc.h"
#include "TaskFunc/ControllerFunc.h"
#include "Tasks/TaskBase.h"
#include "kelo_core/BoundBox.h"
#include "TaskFunc/FrameStopwatch.h"

class ModulePartDetector;
class TargetTrace;
class TargetTraceManager;

// The hand being followed in the hand-tracking mode.
struct HandTarget {
    enum State : int { IDLE = 0, LOST = 1, TRACKING = 2 };
    // Events of update().
    enum Event : int { NONE = 0, FOUND = 1, LOST_TOO_LONG = 2, CHANGED = 3, SAME = 4 };

    // Feeds the chosen hand id (-1 for none) of the frame of time `frame_us`:
    // a hand restarts the stopwatch; a hand missing for more than the
    // option's outside_seconds_for_reset of frame time gives LOST_TOO_LONG
    // once.
    int update(int hand_id, int64_t frame_us);

    FrameStopwatch stopwatch;
    int state = IDLE;
    int id = -1;
};

// Task 11: in the hand-tracking mode the camera follows a raised hand. Every
// frame it looks for hands in a centred crop of the large image, keeps hand
// traces, picks the hand on the configured side and turns its box into
// gimbal motion; it publishes the followed hand's box for the per-frame
// result. A hand missing for too long sends the gimbal to the mode's view.
//
// run_once runs on the pipeline thread. reset() may come from any thread: it
// clears the published box at once and leaves a request that the next
// run_once applies before anything else, as a reset between two frames.
class TaskHandTracker : public TaskBase {
public:
    static constexpr uint64_t kType = 11;
    static constexpr uint64_t kHands = 0x1000;
    // The crop the detector sees spans this many views.
    static constexpr float kCropViews = 1.5f;
    // Where the hand is framed: the side's share of the view, and the offset
    // when the view is the camera's own.
    static constexpr float kSideShare = 0.66f;
    static constexpr float kOtherShare = 0.34f;
    static constexpr float kSideOffset = 0.16f;

    // The scale filter: estimate, variance, process noise.
    struct ScaleFilter {
        float estimate = 0;
        float variance = 0;
        float q = 0;
    };
    static constexpr float kScaleVariance0 = 0.1f;
    static constexpr float kScaleNoise = 10.0f;

    static std::shared_ptr<TaskHandTracker> produce();
    ~TaskHandTracker() override;

    void run_once(const TaskDependency& depend) override;
    // A pending reset, or hand tracking enabled in its work mode.
    bool has_work() const override;
    // Forgets the followed hand: the published box becomes invalid and zero
    // at once; the rest is done at the start of the next run_once.
    void reset();

    // The detection crop for the camera's and the view preset's zoom ratios:
    // centred, side 1.5 views of the smaller ratio, or the whole frame.
    static BoundBox<float> detection_crop(float camera_ratio, float preset_ratio);
    // The chosen hand among `hands` (newest boxes): with `side` the largest
    // centre x, else the smallest, the earlier on a tie; -1 for none.
    static int choose_hand(const std::vector<std::shared_ptr<TargetTrace>>& hands, bool side);
    // One step of the scale filter: the first (empty filter) makes it and
    // returns z unchanged.
    static float filter_scale(std::shared_ptr<ScaleFilter>& filter, float z);

    // The published hand box and whether it is valid, under `mutex`.
    BoundBox<float> hand_box;
    bool hand_valid = false;
    mutable std::mutex mutex;

private:
    TaskHandTracker();

    // The whole reset, on the pipeline thread.
    void reset_now();
    void publish(bool valid, const BoundBox<float>& box);
    void back_to_preset();

    std::once_flag moduleOnce_;
    std::shared_ptr<ModulePartDetector> module_;
    const std::shared_ptr<TargetTraceManager> traces_;
    HandTarget target_;
    BoxControllerErrorCalc calcLandscape_;
    BoxControllerErrorCalc calcPortrait_;
    ControllerGainAndFilter gainLandscape_;
    ControllerGainAndFilter gainPortrait_;
    std::shared_ptr<ScaleFilter> scaleFilter_;
    bool landscape_ = true;
    std::atomic<bool> resetRequested_{false};
};

std::shared_ptr<TaskHandTracker> singleton_TaskHandTracker();
