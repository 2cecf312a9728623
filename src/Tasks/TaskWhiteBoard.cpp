/*
 * Runs the white-board pass on frames in the white-board work mode until a result is reached. When
 * a laser is wanted, each frame first feeds a background collection and then a foreground
 * collection of large images for laser-spot detection. After that, boards are detected on the
 * small image, and the gimbal is steered toward the largest one until it is placed, timed out or
 * missed too often. The board detections of the following frames are gathered. Once kGatherFrames
 * frames are gathered, boards and laser spots are chosen by cluster votes, and one
 * WhiteBoardResult is stored and notified, which marks the task finished. reset() only sets atomic
 * flags and a request that run_once applies between frames; gathered_ and fg_detections_ are
 * shared under frames_mutex_, and the result under result_mutex_.
 */
#include "Tasks/TaskWhiteBoard.h"

#include <glog/logging.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "Device/Gimbal.h"
#include "Device/WorkModeManager.h"
#include "Modules/ModuleLSD.h"
#include "Modules/ModuleSBD.h"
#include "TaskFunc/BoxControllerErrorCalc.h"
#include "TaskFunc/ControllerFunc.h"
#include "TaskFunc/GimbalController.h"
#include "kelo_core/ImageYuv420sp.h"
#include "kelo_util/FrameResources.h"

namespace {

// Ids of the frame resources read on each pass: the time stamp and the two image sizes.
constexpr uint64_t kFrameTime = 1;
constexpr uint64_t kLargeImage = 2;
constexpr uint64_t kSmallImage = 4;
// Names the conversions' call sites in their fatal texts.
const char* const kLargeDesc = "TaskWhiteBoard.cpp:work:large image";
const char* const kSmallDesc = "TaskWhiteBoard.cpp:work:small image";
const char* const kTimeDesc = "TaskWhiteBoard.cpp:work:frame time";

// The gain profile and the speed law of the gimbal controller for the board.
constexpr int32_t kWhiteboardGainProfile = 2;
constexpr int32_t kWhiteboardMotion = 4;
// Region limits are off; the values only fill the record.
constexpr float kNoLimit = 1000.0f;

// A laser spot needs this many supporting detections.
constexpr int32_t kMinSpotDetections = 2;
// The score sum below which the cluster means divide by this instead.
constexpr float kMinScoreSum = 1e-6f;

// Boards are compared by the area of the box returned by extern_bbox().
float bboxArea(const UNBox& u) {
    return u.extern_bbox().area();
}

// The first of the largest boards by bounding-box area.
const TypedUnbox& largest(const std::vector<TypedUnbox>& boards) {
    // Ties keep the earlier board, and boards[0] is read unchecked, so callers must pass a
    // non-empty vector; both callers here do.
    size_t best = 0;
    for (size_t i = 1; i < boards.size(); ++i) {
        if (bboxArea(boards[i].unbox) > bboxArea(boards[best].unbox)) best = i;
    }
    return boards[best];
}

// One line per spot after a leading newline, so the list starts on its own log line.
std::string spotLines(const std::vector<ScoredBBox<float>>& spots) {
    std::ostringstream os;
    os << "\n";
    for (const ScoredBBox<float>& s : spots) os << s.box.print() << ", score=" << s.score << "\n";
    return os.str();
}

}  // namespace

// Landscape and portrait each get their own error calculator and gain filter, chosen per frame by
// the small image's shape, so the filter state of one orientation never leaks into the other.
TaskWhiteBoard::TaskWhiteBoard()
    : TaskBase(kType),
      error_calc_landscape_(std::make_shared<BoxControllerErrorCalc>(true)),
      error_calc_portrait_(std::make_shared<BoxControllerErrorCalc>(false)),
      gain_filter_landscape_(std::make_shared<ControllerGainAndFilter>(true)),
      gain_filter_portrait_(std::make_shared<ControllerGainAndFilter>(false)) {
    // Gives the first pass the same state as a pass after reset(), including image slots padded
    // for the laser collections.
    apply_reset();
}

