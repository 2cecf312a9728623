#include "Networks/NetworkPartDetectorVert.h"

#include "TaskFunc/ParameterDetector.h"
#include "kelo_core/Benchmark.h"

namespace {

// Names this place in fatal messages.
const char* const kProduceInnerDesc = "Networks/NetworkPartDetectorVert:59:produce_inner";
// Timing probes: +1 pre_work, +2 work, +3 post_work, +4 the whole run_once.
constexpr int64_t kBenchBase = 10080;
constexpr uint64_t kInputImage = 1;

// The network's resource sets, asked once for the class.
const std::pair<uint64_t, uint64_t>& resourceSets() {
    static const auto sets = query_NetworkResourceUnionNetworkForward(NetworkPartDetectorVert::kNetworkId);
    return sets;
}

}  // namespace

NetworkPartDetectorVert::NetworkPartDetectorVert(const NetworkWrapperBase::Ptr& wrapper,
                                                 const FrameResourceStore::Ptr& store)
    : NetworkRunnerBase(kNetworkId),
      inputResources(resourceSets().first),
      outputResources(resourceSets().second),
      pWrapper(wrapper),
      pResourceStore(store) {
    CHECK(pWrapper && pResourceStore) << "NetworkPartDetectorVert without its network or resource store";
    LOG(WARNING) << "NetworkPartDetector ctor:"
                 << runner::resource_sets_text(inputResources, outputResources, pWrapper->name());
}

DetectorResult NetworkPartDetectorVert::run_once(const std::shared_ptr<ImageBase>& image,
                                                 const BoundBox<float>& roi) {
    Benchmark timer(kBenchBase + 4);
    OuterTypePartDetectorVert outer{image, roi, {}};
    {
        std::lock_guard<std::mutex> lock(runLock_);
        InnerTypePartDetectorVert& inner = first_inner();
        NetworkPartDetectorVert::pre_work(outer, inner);
        NetworkPartDetectorVert::work(outer, inner);
        NetworkPartDetectorVert::post_work(outer, inner);
    }
    DetectorResult result = std::move(outer.result);
    runner::project_onto(result, outer.roi);
    return result;
}

std::pair<uint32_t, uint32_t> NetworkPartDetectorVert::getImageDim() const {
    return runner::blob_dim(*pWrapper, 1);
}

DetectorResult NetworkPartDetectorVert::parse(const ResourceMap& resources,
                                              const BoundBox<float>& roi) const {
    return part_detector_portrait_handler(resources, roi);
}

std::shared_ptr<InnerTypePartDetectorVert> NetworkPartDetectorVert::produce_inner() {
    return runner::produce_image_inner<InnerTypePartDetectorVert>(
        *pResourceStore, inputResources | outputResources, kInputImage, kProduceInnerDesc);
}

void NetworkPartDetectorVert::pre_work(OuterTypePartDetectorVert&, InnerTypePartDetectorVert&) {
    Benchmark timer(kBenchBase + 1);
}

void NetworkPartDetectorVert::work(OuterTypePartDetectorVert& outer, InnerTypePartDetectorVert& inner) {
    Benchmark timer(kBenchBase + 2);
    runner::work_direct_binding(*pWrapper, outer, inner, outputResources);
}

void NetworkPartDetectorVert::post_work(OuterTypePartDetectorVert& outer, InnerTypePartDetectorVert& inner) {
    Benchmark timer(kBenchBase + 3);
    outer.result = parse(*inner.pResources, outer.roi);
}
