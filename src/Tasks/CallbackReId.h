#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TaskFunc/ReidArgs.h"
#include "UserInfo/TargetProperty.h"
#include "kelo_core/BlobGeneral.h"
#include "kelo_core/BoundBox.h"
#include "kelo_core/Clock.h"
#include "kelo_core/Image.h"

class ModuleReID;

// What the re-identification callback does on a frame.
enum ReIDAction : int {
    REID_IDLE = 0,        // nothing
    REID_UPDAET = 1,      // the target is alone: refresh its features and templates
    REID_CORRECTION = 2,  // someone overlaps the target: check the two best-overlapping people
    REID_RESET = 3,       // the target lacks its first or latest feature: take one now
    REID_RETRIEVAL = 4,   // the target is lost: look for it among the detections
};

// "REID_IDLE", "REID_UPDAET", ..., "UNKNOWN" for any other value.
std::string print_action(ReIDAction action);

// Distance of two appearance features: both are rescaled in place to length
// 20 (so 0 for the same direction, 40 for opposite ones); the largest float
// when either is missing. Features of different or zero length are a broken
// contract (fatal).
float reid_feature_distance(const std::shared_ptr<BlobGeneral<float>>& feat_1,
                            const std::shared_ptr<BlobGeneral<float>>& feat_2);

// The index in TargSubPropReid::scaleTable() of the size bucket of a box (by
// its area as a share of the picture): the nearer of the two table values
// around the area, the upper one on a tie. None for an area not above 0 or
// above 1.
std::optional<size_t> reid_size_bucket(const BoundBox<float>& box);

// Decides per frame, from the target and the human detections, what the
// re-identification callback does: 0 clear (no one crosses the target), 1
// crossing, 2 parting (a crossing just ended; templates stay frozen for the
// merge interval).
class TrackerStatusIndicator {
public:
    explicit TrackerStatusIndicator(const ReidArgs& args);

    // The action of this frame. `candidates` is emptied, then holds the best
    // and second-best overlapping detections when both overlap the target;
    // `overlapping` counts the detections that overlap it.
    int update(const TargetProperty& target, const std::vector<BoundBox<float>>& detections,
               std::vector<BoundBox<float>>& candidates, int& overlapping);

    // 1 below a distance of 5, 0 above 25, linear between.
    static float convertDis2Simi(float distance);

    int state = 0;
    const int mergeInterval;
    const float startCorrectIou;
    const float crossPersonIou;
    int counter = 0;
};

// Keeps the appearance of the one human target: refreshes its features and
// templates while it walks alone, corrects the tracker when another person
// crosses it, and finds it again among the people in the picture once it is
// lost. Runs once per frame on the re-identification task's pipeline thread.
class CallbackReId {
public:
    // The indicator takes the tunables of the orientation current now.
    CallbackReId();
    explicit CallbackReId(const ReidArgs& indicatorArgs);

    // One frame: the human detection boxes, the frame's image and the module.
    void run(const std::vector<BoundBox<float>>& detections, const std::shared_ptr<ImageBase>& pOrig,
             const std::shared_ptr<ModuleReID>& module);

    const std::shared_ptr<TrackerStatusIndicator> indicator;

private:
    // More than one target is logged at most once a second (pipeline thread only).
    Clock<> tooManyClock_;
    bool tooManyLogged_ = false;
};

// The process-wide callback, made on first use.
std::shared_ptr<CallbackReId> singleton_CallbackReId();