TaskWhiteBoard::~TaskWhiteBoard() = default;

std::shared_ptr<TaskWhiteBoard> TaskWhiteBoard::produce() {
    static const std::shared_ptr<TaskWhiteBoard> instance(new TaskWhiteBoard());  // private constructor
    return instance;
}

std::shared_ptr<TaskWhiteBoard> singleton_TaskWhiteBoard() {
    return TaskWhiteBoard::produce();
}

// laser_wanted is set only here, so whether the laser steps run is fixed from one reset to the
// next.
void TaskWhiteBoard::reset(bool laser) {
    finished.store(0);
    laser_wanted.store(laser ? 1 : 0);
    laser_done.store(0);
    board_tracking.store(1);
    move_done.store(0);
    set_result(WhiteBoardResult());
    // Last, so that the pass that takes the request sees the flags above.
    reset_requested_.store(1);
    notify_task_work();
}

// A pending reset counts as work even for a disabled task, so the request is applied on the next
// pass instead of waiting for the task to be enabled again.
bool TaskWhiteBoard::has_work() const {
    return reset_requested_.load() != 0 ||
           (is_enabled() && !finished.load() &&
            WorkModeManager::Instance()->get_mode() == WorkModeEnum::WHITE_BOARD);
}

// laser_wanted, bg_.wanted and fg_.wanted are left as they are, and the image buffers are kept and
// only padded.
void TaskWhiteBoard::apply_reset() {
    // A pass that was running when reset() came may have changed the flags
    // after it; they are set again here, between two frames.
    finished.store(0);
    laser_done.store(0);
    board_tracking.store(1);
    {
        std::lock_guard<std::mutex> lock(frames_mutex_);
        gathered_.clear();
        fg_detections_.clear();
    }
    set_result(WhiteBoardResult());
    move_done.store(0);
    // Restarts the missed-frame count that ends gimbal steering after kMaxMissedFrames empty
    // frames.
    missed_frames_ = 0;
    error_calc_landscape_->last_scale = 0;
    error_calc_portrait_->last_scale = 0;
    gain_filter_landscape_->reset();
    gain_filter_portrait_->reset();
    move_clock_.reset_at_next_frame();

    bg_.collected = 0;
    bg_.phase_over = 0;
    bg_.start = 0;
    bg_.count = 0;
    bg_.clusters.clear();
    // Each collection writes into existing images with copy_from, so there must be at least
    // `wanted` slots before the first frame is stored.
    pad_images(bg_.images, bg_.wanted);
    fg_.count = 0;
    pad_images(fg_.images, fg_.wanted);
    laser_result_.laser_found = false;
}

// Only grows the vector: slots beyond `wanted` from an earlier, larger count stay in place.
void TaskWhiteBoard::pad_images(std::vector<std::shared_ptr<ImageBase>>& images, int32_t wanted) {
    while (images.size() < static_cast<size_t>(wanted))
        images.push_back(produce_mmz_ImageYuv420sp(0, 0, nullptr));
}

void TaskWhiteBoard::run_once(const TaskDependency& depend) {
    // exchange consumes the request atomically, so a reset() that arrives during this pass sets
    // the request again and is applied at the start of the next pass.
    if (reset_requested_.exchange(0)) apply_reset();
    if (!is_enabled()) return;
    if (WorkModeManager::Instance()->get_mode() != WorkModeEnum::WHITE_BOARD) return;
    if (finished.load()) return;
    work(depend);
}

