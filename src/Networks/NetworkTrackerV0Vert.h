#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Networks/NetworkRunner.h"

// One call of the portrait tracker: the frame in which the box lies, the frame
// searched, the box (clipped to the frame by pre_work) and the result.
struct OuterTypeTrackerV0Vert {
    std::shared_ptr<ImageBase> pTemplateImage;
    std::shared_ptr<ImageBase> pSearchImage;
    BoundBox<float> roi;
    BoundBox<float> result;
};

// Kept by the runner: the crop window of the last call, the two network
// inputs (resources 1 and 2), the float copy of the last output (resource 4)
// and the network's blobs.
struct InnerTypeTrackerV0Vert {
    std::vector<float> cropRoi;
    std::shared_ptr<ImageBase> pTemplateInput;
    std::shared_ptr<ImageBase> pSearchInput;
    std::shared_ptr<BlobGeneral<float>> pOutput;
    std::shared_ptr<ResourceMap> pResources;
};

// The single-object tracker (portrait, network id 35): the same context window
// is cut from both frames around the box, and the network's four regression
// values give the subject's box in the searched frame.
class NetworkTrackerV0Vert : public NetworkRunnerBase<OuterTypeTrackerV0Vert, InnerTypeTrackerV0Vert> {
public:
    static constexpr uint64_t kNetworkId = 35;

    NetworkTrackerV0Vert(const NetworkWrapperBase::Ptr& wrapper, const FrameResourceStore::Ptr& store);

    // The subject's box in `search`, normalised and clipped to the frame.
    BoundBox<float> run_once(const BoundBox<float>& roi, const std::shared_ptr<ImageBase>& templateImage,
                             const std::shared_ptr<ImageBase>& search);

    std::shared_ptr<InnerTypeTrackerV0Vert> produce_inner() override;
    void pre_work(OuterTypeTrackerV0Vert& outer, InnerTypeTrackerV0Vert& inner) override;
    void work(OuterTypeTrackerV0Vert& outer, InnerTypeTrackerV0Vert& inner) override;
    void post_work(OuterTypeTrackerV0Vert& outer, InnerTypeTrackerV0Vert& inner) override;

    const uint64_t inputResources;
    const uint64_t outputResources;
    const NetworkWrapperBase::Ptr pWrapper;
    const FrameResourceStore::Ptr pResourceStore;

private:
    std::mutex runLock_;
    bool firstPostWork_ = true;  // under the run lock
};
