/*
 * Detects laser spots in a region of a portrait frame, with the same steps as the landscape
 * runner. run_once locks and makes the inner record once, then scales the region into the network
 * input, runs the network and decodes the outputs back onto the whole frame. The work buffer, the
 * fill and the decoding come from lsd_runner, so changes there reach both runners.
 */
#include "Networks/NetworkLSDVert.h"

namespace {

// Names these places in fatal messages.
const char* const kProduceInnerDesc = "Networks/NetworkLSDVert:59:produce_inner";
const char* const kPostWorkDesc = "Networks/NetworkLSDVert:99:post_work";
constexpr uint64_t kInputImage = 1;

const std::pair<uint64_t, uint64_t>& resourceSets() {
    static const auto sets = query_NetworkResourceUnionNetworkForward(NetworkLSDVert::kNetworkId);
    return sets;
}

}  // namespace

NetworkLSDVert::NetworkLSDVert(const NetworkWrapperBase::Ptr& wrapper, const FrameResourceStore::Ptr& store)
    : NetworkRunnerBase(kNetworkId),
      inputResources(resourceSets().first),
      outputResources(resourceSets().second),
      pWrapper(wrapper),
      pResourceStore(store) {
    CHECK(pWrapper && pResourceStore) << "NetworkLSDVert without its network or resource store";
    LOG(WARNING) << "NetworkLSDVert ctor:"
                 << runner::resource_sets_text(inputResources, outputResources, pWrapper->name());
    const auto [height, width] = getImageDim();
    // Passes false where the landscape runner passes true; the decoder is sized from the network's
    // own input height and width.
    lsdParam = std::make_shared<LSDParam>(false, static_cast<int>(width), static_cast<int>(height));
}

SpotResult NetworkLSDVert::run_once(const std::shared_ptr<ImageBase>& frame, const BoundBox<float>& roi) {
    OuterTypeLSDVert outer{frame, roi, {}};
    // Calls on one runner take turns: the inner record and its blobs are shared, so the steps from
    // pre_work to post_work must not interleave.
    std::lock_guard<std::mutex> lock(runLock_);
    InnerTypeLSDVert& inner = first_inner();
    NetworkLSDVert::pre_work(outer, inner);
    NetworkLSDVert::work(outer, inner);
    NetworkLSDVert::post_work(outer, inner);
    // outer is local, so its result is moved out rather than copied.
    return std::move(outer.result);
}

std::pair<uint32_t, uint32_t> NetworkLSDVert::getImageDim() const {
    return runner::blob_dim(*pWrapper, 1);
}

std::shared_ptr<InnerTypeLSDVert> NetworkLSDVert::produce_inner() {
    return runner::produce_image_inner<InnerTypeLSDVert>(*pResourceStore, inputResources | outputResources,
                                                         kInputImage, kProduceInnerDesc);
}

void NetworkLSDVert::pre_work(OuterTypeLSDVert& outer, InnerTypeLSDVert& inner) {
    static const MmzBlob work(lsd_runner::work_buffer_dims(), lsd_runner::kWorkBufferType);
    lsd_runner::fill_region(*inner.pInputImage, *outer.pImage, outer.roi, work);
}

void NetworkLSDVert::work(OuterTypeLSDVert&, InnerTypeLSDVert& inner) {
    pWrapper->forward(pick(*inner.pResources, inputResources), pick(*inner.pResources, outputResources));
}

void NetworkLSDVert::post_work(OuterTypeLSDVert& outer, InnerTypeLSDVert& inner) {
    outer.result = lsd_runner::decode(*lsdParam, *inner.pResources, outer.roi, kPostWorkDesc);
}
