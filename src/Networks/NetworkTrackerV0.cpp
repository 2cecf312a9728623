/*
 * Runs the landscape single-object tracker: a box in one frame and a second frame go in, and the
 * box that post_work leaves in the call's outer state comes out. The constructor reads and logs
 * the network's resource sets. run_once holds the run lock over the runner's first inner state
 * while pre_work, work and post_work run in that order, each under its own timing probe. The steps
 * come from the shared trackerv0 helpers, which this class feeds with its own fatal-message texts,
 * a process-wide work buffer and its first-call flag.
 */
#include "Networks/NetworkTrackerV0.h"

#include "Networks/TrackerV0Steps.h"
#include "kelo_core/Benchmark.h"

namespace {

// Name these places in fatal messages.
const char* const kTemplateDesc = "Networks/NetworkTrackerV0:42:produce_inner";
const char* const kSearchDesc = "Networks/NetworkTrackerV0:43:produce_inner";
const char* const kOutputDesc = "Networks/NetworkTrackerV0:102:post_work";
const char* const kFaultHead = "tracker model has FATAL error:\n";
// Timing probes: +1 pre_work, +2 work, +3 post_work, +4 the whole run_once.
constexpr int64_t kBenchBase = 10135;

// Queried once, on first use, and kept for the process: input set first, output set second.
const std::pair<uint64_t, uint64_t>& resourceSets() {
    static const auto sets = query_NetworkResourceUnionNetworkForward(NetworkTrackerV0::kNetworkId);
    return sets;
}

// Built on first use and shared by every NetworkTrackerV0 instance; the portrait runner holds a
// separate one.
const MmzBlob& workBuffer() {
    static const MmzBlob buffer({1, 2160, 2560}, 16);
    return buffer;
}

}  // namespace

NetworkTrackerV0::NetworkTrackerV0(const NetworkWrapperBase::Ptr& wrapper,
                                   const FrameResourceStore::Ptr& store)
    : NetworkRunnerBase(kNetworkId),
      inputResources(resourceSets().first),
      outputResources(resourceSets().second),
      pWrapper(wrapper),
      pResourceStore(store) {
    // Every later step dereferences both, so a null one ends the process at construction.
    CHECK(pWrapper && pResourceStore) << "NetworkTrackerV0 without its network or resource store";
    LOG(WARNING) << "NetworkTrackerV0 ctor:"
                 << runner::resource_sets_text(inputResources, outputResources, pWrapper->name());
}

BoundBox<float> NetworkTrackerV0::run_once(const BoundBox<float>& roi,
                                           const std::shared_ptr<ImageBase>& templateImage,
                                           const std::shared_ptr<ImageBase>& search) {
    // The timer starts before the lock is taken, so the whole-run probe also counts time spent
    // waiting for another caller's run.
    Benchmark timer(kBenchBase + 4);
    OuterTypeTrackerV0 outer{templateImage, search, roi, {}};
    std::lock_guard<std::mutex> lock(runLock_);
    InnerTypeTrackerV0& inner = first_inner();
    NetworkTrackerV0::pre_work(outer, inner);
    NetworkTrackerV0::work(outer, inner);
    NetworkTrackerV0::post_work(outer, inner);
    return outer.result;
}

std::shared_ptr<InnerTypeTrackerV0> NetworkTrackerV0::produce_inner() {
    auto inner = trackerv0::produce_inner<InnerTypeTrackerV0>(
        *pResourceStore, inputResources | outputResources, kTemplateDesc, kSearchDesc);
    LOG(WARNING) << "produce_inner from NetworkTrackerV0";
    return inner;
}

void NetworkTrackerV0::pre_work(OuterTypeTrackerV0& outer, InnerTypeTrackerV0& inner) {
    Benchmark timer(kBenchBase + 1);
    trackerv0::pre_work(outer, inner, workBuffer());
}

void NetworkTrackerV0::work(OuterTypeTrackerV0&, InnerTypeTrackerV0& inner) {
    Benchmark timer(kBenchBase + 2);
    // The inner map holds both resource sets, so pick splits it into the forward's inputs and
    // outputs.
    pWrapper->forward(pick(*inner.pResources, inputResources), pick(*inner.pResources, outputResources));
}

void NetworkTrackerV0::post_work(OuterTypeTrackerV0& outer, InnerTypeTrackerV0& inner) {
    Benchmark timer(kBenchBase + 3);
    // kOutputDesc and kFaultHead make the helper's fatal messages name this landscape runner.
    trackerv0::post_work(outer, inner, kOutputDesc, kFaultHead, firstPostWork_);
}
