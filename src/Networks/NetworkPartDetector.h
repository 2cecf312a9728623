#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "Networks/NetworkRunner.h"

// One call of the part detector runner: the caller's image (bound in place, never
// copied), the caller's region box, and the decoded result.
struct OuterTypePartDetector {
    std::shared_ptr<ImageBase> pImage;
    BoundBox<float> roi;
    DetectorResult result;
};

// Kept by the runner: the image of input resource 1 and the network's blobs.
struct InnerTypePartDetector {
    std::shared_ptr<ImageBase> pInputImage;
    std::shared_ptr<ResourceMap> pResources;
};

// The part detector network (landscape, network id 1). The caller hands over an
// image of exactly getImageDim(); the network reads it in place.
class NetworkPartDetector : public NetworkRunnerBase<OuterTypePartDetector, InnerTypePartDetector> {
public:
    static constexpr uint64_t kNetworkId = 1;

    NetworkPartDetector(const NetworkWrapperBase::Ptr& wrapper, const FrameResourceStore::Ptr& store);

    // The detections of `image`, each box in fractions of `roi` (the whole
    // image box (0, 0, 1, 1) leaves the decoded boxes as they are).
    DetectorResult run_once(const std::shared_ptr<ImageBase>& image, const BoundBox<float>& roi);
    // The network's input height and width.
    std::pair<uint32_t, uint32_t> getImageDim() const;
    // The decoder of this network (part_detector_landscape_handler).
    DetectorResult parse(const ResourceMap& resources, const BoundBox<float>& roi) const;

    std::shared_ptr<InnerTypePartDetector> produce_inner() override;
    void pre_work(OuterTypePartDetector& outer, InnerTypePartDetector& inner) override;
    void work(OuterTypePartDetector& outer, InnerTypePartDetector& inner) override;
    void post_work(OuterTypePartDetector& outer, InnerTypePartDetector& inner) override;

    const uint64_t inputResources;
    const uint64_t outputResources;
    // Released in reverse order: the store, then the handle (then the base's inner records).
    const NetworkWrapperBase::Ptr pWrapper;
    const FrameResourceStore::Ptr pResourceStore;

private:
    std::mutex runLock_;
};
