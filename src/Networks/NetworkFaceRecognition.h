#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Networks/NetworkRunner.h"
#include "kelo_core/MarkedFaceRoi.h"

// One call of face recognition: the frame, the face box (grown by pre_work
// to the 24-pixel minimum) and the feature it gives.
struct OuterTypeFaceRecognition {
    std::shared_ptr<ImageBase> pImage;
    BoundBox<float> roi;
    std::shared_ptr<BlobGeneral<float>> feature;
};

// Kept by the runner: the crop box of the last call, the network input
// (resource 1) and the network's blobs.
struct InnerTypeFaceRecognition {
    std::vector<float> cropRoi;
    std::shared_ptr<ImageBase> pInputImage;
    std::shared_ptr<ResourceMap> pResources;
};

// Face recognition (network id 7): the feature of a face box, the float
// copy of the network's 16-bit output over a crop cut as face alignment
// cuts it (to this network's input shape).
class NetworkFaceRecognition : public NetworkRunnerBase<OuterTypeFaceRecognition, InnerTypeFaceRecognition> {
public:
    static constexpr uint64_t kNetworkId = 7;

    NetworkFaceRecognition(const NetworkWrapperBase::Ptr& wrapper, const FrameResourceStore::Ptr& store);

    std::shared_ptr<BlobGeneral<float>> run_once(const std::shared_ptr<ImageBase>& frame,
                                                 const BoundBox<float>& box);
    // One feature per box, in box order.
    std::vector<std::shared_ptr<BlobGeneral<float>>> run_once(const std::shared_ptr<ImageBase>& frame,
                                                              const std::vector<BoundBox<float>>& boxes);
    // Sets the feature of a face graded ALIGNED_VALID (over its alignment
    // crop box); leaves an ALIGNED_INVALID one as it is. A face never aligned
    // is a broken contract of the caller and ends the process.
    void add_feature_map(const std::shared_ptr<ImageBase>& frame,
                         MarkedFaceRois::MarkedFaceRoi& markedFaceRoi);
    // The same for every face; any face never aligned ends the process
    // before the network runs.
    void add_feature_map(const std::shared_ptr<ImageBase>& frame,
                         std::vector<MarkedFaceRois::MarkedFaceRoi>& markedFaceRois);

    std::shared_ptr<InnerTypeFaceRecognition> produce_inner() override;
    void pre_work(OuterTypeFaceRecognition& outer, InnerTypeFaceRecognition& inner) override;
    void work(OuterTypeFaceRecognition& outer, InnerTypeFaceRecognition& inner) override;
    void post_work(OuterTypeFaceRecognition& outer, InnerTypeFaceRecognition& inner) override;

    const uint64_t inputResources;
    const uint64_t outputResources;
    const NetworkWrapperBase::Ptr pWrapper;
    const FrameResourceStore::Ptr pResourceStore;

private:
    std::mutex runLock_;
    bool firstPostWork_ = true;  // under the run lock
};
