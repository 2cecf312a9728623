#pragma once

#include <memory>

// The tunables of the re-identification callback for one picture
// orientation, keys "ReIDUpdater_<field>" of that orientation's parameter
// store (default 0 for a missing key). Distances are between features
// rescaled to length 20 (0 same direction, 40 opposite); IoUs are 0..1.
struct ReidArgs {
    // Stored number truncated to an integer, > 0: a lost target may be
    // re-found by appearance.
    bool Retrieval_Enable = false;
    // Frames, truncated: how long after a crossing the templates stay frozen.
    int Merge_Interval = 0;
    // IoU above which a detection counts as overlapping the target.
    float MinIOU4StartCorrect = 0;
    // Carried into the indicator; no decision reads it.
    float MinIOU4CrossPersonCount = 0;
    // Distance gap (0..40) that switches the tracker to the other person
    // during a crossing.
    float UpdateMinGap = 0;
    // Largest distance (0..40) at which a detection is taken as the lost target.
    float RetrievalMaxGap = 0;
    // Seconds between two updates of the template group.
    float UpdateTmplGroupGap = 0;
    // Weight (0..1) of a new feature blended into a template.
    float UpdateModelAlpha = 0;
    // IoU with some detection that the target box needs before templates change.
    float UpdateModelMinIOU4Det = 0;
};

// The set of one orientation (true landscape); both are read on the first
// call and kept until exit.
std::shared_ptr<const ReidArgs> singleton_ReidArgs(bool landscape);
// The set of the frame reader's current orientation.
std::shared_ptr<const ReidArgs> singleton_ReidArgs();
