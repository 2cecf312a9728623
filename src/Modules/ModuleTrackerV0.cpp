/*
 * Builds the tracker module with a landscape and a portrait runner, and routes each tracking call
 * to one of them by the search frame's shape.
 */
#include "Modules/ModuleTrackerV0.h"

#include "Modules/Factories.h"

ModuleTrackerV0::ModuleTrackerV0() {
    LOG(WARNING) << "ModuleTrackerV0 ctor";
    // Both runners are fetched by network id in the constructor, so a tracking call needs no
    // further setup.
    network = produce_NetworkSpecific<NetworkTrackerV0>(NetworkTrackerV0::kNetworkId,
                                                        "Modules/ModuleTrackerV0:5:ModuleTrackerV0");
    networkVert = produce_NetworkSpecific<NetworkTrackerV0Vert>(NetworkTrackerV0Vert::kNetworkId,
                                                                "Modules/ModuleTrackerV0:6:ModuleTrackerV0");
    LOG(WARNING) << "ModuleTrackerV0 ctor finished.";
}

ScoredBBox<float> ModuleTrackerV0::cst_human_tracking(const std::shared_ptr<ImageBase>& templateImage,
                                                      const std::shared_ptr<ImageBase>& search,
                                                      const BoundBox<float>& box) {
    // Example: a 1080 x 1920 search frame runs networkVert; 1920 x 1080 and a square 720 x 720
    // both run network.
    if (search->width() < search->height())
        return ScoredBBox<float>(1.0f, networkVert->run_once(box, templateImage, search));
    return ScoredBBox<float>(1.0f, network->run_once(box, templateImage, search));
}
