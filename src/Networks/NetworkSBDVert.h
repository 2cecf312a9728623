#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Networks/NetworkRunner.h"
#include "Networks/NetworkSBD.h"

// One call of the whiteboard detector: the caller's image (bound in place)
// and the boards found.
struct OuterTypeSBDVert {
    std::shared_ptr<ImageBase> pImage;
    BoardResult result;
};

// Kept by the runner: the image of input resource 1 and the network's blobs.
struct InnerTypeSBDVert {
    std::shared_ptr<ImageBase> pInputImage;
    std::shared_ptr<ResourceMap> pResources;
};

// The whiteboard detector (portrait, network id 27). The caller hands over
// an image of exactly getImageDim(); the network reads it in place. The
// boards come as from the landscape twin (NetworkSBD).
class NetworkSBDVert : public NetworkRunnerBase<OuterTypeSBDVert, InnerTypeSBDVert> {
public:
    static constexpr uint64_t kNetworkId = 27;

    NetworkSBDVert(const NetworkWrapperBase::Ptr& wrapper, const FrameResourceStore::Ptr& store);

    BoardResult run_once(const std::shared_ptr<ImageBase>& image);
    // The network's input height and width.
    std::pair<uint32_t, uint32_t> getImageDim() const;

    std::shared_ptr<InnerTypeSBDVert> produce_inner() override;
    void pre_work(OuterTypeSBDVert& outer, InnerTypeSBDVert& inner) override;
    void work(OuterTypeSBDVert& outer, InnerTypeSBDVert& inner) override;
    void post_work(OuterTypeSBDVert& outer, InnerTypeSBDVert& inner) override;

    const uint64_t inputResources;
    const uint64_t outputResources;
    // Released in reverse order: the decoder, the store, then the handle.
    const NetworkWrapperBase::Ptr pWrapper;
    const FrameResourceStore::Ptr pResourceStore;
    std::shared_ptr<SBDParam> sbdParam;

private:
    std::mutex runLock_;
};
