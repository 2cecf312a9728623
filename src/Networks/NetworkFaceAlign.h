#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Networks/NetworkRunner.h"
#include "kelo_core/MarkedFaceRoi.h"

// One call of face alignment: the frame, the face box (grown by pre_work to
// the 24-pixel minimum) and the marked face it gives.
struct OuterTypeFaceAlign {
    std::shared_ptr<ImageBase> pImage;
    BoundBox<float> roi;
    MarkedFaceRois::MarkedFaceRoi markedFaceRoi;
};

// Kept by the runner: the crop box of the last call, the network input
// (resource 1) and the network's blobs.
struct InnerTypeFaceAlign {
    std::vector<float> cropRoi;
    std::shared_ptr<ImageBase> pInputImage;
    std::shared_ptr<ResourceMap> pResources;
};

// Face alignment (network id 6): five landmarks of a face box, from the
// network's five heat maps over a crop around the box, and a grade. A face
// whose landmark peaks or alignment degrees fall below the tunables
// "Face_Align_MinScore", "Face_Align_Hori_Alignment" and
// "Face_Align_Vert_Alignment" (landscape parameter store, read once) is
// ALIGNED_INVALID, otherwise ALIGNED_VALID.
class NetworkFaceAlign : public NetworkRunnerBase<OuterTypeFaceAlign, InnerTypeFaceAlign> {
public:
    static constexpr uint64_t kNetworkId = 6;

    NetworkFaceAlign(const NetworkWrapperBase::Ptr& wrapper, const FrameResourceStore::Ptr& store);

    MarkedFaceRois::MarkedFaceRoi run_once(const std::shared_ptr<ImageBase>& frame,
                                           const BoundBox<float>& box);
    // One marked face per box, in box order.
    std::vector<MarkedFaceRois::MarkedFaceRoi> run_once(const std::shared_ptr<ImageBase>& frame,
                                                        const std::vector<BoundBox<float>>& boxes);
    bool valid_roi(const std::shared_ptr<ImageBase>& frame, const BoundBox<float>& box);
    // The marked faces that grade ALIGNED_VALID, in box order.
    std::vector<MarkedFaceRois::MarkedFaceRoi> valid_roi(const std::shared_ptr<ImageBase>& frame,
                                                         const std::vector<BoundBox<float>>& boxes);

    std::shared_ptr<InnerTypeFaceAlign> produce_inner() override;
    void pre_work(OuterTypeFaceAlign& outer, InnerTypeFaceAlign& inner) override;
    void work(OuterTypeFaceAlign& outer, InnerTypeFaceAlign& inner) override;
    void post_work(OuterTypeFaceAlign& outer, InnerTypeFaceAlign& inner) override;

    const uint64_t inputResources;
    const uint64_t outputResources;
    const NetworkWrapperBase::Ptr pWrapper;
    const FrameResourceStore::Ptr pResourceStore;

private:
    std::mutex runLock_;
};
