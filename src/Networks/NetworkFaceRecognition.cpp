/*
 * Computes a face feature for each face box. Under one mutex, pre_work cuts the crop around the
 * box into the network's input image, work runs the network forward, and post_work copies the
 * 16-bit output into a float blob. add_feature_map attaches these features to faces already graded
 * by alignment. It runs the network only for faces graded ALIGNED_VALID and ends the process on
 * any face never graded.
 */
#include "Networks/NetworkFaceRecognition.h"

#include "Networks/FaceCrop.h"
#include "Networks/OutputChecks.h"
#include "kelo_core/Benchmark.h"

namespace {

const char* const kProduceInnerDesc = "Networks/NetworkFaceRecognition:59:produce_inner";
const char* const kPostWorkDesc = "Networks/NetworkFaceRecognition:103:post_work";
// Timing probes: +1 pre_work, +2 work, +3 post_work, +4 the single-box run_once.
constexpr int64_t kBenchBase = 10065;
constexpr uint64_t kInputImage = 1;
constexpr uint64_t kOutput = 2;

const std::pair<uint64_t, uint64_t>& resourceSets() {
    static const auto sets = query_NetworkResourceUnionNetworkForward(NetworkFaceRecognition::kNetworkId);
    return sets;
}

// Shared by every call of this class and used one call at a time, under the run lock.
const MmzBlob& workBuffer() {
    static const MmzBlob buffer({1, 1080, 1280}, 16);
    return buffer;
}

}  // namespace

NetworkFaceRecognition::NetworkFaceRecognition(const NetworkWrapperBase::Ptr& wrapper,
                                               const FrameResourceStore::Ptr& store)
    : NetworkRunnerBase(kNetworkId),
      inputResources(resourceSets().first),
      outputResources(resourceSets().second),
      pWrapper(wrapper),
      pResourceStore(store) {
    CHECK(pWrapper && pResourceStore) << "NetworkFaceRecognition without its network or resource store";
}

std::shared_ptr<BlobGeneral<float>> NetworkFaceRecognition::run_once(const std::shared_ptr<ImageBase>& frame,
                                                                     const BoundBox<float>& box) {
    Benchmark timer(kBenchBase + 4);
    OuterTypeFaceRecognition outer{frame, box, nullptr};
    // Held through the return, so the inner record, the work buffer and firstPostWork_ serve one
    // call at a time.
    std::lock_guard<std::mutex> lock(runLock_);
    InnerTypeFaceRecognition& inner = first_inner();
    NetworkFaceRecognition::pre_work(outer, inner);
    NetworkFaceRecognition::work(outer, inner);
    NetworkFaceRecognition::post_work(outer, inner);
    return outer.feature;
}

std::vector<std::shared_ptr<BlobGeneral<float>>> NetworkFaceRecognition::run_once(
    const std::shared_ptr<ImageBase>& frame, const std::vector<BoundBox<float>>& boxes) {
    std::vector<std::shared_ptr<BlobGeneral<float>>> features;
    features.reserve(boxes.size());
    // Each box takes the lock on its own, so calls from other threads can run between two boxes.
    for (const BoundBox<float>& box : boxes) features.push_back(run_once(frame, box));
    return features;
}

void NetworkFaceRecognition::add_feature_map(const std::shared_ptr<ImageBase>& frame,
                                             MarkedFaceRois::MarkedFaceRoi& markedFaceRoi) {
    CHECK(markedFaceRoi.status != MarkedFaceRois::ALIGNED_UNKNOWN) << "未经过FaceAlign的计算";
    // Any other status leaves feature as it was.
    if (markedFaceRoi.status == MarkedFaceRois::ALIGNED_VALID)
        markedFaceRoi.feature = run_once(frame, markedFaceRoi.box);
}

void NetworkFaceRecognition::add_feature_map(const std::shared_ptr<ImageBase>& frame,
                                             std::vector<MarkedFaceRois::MarkedFaceRoi>& markedFaceRois) {
    std::vector<MarkedFaceRois::MarkedFaceRoi*> usable;
    std::vector<BoundBox<float>> boxes;
    // Every face is checked before the network runs, so an ungraded face anywhere in the list ends
    // the process with no feature set.
    for (MarkedFaceRois::MarkedFaceRoi& term : markedFaceRois) {
        CHECK(term.status != MarkedFaceRois::ALIGNED_UNKNOWN) << "未经过FaceAlign的计算";
        if (term.status != MarkedFaceRois::ALIGNED_VALID) continue;
        // These pointers stay valid because markedFaceRois is not resized in this method.
        usable.push_back(&term);
        boxes.push_back(term.box);
    }
    const auto features = run_once(frame, boxes);
    // run_once gives one feature per box in box order, so features[i] belongs to usable[i]. With
    // no valid face, the list is empty and the network does not run.
    for (size_t i = 0; i < usable.size(); ++i) usable[i]->feature = features[i];
}

std::shared_ptr<InnerTypeFaceRecognition> NetworkFaceRecognition::produce_inner() {
    return runner::produce_image_inner<InnerTypeFaceRecognition>(
        *pResourceStore, inputResources | outputResources, kInputImage, kProduceInnerDesc);
}

void NetworkFaceRecognition::pre_work(OuterTypeFaceRecognition& outer, InnerTypeFaceRecognition& inner) {
    Benchmark timer(kBenchBase + 1);
    inner.cropRoi = facecrop::crop_into(outer, *inner.pInputImage, workBuffer());
}

void NetworkFaceRecognition::work(OuterTypeFaceRecognition&, InnerTypeFaceRecognition& inner) {
    Benchmark timer(kBenchBase + 2);
    pWrapper->forward(pick(*inner.pResources, inputResources), pick(*inner.pResources, outputResources));
}

void NetworkFaceRecognition::post_work(OuterTypeFaceRecognition& outer, InnerTypeFaceRecognition& inner) {
    Benchmark timer(kBenchBase + 3);
    const auto blob = convert<BlobSSCInt16>((*inner.pResources)[kOutput], kPostWorkDesc);
    // The fit check runs on the first output only; later outputs are converted without it.
    if (firstPostWork_) {
        runner::check_int16_fits(*blob, kPostWorkDesc);
        firstPostWork_ = false;
    }
    outer.feature = blob->to_float(false);
}
