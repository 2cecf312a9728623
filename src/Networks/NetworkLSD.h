#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Networks/LSDFunc.h"
#include "Networks/NetworkRunner.h"

// Laser spots by class.
using SpotResult = std::unordered_map<int, std::vector<ScoredBBox<float>>>;

// One call of the laser-spot detector: the frame, the region of it to search
// (normalised corners) and the spots found there.
struct OuterTypeLSD {
    std::shared_ptr<ImageBase> pImage;
    BoundBox<float> roi;
    SpotResult result;
};

// Kept by the runner: the network's own input image (resource 1) and blobs.
struct InnerTypeLSD {
    std::shared_ptr<ImageBase> pInputImage;
    std::shared_ptr<ResourceMap> pResources;
};

// The laser-spot detector (landscape, network id 32). The region of the
// frame is scaled into the network's own input, so any frame size will do.
class NetworkLSD : public NetworkRunnerBase<OuterTypeLSD, InnerTypeLSD> {
public:
    static constexpr uint64_t kNetworkId = 32;

    NetworkLSD(const NetworkWrapperBase::Ptr& wrapper, const FrameResourceStore::Ptr& store);

    // The spots in `roi` of `frame`, boxes normalised to the whole frame.
    SpotResult run_once(const std::shared_ptr<ImageBase>& frame, const BoundBox<float>& roi);
    // The network's input height and width.
    std::pair<uint32_t, uint32_t> getImageDim() const;

    std::shared_ptr<InnerTypeLSD> produce_inner() override;
    void pre_work(OuterTypeLSD& outer, InnerTypeLSD& inner) override;
    void work(OuterTypeLSD& outer, InnerTypeLSD& inner) override;
    void post_work(OuterTypeLSD& outer, InnerTypeLSD& inner) override;

    const uint64_t inputResources;
    const uint64_t outputResources;
    // Released in reverse order: the decoder, the store, then the handle.
    const NetworkWrapperBase::Ptr pWrapper;
    const FrameResourceStore::Ptr pResourceStore;
    std::shared_ptr<LSDParam> lsdParam;

private:
    std::mutex runLock_;
};

// The steps both laser-spot runners share.
namespace lsd_runner {

// Dimensions and element type code of the scaler's work buffer.
const std::vector<int>& work_buffer_dims();
constexpr int kWorkBufferType = 16;

// Scales `roi` of `frame` onto the whole of `input`; what lies outside the
// frame is painted in the fill colour.
void fill_region(ImageBase& input, const ImageBase& frame, const BoundBox<float>& roi, const MmzBlob& work);

// Decodes the outputs of `resources` (each converted to an int16 blob,
// fatal naming `desc` otherwise) and maps the spots from `roi` back into
// the frame.
SpotResult decode(const LSDParam& param, ResourceMap& resources, const BoundBox<float>& roi,
                  const std::string& desc);

}  // namespace lsd_runner
