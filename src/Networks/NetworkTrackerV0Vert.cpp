/*
 * Runs the portrait single-object tracker: from a box in one frame and a second frame, it returns
 * the box that post_work leaves in the call's outer state. The constructor reads and logs the
 * network's resource sets. run_once holds the run lock over the runner's first inner state while
 * pre_work, work and post_work run in that order. The steps are the same trackerv0 helpers the
 * landscape runner uses, fed here with portrait fatal-message texts, this file's own work buffer
 * and the first-call flag that the run lock guards.
 */
#include "Networks/NetworkTrackerV0Vert.h"

#include "Networks/TrackerV0Steps.h"
#include "kelo_core/Benchmark.h"

namespace {

// Name these places in fatal messages.
const char* const kTemplateDesc = "Networks/NetworkTrackerV0Vert:39:produce_inner";
const char* const kSearchDesc = "Networks/NetworkTrackerV0Vert:40:produce_inner";
const char* const kOutputDesc = "Networks/NetworkTrackerV0Vert:90:post_work";
const char* const kFaultHead = "trackerVert model has FATAL error:\n";
// Not timed: the portrait twin has no timing probes.

const std::pair<uint64_t, uint64_t>& resourceSets() {
    // Queried once, on first use, and kept for the process: input set first, output set second.
    static const auto sets = query_NetworkResourceUnionNetworkForward(NetworkTrackerV0Vert::kNetworkId);
    return sets;
}

// A separate buffer from the landscape runner's, built on first use and shared by every portrait
// instance.
const MmzBlob& workBuffer() {
    static const MmzBlob buffer({1, 2160, 2560}, 16);
    return buffer;
}

}  // namespace

NetworkTrackerV0Vert::NetworkTrackerV0Vert(const NetworkWrapperBase::Ptr& wrapper,
                                           const FrameResourceStore::Ptr& store)
    : NetworkRunnerBase(kNetworkId),
      inputResources(resourceSets().first),
      outputResources(resourceSets().second),
      pWrapper(wrapper),
      pResourceStore(store) {
    // Every later step dereferences both, so a null one ends the process at construction.
    CHECK(pWrapper && pResourceStore) << "NetworkTrackerV0Vert without its network or resource store";
    LOG(WARNING) << "NetworkTrackerV0Vert ctor:"
                 << runner::resource_sets_text(inputResources, outputResources, pWrapper->name());
}

BoundBox<float> NetworkTrackerV0Vert::run_once(const BoundBox<float>& roi,
                                               const std::shared_ptr<ImageBase>& templateImage,
                                               const std::shared_ptr<ImageBase>& search) {
    // The outer state belongs to this call alone, so it is built before locking; only the shared
    // inner state needs the lock.
    OuterTypeTrackerV0Vert outer{templateImage, search, roi, {}};
    std::lock_guard<std::mutex> lock(runLock_);
    InnerTypeTrackerV0Vert& inner = first_inner();
    NetworkTrackerV0Vert::pre_work(outer, inner);
    NetworkTrackerV0Vert::work(outer, inner);
    NetworkTrackerV0Vert::post_work(outer, inner);
    return outer.result;
}

std::shared_ptr<InnerTypeTrackerV0Vert> NetworkTrackerV0Vert::produce_inner() {
    auto inner = trackerv0::produce_inner<InnerTypeTrackerV0Vert>(
        *pResourceStore, inputResources | outputResources, kTemplateDesc, kSearchDesc);
    LOG(WARNING) << "produce_inner from NetworkTrackerV0Vert";
    return inner;
}

void NetworkTrackerV0Vert::pre_work(OuterTypeTrackerV0Vert& outer, InnerTypeTrackerV0Vert& inner) {
    trackerv0::pre_work(outer, inner, workBuffer());
}

void NetworkTrackerV0Vert::work(OuterTypeTrackerV0Vert&, InnerTypeTrackerV0Vert& inner) {
    // pick narrows the inner map, which holds both sets, to the forward's inputs and to its
    // outputs.
    pWrapper->forward(pick(*inner.pResources, inputResources), pick(*inner.pResources, outputResources));
}

void NetworkTrackerV0Vert::post_work(OuterTypeTrackerV0Vert& outer, InnerTypeTrackerV0Vert& inner) {
    trackerv0::post_work(outer, inner, kOutputDesc, kFaultHead, firstPostWork_);
}
