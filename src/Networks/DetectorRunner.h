#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "Networks/NetworkRunner.h"

// One call of a detector runner: the caller's image (bound in place, never
// copied), the caller's region box, and the decoded result.
struct OuterTypeDetector {
    std::shared_ptr<ImageBase> pImage;
    BoundBox<float> roi;
    DetectorResult result;
};

// Kept by the runner: the image of input resource 1 and the network's blobs.
struct InnerTypeDetector {
    std::shared_ptr<ImageBase> pInputImage;
    std::shared_ptr<ResourceMap> pResources;
};

// The class and part detectors, landscape and portrait, run the same steps
// and differ only in what `Traits` gives: the network id, the timing ids, the
// texts of their lines and the decoder. The caller hands over an image of
// exactly getImageDim(); the network reads it in place.
//
// Traits: kNetworkId, kBenchBase (timing probes +1 pre_work, +2 work,
// +3 post_work, +4 the whole run_once), kName (fatal texts), kCtorName (the
// construction line), kProduceInnerDesc, and
// static DetectorResult decode(const ResourceMap&, const BoundBox<float>&).
// The members are defined in DetectorRunnerImpl.h and instantiated once, in
// each runner's own source file.
template <typename Traits>
class DetectorNetworkRunner : public NetworkRunnerBase<OuterTypeDetector, InnerTypeDetector> {
public:
    static constexpr uint64_t kNetworkId = Traits::kNetworkId;

    DetectorNetworkRunner(const NetworkWrapperBase::Ptr& wrapper, const FrameResourceStore::Ptr& store);

    // The detections of `image`, each box in fractions of `roi` (the whole
    // image box (0, 0, 1, 1) leaves the decoded boxes as they are).
    DetectorResult run_once(const std::shared_ptr<ImageBase>& image, const BoundBox<float>& roi);
    // The network's input height and width.
    std::pair<uint32_t, uint32_t> getImageDim() const;
    // The decoder of this network.
    DetectorResult parse(const ResourceMap& resources, const BoundBox<float>& roi) const;

    std::shared_ptr<InnerTypeDetector> produce_inner() override;
    void pre_work(OuterTypeDetector& outer, InnerTypeDetector& inner) override;
    void work(OuterTypeDetector& outer, InnerTypeDetector& inner) override;
    void post_work(OuterTypeDetector& outer, InnerTypeDetector& inner) override;

    const uint64_t inputResources;
    const uint64_t outputResources;
    // Released in reverse order: the store, then the handle (then the base's inner records).
    const NetworkWrapperBase::Ptr pWrapper;
    const FrameResourceStore::Ptr pResourceStore;

private:
    std::mutex runLock_;
};
