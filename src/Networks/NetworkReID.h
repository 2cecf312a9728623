#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Networks/NetworkRunner.h"
#include "kelo_core/BlobGeneral.h"

// One call of re-identification: the frame, the person box (grown by
// pre_work to the 24-pixel minimum) and the feature it gives.
struct OuterTypeReID {
    std::shared_ptr<ImageBase> pImage;
    BoundBox<float> roi;
    std::shared_ptr<BlobGeneral<float>> feature;
};

// Kept by the runner: the crop window of the last call, the network input
// (resource 1) and the network's blobs (resource 2 the feature).
struct InnerTypeReID {
    std::vector<float> cropRoi;
    std::shared_ptr<ImageBase> pInputImage;
    std::shared_ptr<ResourceMap> pResources;
};

// Person re-identification (network id 8): the feature of a person box. The
// crop keeps the box's limiting side and stretches the other one so that it
// covers an even number of input pixels; it covers at most 0.95 of the frame.
class NetworkReID : public NetworkRunnerBase<OuterTypeReID, InnerTypeReID> {
public:
    static constexpr uint64_t kNetworkId = 8;

    NetworkReID(const NetworkWrapperBase::Ptr& wrapper, const FrameResourceStore::Ptr& store);

    std::shared_ptr<BlobGeneral<float>> run_once(const std::shared_ptr<ImageBase>& frame,
                                                 const BoundBox<float>& box);
    // One feature per box, in box order.
    std::vector<std::shared_ptr<BlobGeneral<float>>> run_once(const std::shared_ptr<ImageBase>& frame,
                                                              const std::vector<BoundBox<float>>& boxes);
    // The feature of a whole image of exactly the network's input size and
    // format, bound in place (no copy, no scaling). Calls from several
    // threads take turns.
    std::shared_ptr<BlobGeneral<float>> run_once_alone(const std::shared_ptr<ImageBase>& pImage);

    std::shared_ptr<InnerTypeReID> produce_inner() override;
    void pre_work(OuterTypeReID& outer, InnerTypeReID& inner) override;
    void work(OuterTypeReID& outer, InnerTypeReID& inner) override;
    void post_work(OuterTypeReID& outer, InnerTypeReID& inner) override;

    const uint64_t inputResources;
    const uint64_t outputResources;
    const NetworkWrapperBase::Ptr pWrapper;
    const FrameResourceStore::Ptr pResourceStore;

private:
    std::mutex runLock_;
};
