/*
 * Detects laser spots in a region of a landscape frame. run_once takes the run lock and makes the
 * inner record on first use. pre_work then scales the region into the network's input image, and
 * work runs the network over the runner's resource blobs. post_work decodes four int16 outputs and
 * maps the spots back onto the whole frame. The lsd_runner steps are shared with the portrait
 * runner; only the network id and the decoder's flag differ.
 */
#include "Networks/NetworkLSD.h"

namespace {

// Names these places in fatal messages.
const char* const kProduceInnerDesc = "Networks/NetworkLSD:59:produce_inner";
const char* const kPostWorkDesc = "Networks/NetworkLSD:99:post_work";
constexpr uint64_t kInputImage = 1;

// Queried once per process and kept. The first entry is the input resource set and the second the
// output set; both are bit masks of resource ids, which is why they are joined with |.
const std::pair<uint64_t, uint64_t>& resourceSets() {
    static const auto sets = query_NetworkResourceUnionNetworkForward(NetworkLSD::kNetworkId);
    return sets;
}

}  // namespace

namespace lsd_runner {

const std::vector<int>& work_buffer_dims() {
    static const std::vector<int> dims = {1, 1620, 1920};
    return dims;
}

void fill_region(ImageBase& input, const ImageBase& frame, const BoundBox<float>& roi, const MmzBlob& work) {
    static const Rgb kFill{117, 117, 117};
    input.crop_resize(frame, roi, &work, kFill, 0, 0);
}

SpotResult decode(const LSDParam& param, ResourceMap& resources, const BoundBox<float>& roi,
                  const std::string& desc) {
    DecoderFeats feats;
    for (const uint64_t id : {2, 4, 8, 16}) feats[id] = convert<BlobSSCInt16>(resources[id], desc);
    SpotResult result = param.process(feats);
    for (auto& [cls, spots] : result) {
        // Turns the decoder's fractions of roi into fractions of the whole frame: a spot at x 0.5
        // of a roi running from 0.2 to 0.6 lands at x 0.4.
        for (ScoredBBox<float>& s : spots) s.box.project_onbox_undo(roi, true);
    }
    return result;
}

}  // namespace lsd_runner

NetworkLSD::NetworkLSD(const NetworkWrapperBase::Ptr& wrapper, const FrameResourceStore::Ptr& store)
    : NetworkRunnerBase(kNetworkId),
      inputResources(resourceSets().first),
      outputResources(resourceSets().second),
      pWrapper(wrapper),
      pResourceStore(store) {
    // Checked before anything dereferences the handle, since the log line below already calls
    // pWrapper->name().
    CHECK(pWrapper && pResourceStore) << "NetworkLSD without its network or resource store";
    LOG(WARNING) << "NetworkLSD ctor:"
                 << runner::resource_sets_text(inputResources, outputResources, pWrapper->name());
    const auto [height, width] = getImageDim();
    lsdParam = std::make_shared<LSDParam>(true, static_cast<int>(width), static_cast<int>(height));
}

SpotResult NetworkLSD::run_once(const std::shared_ptr<ImageBase>& frame, const BoundBox<float>& roi) {
    OuterTypeLSD outer{frame, roi, {}};
    // Locked around all three steps because every call reuses the one inner record and its blobs.
    std::lock_guard<std::mutex> lock(runLock_);
    InnerTypeLSD& inner = first_inner();
    NetworkLSD::pre_work(outer, inner);
    NetworkLSD::work(outer, inner);
    NetworkLSD::post_work(outer, inner);
    return std::move(outer.result);
}

std::pair<uint32_t, uint32_t> NetworkLSD::getImageDim() const {
    return runner::blob_dim(*pWrapper, 1);
}

std::shared_ptr<InnerTypeLSD> NetworkLSD::produce_inner() {
    return runner::produce_image_inner<InnerTypeLSD>(*pResourceStore, inputResources | outputResources,
                                                     kInputImage, kProduceInnerDesc);
}

void NetworkLSD::pre_work(OuterTypeLSD& outer, InnerTypeLSD& inner) {
    static const MmzBlob work(lsd_runner::work_buffer_dims(), lsd_runner::kWorkBufferType);
    lsd_runner::fill_region(*inner.pInputImage, *outer.pImage, outer.roi, work);
}

void NetworkLSD::work(OuterTypeLSD&, InnerTypeLSD& inner) {
    pWrapper->forward(pick(*inner.pResources, inputResources), pick(*inner.pResources, outputResources));
}

void NetworkLSD::post_work(OuterTypeLSD& outer, InnerTypeLSD& inner) {
    outer.result = lsd_runner::decode(*lsdParam, *inner.pResources, outer.roi, kPostWorkDesc);
}
