/*
 * Defines the members of DetectorNetworkRunner. The constructor reads the network's input and
 * output resource sets once per Traits and checks the handle and the store. run_once holds the run
 * lock over pre_work, work and post_work on the first inner record, then maps the decoded boxes
 * onto the caller's region. work binds the caller's image to the network in place, and post_work
 * hands the output blobs to Traits::decode. Each phase and the whole run are timed under probe ids
 * counted from Traits::kBenchBase.
 */
#pragma once

// The members of DetectorNetworkRunner, for the runners' own source files only.

#include "Networks/DetectorRunner.h"
#include "kelo_core/Benchmark.h"

namespace runner {

// The network's resource sets, asked once per runner class.
template <typename Traits>
const std::pair<uint64_t, uint64_t>& detector_resource_sets() {
    // A function-local static, so the query runs on the first call for a Traits and every later
    // runner of that class reuses its answer.
    static const auto sets = query_NetworkResourceUnionNetworkForward(Traits::kNetworkId);
    return sets;
}

// The inner record's input image slot, input resource 1 of the network.
constexpr uint64_t kDetectorInputImage = 1;

}  // namespace runner

template <typename Traits>
DetectorNetworkRunner<Traits>::DetectorNetworkRunner(const NetworkWrapperBase::Ptr& wrapper,
                                                     const FrameResourceStore::Ptr& store)
    : NetworkRunnerBase(kNetworkId),
      inputResources(runner::detector_resource_sets<Traits>().first),
      outputResources(runner::detector_resource_sets<Traits>().second),
      pWrapper(wrapper),
      pResourceStore(store) {
    CHECK(pWrapper && pResourceStore) << Traits::kName << " without its network or resource store";
    LOG(WARNING) << Traits::kCtorName
                 << " ctor:" << runner::resource_sets_text(inputResources, outputResources, pWrapper->name());
}

template <typename Traits>
DetectorResult DetectorNetworkRunner<Traits>::run_once(const std::shared_ptr<ImageBase>& image,
                                                       const BoundBox<float>& roi) {
    Benchmark timer(Traits::kBenchBase + 4);
    OuterTypeDetector outer{image, roi, {}};
    {
        // Concurrent callers take turns here because all of them share the one inner record whose
        // blobs the network writes.
        std::lock_guard<std::mutex> lock(runLock_);
        InnerTypeDetector& inner = first_inner();
        DetectorNetworkRunner::pre_work(outer, inner);
        DetectorNetworkRunner::work(outer, inner);
        DetectorNetworkRunner::post_work(outer, inner);
    }
    // The result is moved out and projected after the lock is released, since neither step touches
    // the inner record.
    DetectorResult result = std::move(outer.result);
    runner::project_onto(result, outer.roi);
    return result;
}

template <typename Traits>
std::pair<uint32_t, uint32_t> DetectorNetworkRunner<Traits>::getImageDim() const {
    // Blob 1 is the input blob, so callers size their images from this pair.
    return runner::blob_dim(*pWrapper, 1);
}

template <typename Traits>
DetectorResult DetectorNetworkRunner<Traits>::parse(const ResourceMap& resources,
                                                    const BoundBox<float>& roi) const {
    return Traits::decode(resources, roi);
}

template <typename Traits>
std::shared_ptr<InnerTypeDetector> DetectorNetworkRunner<Traits>::produce_inner() {
    return runner::produce_image_inner<InnerTypeDetector>(*pResourceStore, inputResources | outputResources,
                                                          runner::kDetectorInputImage,
                                                          Traits::kProduceInnerDesc);
}

template <typename Traits>
void DetectorNetworkRunner<Traits>::pre_work(OuterTypeDetector&, InnerTypeDetector&) {
    Benchmark timer(Traits::kBenchBase + 1);
}

template <typename Traits>
void DetectorNetworkRunner<Traits>::work(OuterTypeDetector& outer, InnerTypeDetector& inner) {
    Benchmark timer(Traits::kBenchBase + 2);
    // Only the output resources are passed. The input is the caller's image bound in place, not a
    // blob of the store.
    runner::work_direct_binding(*pWrapper, outer, inner, outputResources);
}

template <typename Traits>
void DetectorNetworkRunner<Traits>::post_work(OuterTypeDetector& outer, InnerTypeDetector& inner) {
    Benchmark timer(Traits::kBenchBase + 3);
    // The decoder receives the caller's roi as well as the output blobs.
    outer.result = parse(*inner.pResources, outer.roi);
}
