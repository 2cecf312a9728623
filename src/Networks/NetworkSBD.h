#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Networks/NetworkRunner.h"
#include "Networks/SBDFunc.h"

// Whiteboards by board class, best score first within a class.
using BoardResult = std::unordered_map<int, std::vector<UNBox>>;

// One call of the whiteboard detector: the caller's image (bound in place)
// and the boards found.
struct OuterTypeSBD {
    std::shared_ptr<ImageBase> pImage;
    BoardResult result;
};

// Kept by the runner: the image of input resource 1 and the network's blobs.
struct InnerTypeSBD {
    std::shared_ptr<ImageBase> pInputImage;
    std::shared_ptr<ResourceMap> pResources;
};

// The whiteboard detector (landscape, network id 26). The caller hands over
// an image of exactly getImageDim(); the network reads it in place. Every
// board returned has its corners in canonical order (top-left clockwise),
// normalised to the image, and is regular; no two boards, of one class or
// not, have bounding boxes overlapping by more than kBoardOverlap.
class NetworkSBD : public NetworkRunnerBase<OuterTypeSBD, InnerTypeSBD> {
public:
    static constexpr uint64_t kNetworkId = 26;

    NetworkSBD(const NetworkWrapperBase::Ptr& wrapper, const FrameResourceStore::Ptr& store);

    // Logs "SBD elapsed <ms> ms." at WARNING after each run.
    BoardResult run_once(const std::shared_ptr<ImageBase>& image);
    // The network's input height and width.
    std::pair<uint32_t, uint32_t> getImageDim() const;

    std::shared_ptr<InnerTypeSBD> produce_inner() override;
    void pre_work(OuterTypeSBD& outer, InnerTypeSBD& inner) override;
    void work(OuterTypeSBD& outer, InnerTypeSBD& inner) override;
    void post_work(OuterTypeSBD& outer, InnerTypeSBD& inner) override;

    const uint64_t inputResources;
    const uint64_t outputResources;
    // Released in reverse order: the decoder, the store, then the handle.
    const NetworkWrapperBase::Ptr pWrapper;
    const FrameResourceStore::Ptr pResourceStore;
    std::shared_ptr<SBDParam> sbdParam;

private:
    std::mutex runLock_;
};

// The post-processing both whiteboard runners share.
namespace sbd_runner {

// Intersection over union of two boards' bounding boxes above which the
// weaker board is dropped, whatever the classes.
constexpr double kBoardOverlap = 0.3;

// The whiteboard outputs of `resources` in the decoder's form (each id
// converted to an int16 blob, fatal naming `desc` otherwise).
DecoderFeats gather(ResourceMap& resources, const std::string& desc);

// Reorders every decoded board (ERROR "reorder failed. unbox: " and dropped
// when no rotation fits), drops irregular ones (ERROR "unbox is unregular: "),
// then keeps boards by descending score unless they overlap a kept one.
BoardResult accept(BoardResult& decoded);

}  // namespace sbd_runner
