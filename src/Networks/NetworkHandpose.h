#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "Networks/NetworkRunner.h"
#include "kelo_core/BlobGeneral.h"

// One call of the hand-pose classifier: the frame, the hand box (grown by
// pre_work to the 24-pixel minimum), and the class with its score.
struct OuterTypeHandpose {
    std::shared_ptr<ImageBase> pImage;
    BoundBox<float> roi;
    int classId = 0;
    float score = 0;
};

// Kept by the runner: the crop window of the last call, the network input
// (resource 1), the network's blobs (resource 2 the class scores) and the
// float copy of the last scores.
struct InnerTypeHandpose {
    std::vector<float> cropRoi;
    std::shared_ptr<ImageBase> pInputImage;
    std::shared_ptr<ResourceMap> pResources;
    std::shared_ptr<BlobGeneral<float>> scores;
};

// The hand-pose classifier (network id 9). The crop is the hand box widened
// to the input's shape, then scaled towards half the frame's area (growing
// by at most maxMagnifyScale). The class is the index of the best score when
// that score is above 0.5, else 0; the output's last value never competes.
class NetworkHandpose : public NetworkRunnerBase<OuterTypeHandpose, InnerTypeHandpose> {
public:
    static constexpr uint64_t kNetworkId = 9;

    NetworkHandpose(const NetworkWrapperBase::Ptr& wrapper, const FrameResourceStore::Ptr& store);

    // The class id and its score.
    std::pair<int, float> run_once(const std::shared_ptr<ImageBase>& frame, const BoundBox<float>& box);
    // One pair per box, in box order.
    std::vector<std::pair<int, float>> run_once(const std::shared_ptr<ImageBase>& frame,
                                                const std::vector<BoundBox<float>>& boxes);

    std::shared_ptr<InnerTypeHandpose> produce_inner() override;
    void pre_work(OuterTypeHandpose& outer, InnerTypeHandpose& inner) override;
    void work(OuterTypeHandpose& outer, InnerTypeHandpose& inner) override;
    void post_work(OuterTypeHandpose& outer, InnerTypeHandpose& inner) override;

    const uint64_t inputResources;
    const uint64_t outputResources;
    const NetworkWrapperBase::Ptr pWrapper;
    const FrameResourceStore::Ptr pResourceStore;
    const float maxMagnifyScale;

private:
    std::mutex runLock_;
    bool firstPostWork_ = true;  // under the run lock
};
