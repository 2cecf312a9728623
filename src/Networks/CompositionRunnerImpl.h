/*
 * Construction reads the network's resource masks and grid size. Each run takes the run lock, and
 * then pre_work clips the window and crops it unless it is the whole frame. Next, work forwards
 * either the crop or the small frame bound in place, and post_work decodes the output into the
 * grid. run_once_with_pd also returns part detections, from the history for a whole frame or by
 * running the part detector on the crop still held in the input image. The inner record is shared
 * across calls, so the lock covers all three steps and that later read of the crop.
 */
#pragma once

// The members of CompositionRunner, for the runners' own source files only.

#include "Networks/CompositionRunner.h"
#include "Networks/CompositionSteps.h"
#include "Networks/DetectorRoisHistory.h"
#include "kelo_core/Benchmark.h"

namespace composition {

// The network's input and output resource masks, queried once per Traits type and shared by every
// runner of that type.
template <typename Traits>
const std::pair<uint64_t, uint64_t>& resource_sets() {
    static const auto sets = query_NetworkResourceUnionNetworkForward(Traits::kNetworkId);
    return sets;
}

// Reads the height and width of resource 2, the output grid, and lays out one centre per cell. A
// null wrapper ends the process before the blob is read.
template <typename Traits>
std::vector<Point<float>> cell_centres_of(const NetworkWrapperBase::Ptr& wrapper) {
    CHECK(wrapper) << Traits::kName << " without its network";
    const auto [H, W] = runner::blob_dim(*wrapper, 2);
    return cell_centres(H, W);
}

}  // namespace composition

// cell_centres_of checks the wrapper while the members are being initialised; the store is checked
// only afterwards, in the body.
template <typename Traits>
CompositionRunner<Traits>::CompositionRunner(const NetworkWrapperBase::Ptr& wrapper,
                                             const FrameResourceStore::Ptr& store)
    : NetworkRunnerBase(kNetworkId),
      inputResources(composition::resource_sets<Traits>().first),
      outputResources(composition::resource_sets<Traits>().second),
      pWrapper(wrapper),
      pResourceStore(store),
      cellCenters(composition::cell_centres_of<Traits>(wrapper)) {
    CHECK(pResourceStore) << Traits::kName << " without its resource store";
}

template <typename Traits>
std::shared_ptr<BlobGeneral<float>> CompositionRunner<Traits>::run_once(
    const std::shared_ptr<ImageBase>& image, const std::shared_ptr<ImageBase>& smallImage,
    const BoundBox<float>& window) {
    // Started before the lock, so the run_once timing includes any wait for another caller.
    Benchmark timer(Traits::kBenchBase + 4);
    OuterTypeCompositionCall outer{image, smallImage, window, false, nullptr};
    // One lock covers all three steps, because they share the inner record from first_inner(),
    // whose input image and blobs another call would overwrite.
    std::lock_guard<std::mutex> lock(runLock_);
    InnerTypeCompositionCall& inner = first_inner();
    // Qualified calls bind to this class's steps directly, not to an override in a further-derived
    // class.
    CompositionRunner::pre_work(outer, inner);
    CompositionRunner::work(outer, inner);
    CompositionRunner::post_work(outer, inner);
    return outer.result;
}

template <typename Traits>
std::pair<std::shared_ptr<BlobGeneral<float>>, DetectorResult> CompositionRunner<Traits>::run_once_with_pd(
    const std::shared_ptr<ImageBase>& image, const std::shared_ptr<ImageBase>& smallImage,
    const BoundBox<float>& window) {
    // Unlike run_once, this path starts no run_once timer.
    OuterTypeCompositionCall outer{image, smallImage, window, false, nullptr};
    std::lock_guard<std::mutex> lock(runLock_);
    InnerTypeCompositionCall& inner = first_inner();
    CompositionRunner::pre_work(outer, inner);
    CompositionRunner::work(outer, inner);
    CompositionRunner::post_work(outer, inner);
    // wholeFrame comes from the clipped window. In that case no crop was made and the small frame
    // was bound instead, so the newest part-detector entry of the history is used, or an empty
    // record when there is none.
    if (outer.wholeFrame) {
        return {outer.result,
                DetectorRoisHistory::Instance()->get(DetectorRoisHistory::kPartDetectorRois).result};
    }
    // The crop is still in the input (the run lock is held). Its detections
    // go back over the window the crop was taken from, the clipped one: the
    // window as given would misplace them when it reaches outside the frame.
    DetectorResult detections = Traits::detect_parts(inner.pInputImage);
    composition::map_back(detections, outer.roi);
    return {outer.result, std::move(detections)};
}

template <typename Traits>
std::pair<uint32_t, uint32_t> CompositionRunner<Traits>::getImageDim() const {
    return runner::blob_dim(*pWrapper, 1);
}

template <typename Traits>
std::pair<uint32_t, uint32_t> CompositionRunner<Traits>::getOutputDim() const {
    return runner::blob_dim(*pWrapper, 2);
}

// Asks the store for an inner record holding every input and output resource, with resource 1 as
// its image.
template <typename Traits>
std::shared_ptr<InnerTypeCompositionCall> CompositionRunner<Traits>::produce_inner() {
    return runner::produce_image_inner<InnerTypeCompositionCall>(
        *pResourceStore, inputResources | outputResources, composition::kInputImage,
        Traits::kProduceInnerDesc);
}

// Clips the window to the frame and crops it into the input image through this orientation's work
// buffer.
template <typename Traits>
void CompositionRunner<Traits>::pre_work(OuterTypeCompositionCall& outer, InnerTypeCompositionCall& inner) {
    Benchmark timer(Traits::kBenchBase + 1);
    composition::pre_work(outer, inner, Traits::workBuffer());
}

// Forwards the cropped input, or for a whole frame the small frame bound in place as the input
// blob.
template <typename Traits>
void CompositionRunner<Traits>::work(OuterTypeCompositionCall& outer, InnerTypeCompositionCall& inner) {
    Benchmark timer(Traits::kBenchBase + 2);
    composition::work(*pWrapper, outer, inner, inputResources, outputResources);
}

// firstPostWork_ is passed by reference, so the output checks run on the first decoding only, and
// the flag changes only under the run lock.
template <typename Traits>
void CompositionRunner<Traits>::post_work(OuterTypeCompositionCall& outer, InnerTypeCompositionCall& inner) {
    Benchmark timer(Traits::kBenchBase + 3);
    composition::post_work(outer, inner, cellCenters, Traits::kScoreThreshold, Traits::kPostWorkDesc,
                           firstPostWork_);
}
