/*
 * Runs the portrait composition network. The constructor fixes the resource sets and the cell
 * centres of the output grid, and checks the store. Each run holds the run lock across pre_work,
 * which prepares the input with a work buffer shared by the class, then work, then post_work,
 * which turns the output cells into the result using the centres and a score threshold.
 * run_once_with_pd also returns part detections. When the run is marked whole-frame, these are the
 * part detector's newest stored result. Otherwise the portrait part detector runs on the crop
 * still held in the input, and its detections are mapped back onto the clipped window.
 */
#include "Networks/NetworkCompositionVert.h"

#include "Modules/Module.h"
#include "Networks/CompositionSteps.h"
#include "TaskFunc/DetectorRoisHistory.h"
#include "kelo_core/Benchmark.h"

namespace {

const char* const kProduceInnerDesc = "Networks/NetworkCompositionVert:88:produce_inner";
const char* const kPostWorkDesc = "Networks/NetworkCompositionVert:141:post_work";
// Timing probes: +1 pre_work, +2 work, +3 post_work, +4 run_once.
constexpr int64_t kBenchBase = 10085;
// A four-channel output's cell counts from this score on.
constexpr float kScoreThreshold = 0.08f;

const std::pair<uint64_t, uint64_t>& resourceSets() {
    // Asked once on first use and then shared by every instance.
    static const auto sets = query_NetworkResourceUnionNetworkForward(NetworkCompositionVert::kNetworkId);
    return sets;
}

// As many bytes as one NV12 1920 x 1080 frame in this orientation.
const MmzBlob& workBuffer() {
    // A single buffer for every instance, made on first use.
    static const MmzBlob buffer({1, 2880, 1080}, 16);
    return buffer;
}

std::shared_ptr<NetworkPartDetectorVert> partDetector() {
    // The module is made once, so every call returns the same portrait part runner.
    static const auto module = produce_part_detector_module();
    return module->networkVert;
}

std::vector<Point<float>> cellCentresOf(const NetworkWrapperBase::Ptr& wrapper) {
    CHECK(wrapper) << "NetworkCompositionVert without its network";
    // Output blob 2's height and width give the grid whose centres post_work uses. Because this
    // runs in the member initialiser, the wrapper must be checked here, before the constructor
    // body.
    const auto [H, W] = runner::blob_dim(*wrapper, 2);
    return composition::cell_centres(H, W);
}

}  // namespace

NetworkCompositionVert::NetworkCompositionVert(const NetworkWrapperBase::Ptr& wrapper,
                                               const FrameResourceStore::Ptr& store)
    : NetworkRunnerBase(kNetworkId),
      inputResources(resourceSets().first),
      outputResources(resourceSets().second),
      pWrapper(wrapper),
      pResourceStore(store),
      cellCenters(cellCentresOf(wrapper)) {
    // The wrapper has already been checked by cellCentresOf.
    CHECK(pResourceStore) << "NetworkCompositionVert without its resource store";
}

std::shared_ptr<BlobGeneral<float>> NetworkCompositionVert::run_once(
    const std::shared_ptr<ImageBase>& image, const std::shared_ptr<ImageBase>& smallImage,
    const BoundBox<float>& window) {
    Benchmark timer(kBenchBase + 4);
    OuterTypeCompositionVert outer{image, smallImage, window, false, nullptr};
    // Unlike the detector runner, this lock stays held until the return, including the copy of
    // outer.result.
    std::lock_guard<std::mutex> lock(runLock_);
    InnerTypeCompositionVert& inner = first_inner();
    NetworkCompositionVert::pre_work(outer, inner);
    NetworkCompositionVert::work(outer, inner);
    NetworkCompositionVert::post_work(outer, inner);
    return outer.result;
}

std::pair<std::shared_ptr<BlobGeneral<float>>, DetectorResult> NetworkCompositionVert::run_once_with_pd(
    const std::shared_ptr<ImageBase>& image, const std::shared_ptr<ImageBase>& smallImage,
    const BoundBox<float>& window) {
    OuterTypeCompositionVert outer{image, smallImage, window, false, nullptr};
    std::lock_guard<std::mutex> lock(runLock_);
    InnerTypeCompositionVert& inner = first_inner();
    NetworkCompositionVert::pre_work(outer, inner);
    NetworkCompositionVert::work(outer, inner);
    NetworkCompositionVert::post_work(outer, inner);
    if (outer.wholeFrame) {
        // This is the newest stored part result, whatever frame it came from.
        return {outer.result,
                DetectorRoisHistory::Instance()->get(DetectorRoisHistory::kPartDetectorRois).result};
    }
    // The crop is still in the input (the run lock is held). Its detections
    // go back over the window the crop was taken from, the clipped one: the
    // window as given would misplace them when it reaches outside the frame.
    DetectorResult detections = partDetector()->run_once(inner.pInputImage, BoundBox<float>(0, 0, 1, 1));
    composition::map_back(detections, outer.roi);
    return {outer.result, std::move(detections)};
}

std::pair<uint32_t, uint32_t> NetworkCompositionVert::getImageDim() const {
    return runner::blob_dim(*pWrapper, 1);
}

std::pair<uint32_t, uint32_t> NetworkCompositionVert::getOutputDim() const {
    // Blob 2 is the output grid that the cell centres were built from.
    return runner::blob_dim(*pWrapper, 2);
}

std::shared_ptr<InnerTypeCompositionVert> NetworkCompositionVert::produce_inner() {
    return runner::produce_image_inner<InnerTypeCompositionVert>(
        *pResourceStore, inputResources | outputResources, composition::kInputImage, kProduceInnerDesc);
}

void NetworkCompositionVert::pre_work(OuterTypeCompositionVert& outer, InnerTypeCompositionVert& inner) {
    Benchmark timer(kBenchBase + 1);
    composition::pre_work(outer, inner, workBuffer());
}

void NetworkCompositionVert::work(OuterTypeCompositionVert& outer, InnerTypeCompositionVert& inner) {
    Benchmark timer(kBenchBase + 2);
    composition::work(*pWrapper, outer, inner, inputResources, outputResources);
}

void NetworkCompositionVert::post_work(OuterTypeCompositionVert& outer, InnerTypeCompositionVert& inner) {
    Benchmark timer(kBenchBase + 3);
    // The score threshold and the descriptive text are this orientation's own; the flag is this
    // instance's member.
    composition::post_work(outer, inner, cellCenters, kScoreThreshold, kPostWorkDesc, firstPostWork_);
}
