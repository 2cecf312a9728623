#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "Tasks/TaskBase.h"
#include "Tasks/WhiteBoardTypes.h"
#include "TaskFunc/FrameStopwatch.h"

class ModuleSBD;
class ModuleLSD;
class BoxControllerErrorCalc;
class ControllerGainAndFilter;
class ImageBase;

// Task 12: in the white-board mode it finds the whiteboard once per search
// and tells the camera where it is (command 472). A search optionally starts
// with the laser stage: two background frames, then, once 0.55 s of frame
// time has passed, two foreground frames; a spot seen in both foreground
// frames and not in the background is the laser point, and the board that
// holds it is the answer. Otherwise the gimbal is steered until the largest
// board sits at a reasonable place (at most 5 s, or until three frames show
// no board), the boards of three frames are voted into one, and that board
// is the answer. After the result the task stays idle until the next reset.
//
// run_once and everything it calls run on the thread of the pipeline that
// lists the task; reset() comes from command handlers and work-mode jobs.
// reset() touches only atomics and the stored result; the rest of the search
// state belongs to the pipeline thread, which applies a reset at the start
// of its next pass. Every log line is at WARNING.
class TaskWhiteBoard : public TaskBase {
public:
    static constexpr uint64_t kType = 12;
    // Frames whose boards are voted into the result.
    static constexpr int kGatherFrames = 3;
    // Frames in a row without a board that end the move phase: more than this.
    static constexpr int kMaxMissedFrames = 2;
    // Seconds the gimbal may take to bring the board to a reasonable place.
    static constexpr double kMoveTimeoutS = 5.0;
    // Bounding-box overlaps of the board vote: above kJoinIoU a board joins
    // a cluster, else above kDiscardIoU it is dropped.
    static constexpr float kDiscardIoU = 0.3f;
    static constexpr float kJoinIoU = 0.5f;

    using BoardVotes = std::vector<std::pair<TypedUnbox, int32_t>>;
    using SpotTest = std::function<bool(const ScoredBBox<float>&, const ScoredBBox<float>&)>;

    static std::shared_ptr<TaskWhiteBoard> produce();
    ~TaskWhiteBoard() override;

    // Starts a new search; `laser` asks for the laser stage first. The flags
    // below and the stored result change at once; the pipeline thread starts
    // the search afresh at the start of its next pass. Any thread.
    void reset(bool laser);

    // Pipeline thread: applies a pending reset, then searches when the task
    // is enabled, the work mode is WHITE-BOARD and no result was sent yet.
    void run_once(const TaskDependency& depend) override;
    // A pending reset, or a search enabled in its work mode and not finished.
    bool has_work() const override;
    // One step of the search on the pass's frame (resources 1, 2 and 4).
    void work(const TaskDependency& depend);

    // The board voted from the gathered frames (at most one), no laser.
    SBDFrame analyze_board();
    // The same over `frames`, one list of boards per frame: the largest
    // cluster with more votes than half the frames.
    static SBDFrame analyze_board(const std::vector<std::vector<TypedUnbox>>& frames);
    // Clusters boards by the overlap of their bounding boxes with each
    // cluster's first (best) member; each cluster gives its first member's
    // type and score with the score-weighted mean corners, and its votes.
    static BoardVotes nms_vote(std::deque<TypedUnbox> boards, float discard, float join);

    // Stores the result under the result mutex.
    void set_result(const WhiteBoardResult& result);
    // A copy of the stored result.
    WhiteBoardResult result() const;

    // Laser stage.
    // Detects spots in the stored background frames and makes them the
    // background clusters (none unless both frames were stored).
    void analyze_laser_bg();
    // All detections of all frames clustered with same_laser_spot.
    static std::vector<LaserCluster> analyze_laser_pre(
        const std::vector<std::vector<ScoredBBox<float>>>& frames);
    // Clusters detections, best score first: a detection joins the first
    // cluster holding a member of the same spot; a cluster gives its
    // score-weighted mean box, its mean score and its size.
    static std::vector<LaserCluster> nms_vote(std::deque<ScoredBBox<float>> spots, const SpotTest& same);
    // The laser point of the foreground detections, each cluster discounted
    // by the background clusters of the same spot: found when the best one
    // keeps at least two detections.
    SBDFrame analyze_laser(const std::vector<LaserCluster>& background);
    // The same over `foreground`, one list of detections per frame.
    static SBDFrame analyze_laser(const std::vector<std::vector<ScoredBBox<float>>>& foreground,
                                  const std::vector<LaserCluster>& background);

    // The argument of the last reset.
    std::atomic<uint8_t> laser_wanted{0};
    // The search has sent its result.
    std::atomic<uint8_t> finished{0};
    // The gimbal move phase is over.
    std::atomic<uint8_t> move_done{0};
    // The laser stage has made its decision.
    std::atomic<uint8_t> laser_done{0};
    // 1 after a reset; cleared when a laser spot is found (no move phase).
    std::atomic<uint8_t> board_tracking{1};

private:
    TaskWhiteBoard();

    // The reset of everything the pipeline thread owns.
    void apply_reset();
    // The laser stage on one frame; true when the board stage runs on it.
    bool laser_step(int64_t now, const std::shared_ptr<ImageBase>& large);
    // Detects spots in `image`, logging them under `what` and index `i`.
    std::vector<ScoredBBox<float>> detect_spots(const std::shared_ptr<ImageBase>& image, const char* what,
                                                int i);
    // Restores the placeholders of a store of frames.
    static void pad_images(std::vector<std::shared_ptr<ImageBase>>& images, int32_t wanted);

    std::atomic<uint8_t> reset_requested_{0};

    // Pipeline thread only.
    std::once_flag modulesOnce_;
    std::shared_ptr<ModuleSBD> sbd_;
    std::shared_ptr<ModuleLSD> lsd_;
    int32_t missed_frames_ = 0;
    std::shared_ptr<BoxControllerErrorCalc> error_calc_landscape_;
    std::shared_ptr<BoxControllerErrorCalc> error_calc_portrait_;
    std::shared_ptr<ControllerGainAndFilter> gain_filter_landscape_;
    std::shared_ptr<ControllerGainAndFilter> gain_filter_portrait_;
    FrameStopwatch move_clock_;
    LsdBGData bg_;
    SBDFrame laser_result_;
    LsdFGData fg_;

    // Guards the gathered boards and the foreground detections.
    std::mutex frames_mutex_;
    std::vector<std::vector<TypedUnbox>> gathered_;
    std::vector<std::vector<ScoredBBox<float>>> fg_detections_;

    mutable std::mutex result_mutex_;
    WhiteBoardResult result_;
};

std::shared_ptr<TaskWhiteBoard> singleton_TaskWhiteBoard();
