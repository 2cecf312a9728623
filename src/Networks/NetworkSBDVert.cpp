/*
 * Runs the portrait whiteboard network on a caller's image and turns its outputs into accepted
 * boards. The constructor reads and logs the network's input and output resource sets and sizes
 * the decoder from the network's input. run_once holds the run lock over the runner's first inner
 * state while pre_work (empty), work (the forward) and post_work (gather, decode, accept) run in
 * that order. It returns the boards that post_work left in the call's outer state.
 */
#include "Networks/NetworkSBDVert.h"

namespace {

// Names these places in fatal messages.
const char* const kProduceInnerDesc = "Networks/NetworkSBDVert:59:produce_inner";
const char* const kPostWorkDesc = "Networks/NetworkSBDVert:81:post_work";
constexpr uint64_t kInputImage = 1;

// Queried on first use and kept for the process, so every instance reads the same pair: input set
// first, output set second.
const std::pair<uint64_t, uint64_t>& resourceSets() {
    static const auto sets = query_NetworkResourceUnionNetworkForward(NetworkSBDVert::kNetworkId);
    return sets;
}

}  // namespace

NetworkSBDVert::NetworkSBDVert(const NetworkWrapperBase::Ptr& wrapper, const FrameResourceStore::Ptr& store)
    : NetworkRunnerBase(kNetworkId),
      inputResources(resourceSets().first),
      outputResources(resourceSets().second),
      pWrapper(wrapper),
      pResourceStore(store) {
    // Every later step dereferences both, so a null one ends the process here instead of at the
    // first run.
    CHECK(pWrapper && pResourceStore) << "NetworkSBDVert without its network or resource store";
    LOG(WARNING) << "NetworkSBDVert ctor:"
                 << runner::resource_sets_text(inputResources, outputResources, pWrapper->name());
    // getImageDim gives height first, while SBDParam takes width and then height.
    const auto [height, width] = getImageDim();
    sbdParam = std::make_shared<SBDParam>(false, static_cast<int>(width), static_cast<int>(height));
}

BoardResult NetworkSBDVert::run_once(const std::shared_ptr<ImageBase>& image) {
    OuterTypeSBDVert outer{image, {}};
    // All calls share the first inner state and its blobs, so the lock spans all three steps.
    std::lock_guard<std::mutex> lock(runLock_);
    InnerTypeSBDVert& inner = first_inner();
    NetworkSBDVert::pre_work(outer, inner);
    NetworkSBDVert::work(outer, inner);
    NetworkSBDVert::post_work(outer, inner);
    return outer.result;
}

std::pair<uint32_t, uint32_t> NetworkSBDVert::getImageDim() const {
    return runner::blob_dim(*pWrapper, 1);
}

std::shared_ptr<InnerTypeSBDVert> NetworkSBDVert::produce_inner() {
    return runner::produce_image_inner<InnerTypeSBDVert>(*pResourceStore, inputResources | outputResources,
                                                         kInputImage, kProduceInnerDesc);
}

void NetworkSBDVert::pre_work(OuterTypeSBDVert&, InnerTypeSBDVert&) {}

void NetworkSBDVert::work(OuterTypeSBDVert& outer, InnerTypeSBDVert& inner) {
    runner::work_direct_binding(*pWrapper, outer, inner, outputResources);
}

void NetworkSBDVert::post_work(OuterTypeSBDVert& outer, InnerTypeSBDVert& inner) {
    // gather turns the output blobs into int16 decoder input, and process decodes boards by class.
    // accept then reorders them, drops irregular ones and removes overlaps across classes.
    DecoderFeats feats = sbd_runner::gather(*inner.pResources, kPostWorkDesc);
    BoardResult decoded = sbdParam->process(feats);
    outer.result = sbd_runner::accept(decoded);
}
