/*
 * Grades one face box by alignment. Under one mutex, pre_work cuts a crop around the box into the
 * network's input image and keeps the crop box in the runner's inner record. work runs the network
 * forward. post_work turns the five heat maps into landmark points inside that crop box and grades
 * the face against three tunables. The list forms of run_once and valid_roi repeat the single-box
 * call once per box, and the kept crop box is what ties pre_work to post_work.
 */
#include "Networks/NetworkFaceAlign.h"

#include <array>
#include <limits>

#include "Networks/FaceCrop.h"
#include "kelo_core/Benchmark.h"
#include "kelo_util/ParamStore.h"

namespace {

const char* const kProduceInnerDesc = "Networks/NetworkFaceAlign:59:produce_inner";
const char* const kPostWorkDesc = "Networks/NetworkFaceAlign:112:post_work";
// Timing probes: +1 pre_work, +2 work, +3 post_work, +4 the single-box run_once.
constexpr int64_t kBenchBase = 10060;
constexpr uint64_t kInputImage = 1;
constexpr uint64_t kOutput = 2;
constexpr int kLandmarks = 5;

const std::pair<uint64_t, uint64_t>& resourceSets() {
    static const auto sets = query_NetworkResourceUnionNetworkForward(NetworkFaceAlign::kNetworkId);
    return sets;
}

// One buffer serves every call of this class. Calls use it one at a time because pre_work runs
// under the run lock.
const MmzBlob& workBuffer() {
    static const MmzBlob buffer({1, 1080, 1280}, 16);
    return buffer;
}

// The grading tunables, read once from the landscape store whatever the
// orientation (one network serves both).
struct Tunables {
    float minScore, minHorizontal, minVertical;
};
const Tunables& tunables() {
    // Built once on first use, with 0.0 passed as each fallback. Later changes to the store are
    // not seen.
    static const Tunables t = [] {
        const auto store = singleton_ParamStore(true);
        return Tunables{static_cast<float>(store->fetch_single("Face_Align_MinScore", 0.0)),
                        static_cast<float>(store->fetch_single("Face_Align_Hori_Alignment", 0.0)),
                        static_cast<float>(store->fetch_single("Face_Align_Vert_Alignment", 0.0))};
    }();
    return t;
}

}  // namespace

NetworkFaceAlign::NetworkFaceAlign(const NetworkWrapperBase::Ptr& wrapper,
                                   const FrameResourceStore::Ptr& store)
    : NetworkRunnerBase(kNetworkId),
      inputResources(resourceSets().first),
      outputResources(resourceSets().second),
      pWrapper(wrapper),
      pResourceStore(store) {
    CHECK(pWrapper && pResourceStore) << "NetworkFaceAlign without its network or resource store";
}

MarkedFaceRois::MarkedFaceRoi NetworkFaceAlign::run_once(const std::shared_ptr<ImageBase>& frame,
                                                         const BoundBox<float>& box) {
    Benchmark timer(kBenchBase + 4);
    OuterTypeFaceAlign outer{frame, box, {}};
    // The lock is held through the return, so the shared inner record and the work buffer serve
    // one call at a time.
    std::lock_guard<std::mutex> lock(runLock_);
    InnerTypeFaceAlign& inner = first_inner();
    NetworkFaceAlign::pre_work(outer, inner);
    NetworkFaceAlign::work(outer, inner);
    NetworkFaceAlign::post_work(outer, inner);
    return outer.markedFaceRoi;
}

std::vector<MarkedFaceRois::MarkedFaceRoi> NetworkFaceAlign::run_once(
    const std::shared_ptr<ImageBase>& frame, const std::vector<BoundBox<float>>& boxes) {
    std::vector<MarkedFaceRois::MarkedFaceRoi> faces;
    faces.reserve(boxes.size());
    // Each box takes the lock on its own, so calls from other threads can run between two boxes.
    for (const BoundBox<float>& box : boxes) faces.push_back(run_once(frame, box));
    return faces;
}

bool NetworkFaceAlign::valid_roi(const std::shared_ptr<ImageBase>& frame, const BoundBox<float>& box) {
    // Runs the full alignment and keeps only the grade.
    return run_once(frame, box).status == MarkedFaceRois::ALIGNED_VALID;
}