// Order within a pass: the laser collection, then board detection, then gimbal steering, then
// gathering; each stage can end the pass early.
void TaskWhiteBoard::work(const TaskDependency& depend) {
    // Spelled so that the fatal text reads as the operators know it.
    CHECK(not depend.id8resVec.empty()) << "";
    const CombFidMapResBaseRW& entry = depend.id8resVec[0];
    // A negative frame id carries no frame, so the pass does nothing.
    if (entry.fid < 0) return;
    const std::shared_ptr<ImageBase> small =
        convert<ResourceImage>(entry.mapIn.at(kSmallImage), kSmallDesc)->image();
    const std::shared_ptr<ImageBase> large =
        convert<ResourceImage>(entry.mapIn.at(kLargeImage), kLargeDesc)->image();
    // The frame's time stamp drives both the laser background window and the move timeout.
    const int64_t now = convert<FrameTime>(entry.mapIn.at(kFrameTime), kTimeDesc)->value;
    // Taken on the first pass rather than at construction, so that the task
    // set can be built where no network is configured.
    std::call_once(modulesOnce_, [this] {
        sbd_ = produce_sbd_module();
        lsd_ = produce_module_lsd();
    });

    // While the laser collection still wants frames, the pass ends here and the frame is not used
    // for boards; board detection starts on the frame where laser_step returns true.
    if (laser_wanted.load() && !laser_step(now, large)) return;

    std::vector<TypedUnbox> boards;
    // A landscape image goes to the horizontal network; a square or portrait image goes to
    // networkVert.
    const BoardResult found = small->width() > small->height() ? sbd_->network->run_once(small)
                                                               : sbd_->networkVert->run_once(small);
    for (const auto& [type, unboxes] : found) {
        for (const UNBox& u : unboxes) {
            boards.push_back({type, u});
            LOG(WARNING) << "Found WhiteBoard: type=" << type << ", location=\n" << u.print();
        }
    }

    // Steering runs only while board tracking is on (a found laser turns it off) and the board is
    // not yet placed; frames are not gathered until steering ends.
    if (board_tracking.load() && !move_done.load()) {
        if (boards.empty()) {
            // Only consecutive empty frames count up to kMaxMissedFrames, because missed_frames_
            // is reset only in apply_reset and not when a board is seen.
            if (++missed_frames_ > kMaxMissedFrames) move_done.store(1);
        } else {
            const TypedUnbox& board = largest(boards);
            // A board at a reasonable place ends steering, and this frame is also left out of the
            // gathered set.
            if (board.unbox.is_reasonable()) {
                move_done.store(1);
                Gimbal::Instance()->stop();
                return;
            }
            // A square image takes the portrait detector above but the
            // landscape controllers here.
            const bool landscape = small->width() >= small->height();
            BoxCtrlInput in;
            in.offset_mode = 0;
            in.target_box = board.unbox.extern_bbox();
            // The board box and the view are given as a 0-to-1 box, so the controller sees the
            // whole image with no offset and no crop.
            in.view_box = BoundBox<float>(0, 0, 1, 1);
            in.offset_x = 0;
            in.offset_y = 0;
            in.control_mode = 0;
            in.landscape = landscape;
            in.use_limits = false;
            in.pan_limit_min = kNoLimit;
            in.pan_limit_max = kNoLimit;
            in.pitch_limit_min = kNoLimit;
            in.pitch_limit_max = kNoLimit;
            in.crop_flag = 1;
            in.crop_box = BoundBox<float>(0, 0, 1, 1);
            // The error calculator and gain filter are taken from the same orientation pair, and
            // the output is sent to the gimbal controller with the frame's time stamp.
            CtrlOutput out = (landscape ? error_calc_landscape_ : error_calc_portrait_)->run(in);
            out.gain_profile = kWhiteboardGainProfile;
            (landscape ? gain_filter_landscape_ : gain_filter_portrait_)->run(out);
            out.motion_source = kWhiteboardMotion;
            GimbalController::Instance()->run(out, now);
        }
        if (!move_done.load()) {
            // While the timeout has not run out, the pass returns; once move_clock_ reports
            // kMoveTimeoutS or more, steering is given up and this frame is gathered.
            if (move_clock_.elapsed_s(now) < kMoveTimeoutS) {
                LOG(WARNING) << "Board has not reached to a reasonable place.";
                return;
            }
            LOG(WARNING) << "Board move timeout (>5s), skipped.";
            move_done.store(1);
        }
    }

    // Frames with no detected board are gathered too, as empty vectors, so they count toward the
    // frames needed and weaken the votes of the boards.
    size_t gathered = 0;
    {
        std::lock_guard<std::mutex> lock(frames_mutex_);
        gathered_.push_back(boards);
        gathered = gathered_.size();
    }
    LOG(WARNING) << "SBD has gather " << gathered << " frames.";
    // For example, with kGatherFrames at 10, the tenth gathered frame falls through to the
    // analysis and every earlier frame returns here.
    if (gathered < static_cast<size_t>(kGatherFrames)) return;

    // Set before the analysis, so has_work and run_once stop further passes until a reset.
    finished.store(1);
    // The laser outcome is kept separately by laser_step and merged into the board frame here.
    const SBDFrame laser = laser_result_;
    SBDFrame frame = analyze_board();
    frame.laser_found = laser.laser_found;
    frame.laser_x = laser.laser_x;
    frame.laser_y = laser.laser_y;
    LOG(WARNING) << frame.print();

    WhiteBoardResult result;
    // With a laser spot, a board is reported only if the voted board contains the spot; otherwise
    // only the spot is reported.
    if (frame.laser_found) {
        result.laser_found = 1;
        result.laser_x = frame.laser_x;
        result.laser_y = frame.laser_y;
        // analyze_board yields at most one board, so this loop checks a single candidate.
        for (const TypedUnbox& b : frame.boards) {
            if (b.unbox.contains({frame.laser_x, frame.laser_y})) {
                result.board_found = 1;
                // board_type keeps only the low 8 bits of the detector's type.
                result.board_type = static_cast<uint8_t>(b.type & 0xFF);
                result.unbox = b.unbox;
                break;
            }
        }
    } else if (frame.boards.empty()) {
        LOG(WARNING) << "No board is found, skipped.";
    } else {
        const TypedUnbox& b = largest(frame.boards);
        result.board_found = 1;
        result.board_type = static_cast<uint8_t>(b.type & 0xFF);
        result.unbox = b.unbox;
    }
    // Stored before notify(), so a reader of result() already sees the new value when notified.
    set_result(result);
    result.notify();
}

