#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "Networks/NetworkRunner.h"
#include "kelo_core/BlobGeneral.h"

// One call of a composition network: the large frame (cropped over the
// window), the small frame of the same moment (bound whole when the window
// covers the frame), the window (clipped by pre_work) and the grid.
struct OuterTypeCompositionCall {
    std::shared_ptr<ImageBase> pImage;
    std::shared_ptr<ImageBase> pSmallImage;
    BoundBox<float> roi;
    bool wholeFrame = false;
    std::shared_ptr<BlobGeneral<float>> result;
};

// Kept by the runner: the network's input image (resource 1), whether the
// last call bound the small frame, and the network's blobs.
struct InnerTypeCompositionCall {
    std::shared_ptr<ImageBase> pInputImage;
    bool wholeFrame = false;
    std::shared_ptr<ResourceMap> pResources;
};

// The landscape and portrait composition networks run the same steps and
// differ only in what `Traits` gives: the network id, the timing ids
// (kBenchBase: +1 pre_work, +2 work, +3 post_work, +4 run_once), the texts
// (kName, kProduceInnerDesc, kPostWorkDesc), the score threshold of a
// four-channel output (kScoreThreshold), the work buffer of the orientation
// (workBuffer()) and the part detector of the orientation
// (detect_parts(image)). The members are defined in CompositionRunnerImpl.h
// and instantiated once, in each runner's own source file.
//
// The grid, of shape [1, 3, H, W] (planes one after the other, each
// row-major): plane 0 the cell's score, planes 1 and 2 the network's point
// for the cell minus the cell's centre, in units of the input's width and
// height.
template <typename Traits>
class CompositionRunner : public NetworkRunnerBase<OuterTypeCompositionCall, InnerTypeCompositionCall> {
public:
    static constexpr uint64_t kNetworkId = Traits::kNetworkId;

    CompositionRunner(const NetworkWrapperBase::Ptr& wrapper, const FrameResourceStore::Ptr& store);

    // The grid of `window` (normalised to the frame).
    std::shared_ptr<BlobGeneral<float>> run_once(const std::shared_ptr<ImageBase>& image,
                                                 const std::shared_ptr<ImageBase>& smallImage,
                                                 const BoundBox<float>& window);
    // The grid, and the part detections of the window normalised to the
    // frame: for a crop the part detector runs on the crop, for the whole
    // frame they are the newest of the detection history.
    std::pair<std::shared_ptr<BlobGeneral<float>>, DetectorResult> run_once_with_pd(
        const std::shared_ptr<ImageBase>& image, const std::shared_ptr<ImageBase>& smallImage,
        const BoundBox<float>& window);

    // Height and width of the network's input image and of its output grid.
    std::pair<uint32_t, uint32_t> getImageDim() const;
    std::pair<uint32_t, uint32_t> getOutputDim() const;

    std::shared_ptr<InnerTypeCompositionCall> produce_inner() override;
    void pre_work(OuterTypeCompositionCall& outer, InnerTypeCompositionCall& inner) override;
    void work(OuterTypeCompositionCall& outer, InnerTypeCompositionCall& inner) override;
    void post_work(OuterTypeCompositionCall& outer, InnerTypeCompositionCall& inner) override;

    const uint64_t inputResources;
    const uint64_t outputResources;
    const NetworkWrapperBase::Ptr pWrapper;
    const FrameResourceStore::Ptr pResourceStore;
    // Centres of the grid's cells, row-major, normalised to the input.
    const std::vector<Point<float>> cellCenters;

private:
    std::mutex runLock_;
    bool firstPostWork_ = true;  // under the run lock
};
