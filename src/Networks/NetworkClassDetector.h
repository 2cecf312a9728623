#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "Networks/NetworkRunner.h"

// One call of the class detector runner: the caller's image (bound in place, never
// copied), the caller's region box, and the decoded result.
struct OuterTypeClassDetector {
    std::shared_ptr<ImageBase> pImage;
    BoundBox<float> roi;
    DetectorResult result;
};

// Kept by the runner: the image of input resource 1 and the network's blobs.
struct InnerTypeClassDetector {
    std::shared_ptr<ImageBase> pInputImage;
    std::shared_ptr<ResourceMap> pResources;
};

// The class detector network (landscape, network id 0). The caller hands over an
// image of exactly getImageDim(); the network reads it in place.
class NetworkClassDetector : public NetworkRunnerBase<OuterTypeClassDetector, InnerTypeClassDetector> {
public:
    static constexpr uint64_t kNetworkId = 0;

    NetworkClassDetector(const NetworkWrapperBase::Ptr& wrapper, const FrameResourceStore::Ptr& store);

    // The detections of `image`, each box in fractions of `roi` (the whole
    // image box (0, 0, 1, 1) leaves the decoded boxes as they are).
    DetectorResult run_once(const std::shared_ptr<ImageBase>& image, const BoundBox<float>& roi);
    // The network's input height and width.
    std::pair<uint32_t, uint32_t> getImageDim() const;
    // The decoder of this network (class_detector_landscape_handler).
    DetectorResult parse(const ResourceMap& resources, const BoundBox<float>& roi) const;

    std::shared_ptr<InnerTypeClassDetector> produce_inner() override;
    void pre_work(OuterTypeClassDetector& outer, InnerTypeClassDetector& inner) override;
    void work(OuterTypeClassDetector& outer, InnerTypeClassDetector& inner) override;
    void post_work(OuterTypeClassDetector& outer, InnerTypeClassDetector& inner) override;

    const uint64_t inputResources;
    const uint64_t outputResources;
    // Released in reverse order: the store, then the handle (then the base's inner records).
    const NetworkWrapperBase::Ptr pWrapper;
    const FrameResourceStore::Ptr pResourceStore;

private:
    std::mutex runLock_;
};