// Locks frames_mutex_, which guards gathered_ against apply_reset.
SBDFrame TaskWhiteBoard::analyze_board() {
    std::lock_guard<std::mutex> lock(frames_mutex_);
    return analyze_board(gathered_);
}

// Pools the boards of all frames, clusters them, keeps clusters seen in more than half the frames,
// and returns the largest kept cluster by box area.
SBDFrame TaskWhiteBoard::analyze_board(const std::vector<std::vector<TypedUnbox>>& frames) {
    std::deque<TypedUnbox> all;
    for (const auto& frame : frames) all.insert(all.end(), frame.begin(), frame.end());
    BoardVotes clusters = nms_vote(std::move(all), kDiscardIoU, kJoinIoU);
    // For example, 10 frames give half = 5, so a board needs 6 or more votes; with 9 frames, half
    // is 4 and 5 votes suffice.
    const int32_t half = static_cast<int32_t>(frames.size() / 2);
    BoardVotes kept;
    for (auto& c : clusters) {
        if (c.second > half) kept.push_back(std::move(c));
    }
    // The sort is stable, so boards of equal area keep their cluster order, which is the order of
    // the clusters' highest scores.
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
        return bboxArea(a.first.unbox) > bboxArea(b.first.unbox);
    });
    SBDFrame out;
    if (!kept.empty()) out.boards.push_back(kept.front().first);
    return out;
}

