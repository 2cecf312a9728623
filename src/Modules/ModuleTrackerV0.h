#pragma once

#include <memory>

#include "Networks/NetworkTrackerV0.h"
#include "Networks/NetworkTrackerV0Vert.h"

// The tracker task's module: both orientations of the single-object
// tracker. It chooses the runner by the searched frame's shape.
class ModuleTrackerV0 {
public:
    ModuleTrackerV0();

    // The subject of `box` (in `templateImage`) found in `search`, with the
    // score 1 (the tracker has no score output). A search frame narrower
    // than high runs the portrait runner, any other the landscape runner.
    ScoredBBox<float> cst_human_tracking(const std::shared_ptr<ImageBase>& templateImage,
                                         const std::shared_ptr<ImageBase>& search,
                                         const BoundBox<float>& box);

    std::shared_ptr<NetworkTrackerV0> network;
    std::shared_ptr<NetworkTrackerV0Vert> networkVert;
};
