/*
 * Classifies the hand pose in a box. Under one mutex, pre_work widens the box to the input's
 * aspect around its centre, scales it toward a target area and crop-resizes that region of the
 * frame into the network input. work runs the network forward. post_work picks the best-scoring
 * class from the output scores and falls back to class 0 when that score is at or below a
 * threshold.
 */
#include "Networks/NetworkHandpose.h"

#include <algorithm>
#include <cmath>

#include "kelo_core/Benchmark.h"
#include "kelo_core/Helper.h"

namespace {

const char* const kProduceInnerDesc = "Networks/NetworkHandpose:44:produce_inner";
const char* const kPostWorkDesc = "Networks/NetworkHandpose:88:post_work";
// Timing probes: +1 pre_work, +2 work, +3 post_work, +4 the single-box run_once.
constexpr int64_t kBenchBase = 10070;
constexpr uint64_t kInputImage = 1;
constexpr uint64_t kOutput = 2;
const Rgb kFillColour{0, 0, 0};
constexpr float kMinPixels = 24;
constexpr float kTargetArea = 0.5f;
constexpr float kClassThreshold = 0.5f;

const std::pair<uint64_t, uint64_t>& resourceSets() {
    static const auto sets = query_NetworkResourceUnionNetworkForward(NetworkHandpose::kNetworkId);
    return sets;
}

const MmzBlob& workBuffer() {
    static const MmzBlob buffer({1, 1080, 1280}, 16);
    return buffer;
}

}  // namespace

NetworkHandpose::NetworkHandpose(const NetworkWrapperBase::Ptr& wrapper, const FrameResourceStore::Ptr& store)
    : NetworkRunnerBase(kNetworkId),
      inputResources(resourceSets().first),
      outputResources(resourceSets().second),
      pWrapper(wrapper),
      pResourceStore(store),
      maxMagnifyScale(1.8f) {
    CHECK(pWrapper && pResourceStore) << "NetworkHandpose without its network or resource store";
}

std::pair<int, float> NetworkHandpose::run_once(const std::shared_ptr<ImageBase>& frame,
                                                const BoundBox<float>& box) {
    Benchmark timer(kBenchBase + 4);
    OuterTypeHandpose outer{frame, box, 0, 0.0f};
    // Held through the return, so the inner record, the work buffer and firstPostWork_ serve one
    // call at a time.
    std::lock_guard<std::mutex> lock(runLock_);
    InnerTypeHandpose& inner = first_inner();
    NetworkHandpose::pre_work(outer, inner);
    NetworkHandpose::work(outer, inner);
    NetworkHandpose::post_work(outer, inner);
    return {outer.classId, outer.score};
}

std::vector<std::pair<int, float>> NetworkHandpose::run_once(const std::shared_ptr<ImageBase>& frame,
                                                             const std::vector<BoundBox<float>>& boxes) {
    std::vector<std::pair<int, float>> poses;
    poses.reserve(boxes.size());
    for (const BoundBox<float>& box : boxes) poses.push_back(run_once(frame, box));
    return poses;
}

std::shared_ptr<InnerTypeHandpose> NetworkHandpose::produce_inner() {
    return runner::produce_image_inner<InnerTypeHandpose>(*pResourceStore, inputResources | outputResources,
                                                          kInputImage, kProduceInnerDesc);
}

void NetworkHandpose::pre_work(OuterTypeHandpose& outer, InnerTypeHandpose& inner) {
    Benchmark timer(kBenchBase + 1);
    CHECK(outer.pImage->width() > 0 and outer.pImage->height() > 0);
    const double W = outer.pImage->width(), H = outer.pImage->height();
    const ImageBase& input = *inner.pInputImage;
    // The input's aspect over the frame's. For example, a 1280 x 720 input over a 1920 x 1080
    // frame gives 1.
    const float ratioW2H = static_cast<float>((double(input.width()) / input.height()) / (W / H));
    outer.roi.reserve(kMinPixels, kMinPixels, static_cast<float>(W), static_cast<float>(H));
    const std::vector<float> box = outer.roi.vec(true);
    CHECK(box.size() == 4 && ratioW2H > 1e-4) << box.size() << ", " << ratioW2H;
    const float w = box[2] - box[0], h = box[3] - box[1];
    // w2 / h2 always equals ratioW2H, and the box only grows. With a ratio of 2 and w = h = 0.2,
    // w2 = max(0.2, 0.4) = 0.4 and h2 = max(0.2, 0.1) = 0.2.
    const float w2 = std::max(w, ratioW2H * h);
    const float h2 = std::max(h, w / ratioW2H);
    const float cx = (box[0] + box[2]) / 2, cy = (box[1] + box[3]) / 2;
    inner.cropRoi = {cx - w2 / 2, cy - h2 / 2, cx + w2 / 2, cy + h2 / 2};
    // s makes the area w2 * h2 * s * s reach kTargetArea, capped at maxMagnifyScale. When the area
    // already exceeds kTargetArea, s is below 1 and the crop shrinks. With w2 * h2 = 0.08,
    // sqrt(0.5 / 0.08) = 2.5, which is capped to 1.8.
    const float s = std::min(std::sqrt(kTargetArea / (w2 * h2)), maxMagnifyScale);
    inner.cropRoi = helper::magnify_by_scale<float>(inner.cropRoi, s, s, true);
    const BoundBox<float> crop(inner.cropRoi[0], inner.cropRoi[1], inner.cropRoi[2], inner.cropRoi[3]);
    inner.pInputImage->crop_resize(*outer.pImage, crop, &workBuffer(), kFillColour, 0, 0);
}

void NetworkHandpose::work(OuterTypeHandpose&, InnerTypeHandpose& inner) {
    Benchmark timer(kBenchBase + 2);
    pWrapper->forward(pick(*inner.pResources, inputResources), pick(*inner.pResources, outputResources));
}

void NetworkHandpose::post_work(OuterTypeHandpose& outer, InnerTypeHandpose& inner) {
    Benchmark timer(kBenchBase + 3);
    inner.scores = convert<BlobSSCFloat>((*inner.pResources)[kOutput], kPostWorkDesc)->to_float(false);
    const auto plane = inner.scores->underneath();
    const size_t C = plane->capacity;
    if (firstPostWork_) {
        // Checked on the first call only, under the run lock.
        CHECK(C >= 1) << kPostWorkDesc << ": the hand-pose output holds no score";
        firstPostWork_ = false;
    }
    const float* p = plane->data;
    // Only the first C - 1 scores compete; the model's last value is not a
    // class of its own.
    size_t best = 0;
    // For example, scores {0.1, 0.7, 0.2, 0.9} leave out the 0.9, so best is 1 with 0.7. When C is
    // 1 or 2, the loop does not run and best stays 0.
    for (size_t i = 1; i + 1 < C; ++i)
        if (p[i] > p[best]) best = i;
    outer.score = p[best];
    // Class 0 stands both for the first class and for a best score of kClassThreshold or less.
    // score keeps the raw best value either way.
    outer.classId = p[best] > kClassThreshold ? static_cast<int>(best) : 0;
}