// Greedy clustering by score: each box is compared with the first member of each cluster, in
// creation order.
TaskWhiteBoard::BoardVotes TaskWhiteBoard::nms_vote(std::deque<TypedUnbox> boards, float discard,
                                                    float join) {
    BoardVotes out;
    if (boards.empty()) return out;
    // Sorting by score first makes every cluster's first member its highest-scoring box.
    std::stable_sort(boards.begin(), boards.end(),
                     [](const TypedUnbox& a, const TypedUnbox& b) { return a.unbox.score > b.unbox.score; });
    std::vector<std::vector<TypedUnbox>> clusters;
    for (const TypedUnbox& board : boards) {
        const BoundBox<float> box = board.unbox.extern_bbox();
        bool taken = false;
        for (auto& cluster : clusters) {
            const float iou = cluster.front().unbox.extern_bbox().compute_iou(box);
            // The first cluster with IoU above `join` takes the box. Otherwise, the first cluster
            // with IoU above `discard` swallows it without a vote. If neither happens, the box is
            // compared with the next cluster, and a box matching none starts its own cluster.
            if (iou > join) {
                cluster.push_back(board);
                taken = true;
                break;
            }
            if (iou > discard) {
                taken = true;  // dropped: too close to a cluster to be another board
                break;
            }
        }
        if (!taken) clusters.push_back({board});
    }
    for (const auto& cluster : clusters) {
        std::vector<UNBox> unboxVec;
        for (const TypedUnbox& b : cluster) unboxVec.push_back(b.unbox);
        CHECK(unboxVec.size());
        // The score-weighted mean corners with the first member's score.
        out.push_back(
            {{cluster.front().type, SBDScheme::merge(unboxVec)}, static_cast<int32_t>(cluster.size())});
    }
    return out;
}

// Both accessors copy the whole result under result_mutex_, so a reader never sees a partly
// written result.
void TaskWhiteBoard::set_result(const WhiteBoardResult& result) {
    std::lock_guard<std::mutex> lock(result_mutex_);
    result_ = result;
}

WhiteBoardResult TaskWhiteBoard::result() const {
    std::lock_guard<std::mutex> lock(result_mutex_);
    return result_;
}

// Returns false while the frame was used or skipped for the laser collection, and true once the
// laser is decided. Background frames are stored until bg_.wanted are stored, then the pass waits
// until bg_.window has passed since the first stored frame. If the window passes first, the phase
// ends with fewer frames. Foreground frames follow until fg_.wanted are stored, and the analysis
// runs on the frame that completes them.
bool TaskWhiteBoard::laser_step(int64_t now, const std::shared_ptr<ImageBase>& large) {
    if (!bg_.phase_over) {
        // The start is known once a frame is stored: a first frame at time
        // stamp 0 must not read as "no start yet", or the phase never ends.
        if (bg_.count > 0 && static_cast<uint64_t>(now) - bg_.start > bg_.window) {
            bg_.phase_over = 1;
            LOG(WARNING) << "exit lsd bg images collection, gather " << bg_.count << " frames.";
        } else if (bg_.collected) {
            return false;
        } else {
            if (bg_.count == 0) bg_.start = static_cast<uint64_t>(now);
            LOG(WARNING) << "Laser Bg Collect frame: " << bg_.count
                         << ", pts = " << static_cast<int64_t>(static_cast<uint64_t>(now) - bg_.start);
            // count stays below wanted here, because collected is set as soon as count reaches
            // wanted; the slot exists because apply_reset padded the vector.
            bg_.images[static_cast<size_t>(bg_.count)]->copy_from(*large);
            bg_.count += 1;
            // The window check above also ends the phase with fewer frames, when time runs out
            // before bg_.wanted are stored.
            if (bg_.count >= bg_.wanted) {
                bg_.collected = 1;
                LOG(WARNING) << "lsd bg images collection finished, gather " << bg_.count << " frames.";
            }
            return false;
        }
    }

    // Once the laser is decided, every later frame goes straight on to board detection.
    if (laser_done.load()) {
        LOG(WARNING) << "Skip laser detection, because laser detection has been finished.";
        return true;
    }
    if (fg_.count < fg_.wanted) {
        LOG(WARNING) << "Laser Fg Collect frame: " << fg_.count;
        fg_.images[static_cast<size_t>(fg_.count)]->copy_from(*large);
        fg_.count += 1;
        // Returns false for each foreground frame but the last one, so the frame that completes
        // the set is analysed in the same pass.
        if (fg_.count < fg_.wanted) return false;
    }
    laser_done.store(1);
    LOG(WARNING) << "lsd fg images collection finished, gather " << fg_.count << " frames.";
    // The background is analysed only if its collection was completed; a phase ended by the window
    // leaves bg_.clusters as apply_reset cleared them, so no spots are removed.
    analyze_laser_bg();
    for (int32_t i = 0; i < fg_.count; ++i) {
        std::vector<ScoredBBox<float>> spots =
            detect_spots(fg_.images[static_cast<size_t>(i)], "Foreground", i);
        // The lock is taken per frame, only around the append to fg_detections_.
        std::lock_guard<std::mutex> lock(frames_mutex_);
        fg_detections_.push_back(std::move(spots));
    }
    LOG(WARNING) << "Analyze Laser Final Results.";
    const SBDFrame decided = analyze_laser(bg_.clusters);
    laser_result_.laser_found = decided.laser_found;
    laser_result_.laser_x = decided.laser_x;
    laser_result_.laser_y = decided.laser_y;
    LOG(WARNING) << "Analyze Laser finished.";
    if (decided.laser_found) {
        LOG(WARNING) << "Found Laser, laser point: x/y=" << decided.laser_x << ", " << decided.laser_y;
        // A found spot turns off board steering, so the board frames are gathered without moving
        // the gimbal.
        board_tracking.store(0);
        LOG(WARNING) << "Disable board tracking, because laser is found.";
    } else {
        LOG(WARNING) << "Laser Not Found.";
        LOG(WARNING) << "Enable board tracking, because laser is not found.";
    }
    return true;
}

