#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "Networks/NetworkRunner.h"

// One call of the face detector: the camera frame, its orientation, the
// region of the network input that holds the frame (normalised to the
// input) and the decoded result.
struct OuterTypeFFD {
    std::shared_ptr<ImageBase> pImage;
    bool landscape = true;
    BoundBox<float> roi;
    DetectorResult result;
};

// Kept by the runner: the network's own input image (resource 1) and blobs.
struct InnerTypeFFD {
    std::shared_ptr<ImageBase> pInputImage;
    std::shared_ptr<ResourceMap> pResources;
};

// The face detector (network id 34), one network for both orientations. Its
// input (W wide, H high) is larger than a frame: the frame is copied
// unscaled into the input's top-left corner, W x (W * 9 / 16) for a
// landscape frame and (W * 9 / 16) x W for a portrait one, and the rest
// keeps a constant fill. The fill is repainted on the first run and at
// every change of orientation only. The portrait copy is W high, so an
// input lower than wide is refused when the runner is made.
class NetworkFFD : public NetworkRunnerBase<OuterTypeFFD, InnerTypeFFD> {
public:
    static constexpr uint64_t kNetworkId = 34;

    NetworkFFD(const NetworkWrapperBase::Ptr& wrapper, const FrameResourceStore::Ptr& store);

    // The faces of `frame` (type 1024), boxes normalised to the frame. A
    // frame whose size does not match the orientation's copied area ends the
    // process. Calls from several threads take turns.
    DetectorResult run_once(const std::shared_ptr<ImageBase>& frame, bool landscape);
    // The network's input height and width.
    std::pair<uint32_t, uint32_t> getImageDim() const;
    DetectorResult parse(const ResourceMap& resources, const BoundBox<float>& roi) const;

    std::shared_ptr<InnerTypeFFD> produce_inner() override;
    void pre_work(OuterTypeFFD& outer, InnerTypeFFD& inner) override;
    void work(OuterTypeFFD& outer, InnerTypeFFD& inner) override;
    void post_work(OuterTypeFFD& outer, InnerTypeFFD& inner) override;

    const uint64_t inputResources;
    const uint64_t outputResources;
    const NetworkWrapperBase::Ptr pWrapper;
    const FrameResourceStore::Ptr pResourceStore;

private:
    std::mutex runLock_;
    // The copied area of each orientation over the input size.
    BoundBox<float> landscapeRoi_, portraitRoi_;
    // Shared by every instance (the service makes one); read and written
    // under the run lock.
    static bool initialised_;
    static bool lastLandscape_;
};
