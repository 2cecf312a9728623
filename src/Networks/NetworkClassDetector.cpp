#include "Networks/NetworkClassDetector.h"

#include "TaskFunc/ParameterDetector.h"
#include "kelo_core/Benchmark.h"

namespace {

// Names this place in fatal messages.
const char* const kProduceInnerDesc = "Networks/NetworkClassDetector:59:produce_inner";
// Timing probes: +1 pre_work, +2 work, +3 post_work, +4 the whole run_once.
constexpr int64_t kBenchBase = 10000;
constexpr uint64_t kInputImage = 1;

// The network's resource sets, asked once for the class.
const std::pair<uint64_t, uint64_t>& resourceSets() {
    static const auto sets = query_NetworkResourceUnionNetworkForward(NetworkClassDetector::kNetworkId);
    return sets;
}

}  // namespace

NetworkClassDetector::NetworkClassDetector(const NetworkWrapperBase::Ptr& wrapper,
                                           const FrameResourceStore::Ptr& store)
    : NetworkRunnerBase(kNetworkId),
      inputResources(resourceSets().first),
      outputResources(resourceSets().second),
      pWrapper(wrapper),
      pResourceStore(store) {
    CHECK(pWrapper && pResourceStore) << "NetworkClassDetector without its network or resource store";
    LOG(WARNING) << "NetworkClassDetector ctor:"
                 << runner::resource_sets_text(inputResources, outputResources, pWrapper->name());
}

DetectorResult NetworkClassDetector::run_once(const std::shared_ptr<ImageBase>& image,
                                              const BoundBox<float>& roi) {
    Benchmark timer(kBenchBase + 4);
    OuterTypeClassDetector outer{image, roi, {}};
    {
        std::lock_guard<std::mutex> lock(runLock_);
        InnerTypeClassDetector& inner = first_inner();
        NetworkClassDetector::pre_work(outer, inner);
        NetworkClassDetector::work(outer, inner);
        NetworkClassDetector::post_work(outer, inner);
    }
    DetectorResult result = std::move(outer.result);
    runner::project_onto(result, outer.roi);
    return result;
}

std::pair<uint32_t, uint32_t> NetworkClassDetector::getImageDim() const {
    return runner::blob_dim(*pWrapper, 1);
}

DetectorResult NetworkClassDetector::parse(const ResourceMap& resources, const BoundBox<float>& roi) const {
    return class_detector_landscape_handler(resources, roi);
}

std::shared_ptr<InnerTypeClassDetector> NetworkClassDetector::produce_inner() {
    return runner::produce_image_inner<InnerTypeClassDetector>(
        *pResourceStore, inputResources | outputResources, kInputImage, kProduceInnerDesc);
}

void NetworkClassDetector::pre_work(OuterTypeClassDetector&, InnerTypeClassDetector&) {
    Benchmark timer(kBenchBase + 1);
}

void NetworkClassDetector::work(OuterTypeClassDetector& outer, InnerTypeClassDetector& inner) {
    Benchmark timer(kBenchBase + 2);
    runner::work_direct_binding(*pWrapper, outer, inner, outputResources);
}

void NetworkClassDetector::post_work(OuterTypeClassDetector& outer, InnerTypeClassDetector& inner) {
    Benchmark timer(kBenchBase + 3);
    outer.result = parse(*inner.pResources, outer.roi);
}
