#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Networks/NetworkLSD.h"
#include "Networks/NetworkRunner.h"

// One call of the laser-spot detector: the frame, the region of it to search
// (normalised corners) and the spots found there.
struct OuterTypeLSDVert {
    std::shared_ptr<ImageBase> pImage;
    BoundBox<float> roi;
    SpotResult result;
};

// Kept by the runner: the network's own input image (resource 1) and blobs.
struct InnerTypeLSDVert {
    std::shared_ptr<ImageBase> pInputImage;
    std::shared_ptr<ResourceMap> pResources;
};

// The laser-spot detector (portrait, network id 33). The region of the
// frame is scaled into the network's own input, so any frame size will do.
class NetworkLSDVert : public NetworkRunnerBase<OuterTypeLSDVert, InnerTypeLSDVert> {
public:
    static constexpr uint64_t kNetworkId = 33;

    NetworkLSDVert(const NetworkWrapperBase::Ptr& wrapper, const FrameResourceStore::Ptr& store);

    // The spots in `roi` of `frame`, boxes normalised to the whole frame.
    SpotResult run_once(const std::shared_ptr<ImageBase>& frame, const BoundBox<float>& roi);
    // The network's input height and width.
    std::pair<uint32_t, uint32_t> getImageDim() const;

    std::shared_ptr<InnerTypeLSDVert> produce_inner() override;
    void pre_work(OuterTypeLSDVert& outer, InnerTypeLSDVert& inner) override;
    void work(OuterTypeLSDVert& outer, InnerTypeLSDVert& inner) override;
    void post_work(OuterTypeLSDVert& outer, InnerTypeLSDVert& inner) override;

    const uint64_t inputResources;
    const uint64_t outputResources;
    // Released in reverse order: the decoder, the store, then the handle.
    const NetworkWrapperBase::Ptr pWrapper;
    const FrameResourceStore::Ptr pResourceStore;
    std::shared_ptr<LSDParam> lsdParam;

private:
    std::mutex runLock_;
};