// `what` and `i` only label the log lines.
std::vector<ScoredBBox<float>> TaskWhiteBoard::detect_spots(const std::shared_ptr<ImageBase>& image,
                                                            const char* what, int i) {
    std::vector<ScoredBBox<float>> spots = lsd_->run_once(image);
    LOG(WARNING) << "Analyze Laser " << what << " frame " << i << ", found " << spots.size() << " results.";
    if (!spots.empty()) LOG(WARNING) << spotLines(spots);
    return spots;
}

// Replaces bg_.clusters with the votes of the stored background frames.
void TaskWhiteBoard::analyze_laser_bg() {
    if (!bg_.collected) return;
    std::vector<std::vector<ScoredBBox<float>>> frames;
    for (int32_t i = 0; i < bg_.count; ++i) {
        frames.push_back(detect_spots(bg_.images[static_cast<size_t>(i)], "Background", i));
    }
    bg_.clusters = analyze_laser_pre(frames);
}

// Pools the spots of all frames and clusters them with same_laser_spot as the match rule.
std::vector<LaserCluster> TaskWhiteBoard::analyze_laser_pre(
    const std::vector<std::vector<ScoredBBox<float>>>& frames) {
    std::deque<ScoredBBox<float>> all;
    for (const auto& frame : frames) all.insert(all.end(), frame.begin(), frame.end());
    return nms_vote(std::move(all), same_laser_spot);
}