std::vector<MarkedFaceRois::MarkedFaceRoi> NetworkFaceAlign::valid_roi(
    const std::shared_ptr<ImageBase>& frame, const std::vector<BoundBox<float>>& boxes) {
    std::vector<MarkedFaceRois::MarkedFaceRoi> valid;
    for (MarkedFaceRois::MarkedFaceRoi& face : run_once(frame, boxes))
        if (face.status == MarkedFaceRois::ALIGNED_VALID) valid.push_back(std::move(face));
    return valid;
}

std::shared_ptr<InnerTypeFaceAlign> NetworkFaceAlign::produce_inner() {
    return runner::produce_image_inner<InnerTypeFaceAlign>(*pResourceStore, inputResources | outputResources,
                                                           kInputImage, kProduceInnerDesc);
}

void NetworkFaceAlign::pre_work(OuterTypeFaceAlign& outer, InnerTypeFaceAlign& inner) {
    Benchmark timer(kBenchBase + 1);
    inner.cropRoi = facecrop::crop_into(outer, *inner.pInputImage, workBuffer());
}

void NetworkFaceAlign::work(OuterTypeFaceAlign&, InnerTypeFaceAlign& inner) {
    Benchmark timer(kBenchBase + 2);
    pWrapper->forward(pick(*inner.pResources, inputResources), pick(*inner.pResources, outputResources));
}

void NetworkFaceAlign::post_work(OuterTypeFaceAlign& outer, InnerTypeFaceAlign& inner) {
    Benchmark timer(kBenchBase + 3);
    MarkedFaceRois::MarkedFaceRoi& face = outer.markedFaceRoi;
    // The status starts at ALIGNED_VALID and can only be lowered below. The face's box becomes the
    // crop box, not the box the caller passed.
    face.status = MarkedFaceRois::ALIGNED_VALID;
    face.box.reset(inner.cropRoi, true, true);
    const auto conf = convert<BlobSSCFloat>((*inner.pResources)[kOutput], kPostWorkDesc)->to_float(false);
    CHECK(conf);
    const std::vector<int> shape = conf->shape();
    CHECK(shape.size() == 4);
    // The last axis holds the five landmark channels, so the data runs cell after cell with five
    // values each. shape[1] and shape[2] are the map's height and width.
    CHECK(shape[3] == 5);
    const int H = shape[1], W = shape[2];
    const float* data = conf->data();
    const float x0 = inner.cropRoi[0], y0 = inner.cropRoi[1], x1 = inner.cropRoi[2], y1 = inner.cropRoi[3];
    const Tunables& t = tunables();
    // Each landmark's first highest cell, all five in one pass over the cells.
    std::array<float, kLandmarks> bests;
    bests.fill(std::numeric_limits<float>::min());
    std::array<int, kLandmarks> bestCells{};
    for (int cell = 0; cell < H * W; ++cell) {
        const float* v = data + size_t(cell) * kLandmarks;
        for (int k = 0; k < kLandmarks; ++k) {
            // Strict >, so on a tie the earlier cell wins.
            if (v[k] > bests[k]) {
                bests[k] = v[k];
                bestCells[k] = cell;
            }
        }
    }
    for (int k = 0; k < kLandmarks; ++k) {
        const float best = bests[k];
        const int bestCell = bestCells[k];
        const int row = bestCell / W, column = bestCell % W;
        // The point is the cell's centre mapped into the crop box. With W = 8 and a crop from x0 =
        // 100 to x1 = 180, column 3 gives 100 + 3.5 / 8 * 80 = 135. landmarks starts empty because
        // run_once builds outer fresh on each call.
        face.landmarks.emplace_back(x0 + (column + 0.5f) / W * (x1 - x0), y0 + (row + 0.5f) / H * (y1 - y0));
        // The point is appended before the check. A face that fails here therefore keeps the
        // landmarks up to and including the failing one, and its align_degree is never computed.
        if (t.minScore > best) {
            face.status = MarkedFaceRois::ALIGNED_INVALID;
            return;
        }
    }
    face.align_degree = face.alignDegree();
    // Either degree below its tunable marks the face invalid; a degree equal to its tunable
    // passes.
    if (t.minHorizontal > face.align_degree.first || t.minVertical > face.align_degree.second)
        face.status = MarkedFaceRois::ALIGNED_INVALID;
}