// A spot joins the first cluster holding any member for which `same` is true, so clusters can grow
// in a chain through intermediate spots.
std::vector<LaserCluster> TaskWhiteBoard::nms_vote(std::deque<ScoredBBox<float>> spots,
                                                   const SpotTest& same) {
    std::vector<LaserCluster> out;
    if (spots.empty()) return out;
    std::stable_sort(spots.begin(), spots.end(), [](const ScoredBBox<float>& a, const ScoredBBox<float>& b) {
        return a.score > b.score;
    });
    std::vector<std::vector<ScoredBBox<float>>> clusters;
    for (const ScoredBBox<float>& spot : spots) {
        bool taken = false;
        for (auto& cluster : clusters) {
            for (const ScoredBBox<float>& member : cluster) {
                if (same(spot, member)) {
                    taken = true;
                    break;
                }
            }
            if (taken) {
                cluster.push_back(spot);
                break;
            }
        }
        if (!taken) clusters.push_back({spot});
    }
    // For example, scores 0.8 and 0.2 with x0 of 10 and 20 give a mean x0 of (8 + 4) / 1.0 = 12
    // and a score of 1.0 / 2 = 0.5.
    for (const auto& sboxVec : clusters) {
        CHECK(sboxVec.size());
        float sum = 0, x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        for (const ScoredBBox<float>& s : sboxVec) {
            sum += s.score;
            x0 += s.score * s.box.x0;
            y0 += s.score * s.box.y0;
            x1 += s.score * s.box.x1;
            y1 += s.score * s.box.y1;
        }
        // If all scores are zero, dividing by kMinScoreSum keeps the corners finite instead of
        // dividing by zero.
        const float divisor = sum > kMinScoreSum ? sum : kMinScoreSum;
        ScoredBBox<float> mean;
        mean.box.reset(x0 / divisor, y0 / divisor, x1 / divisor, y1 / divisor);
        mean.score = divisor / static_cast<float>(sboxVec.size());
        out.push_back({mean, static_cast<int32_t>(sboxVec.size())});
    }
    return out;
}

// Locks frames_mutex_, which guards fg_detections_ against apply_reset.
SBDFrame TaskWhiteBoard::analyze_laser(const std::vector<LaserCluster>& background) {
    std::lock_guard<std::mutex> lock(frames_mutex_);
    return analyze_laser(fg_detections_, background);
}

// Each foreground cluster loses one vote for every background detection that matches it, and the
// best cluster is chosen by the votes left.
SBDFrame TaskWhiteBoard::analyze_laser(const std::vector<std::vector<ScoredBBox<float>>>& foreground,
                                       const std::vector<LaserCluster>& background) {
    SBDFrame out;
    std::vector<LaserCluster> clusters = analyze_laser_pre(foreground);
    if (clusters.empty()) return out;
    for (LaserCluster& c : clusters) {
        int32_t k = 0;
        for (const LaserCluster& b : background) {
            // Matches are tested on the cluster means, and each matching background cluster
            // subtracts its full vote count.
            if (same_laser_spot(c.first, b.first)) k += b.second;
        }
        const float x = c.first.box.cx(), y = c.first.box.cy();
        if (k > 0) {
            LOG(WARNING) << "Laser Point has removed " << k << " background detections, point: x/y=" << x
                         << ", " << y;
        }
        // The remaining vote count can drop to zero or below, and such a cluster can never pass
        // the threshold.
        c.second -= k;
        LOG(WARNING) << "Laser point: x/y=" << x << ", " << y << " has " << c.second << " detections.";
    }
    // Distance of a cluster's centre from the point (0.5, 0.5), used only to break ties.
    const auto offCentre = [](const LaserCluster& c) {
        return std::hypot(c.first.box.cx() - 0.5f, c.first.box.cy() - 0.5f);
    };
    // More votes first, and on equal votes, the centre nearer to (0.5, 0.5) first.
    std::stable_sort(clusters.begin(), clusters.end(), [&](const LaserCluster& a, const LaserCluster& b) {
        if (a.second != b.second) return a.second > b.second;
        return offCentre(a) < offCentre(b);
    });
    // For example, a cluster of 5 foreground votes matching 4 background detections keeps 1 vote,
    // which is below kMinSpotDetections, so no laser is reported.
    if (clusters.front().second < kMinSpotDetections) return out;
    out.laser_found = true;
    out.laser_x = clusters.front().first.box.cx();
    out.laser_y = clusters.front().first.box.cy();
    return out;
}
