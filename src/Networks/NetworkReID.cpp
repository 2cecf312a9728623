/*
 * Computes a re-identification feature for a person box in a frame. run_once takes the run lock
 * and makes the inner record once. pre_work grows the box, shapes a crop window and scales it into
 * the network's input image. work runs the network over the runner's resource blobs, and post_work
 * converts output 2 into a float blob. run_once_alone skips the inner record and binds the
 * caller's image and a shared output memory directly.
 */
#include "Networks/NetworkReID.h"

#include <algorithm>
#include <cmath>

#include "kelo_core/Benchmark.h"
#include "kelo_core/Helper.h"

namespace {

const char* const kProduceInnerDesc = "Networks/NetworkReID:85:produce_inner";
const char* const kPostWorkDesc = "Networks/NetworkReID:195:post_work";
// Timing probes: +1 pre_work, +2 work, +3 post_work, +4 the single-box run_once.
constexpr int64_t kBenchBase = 10055;
constexpr uint64_t kInputImage = 1;
constexpr uint64_t kOutput = 2;
constexpr uint32_t MI_IPU_FORMAT_NV12 = KELO_BLOB_NV12;
const Rgb kFillColour{123, 117, 104};
constexpr float kMinPixels = 24;
constexpr float kMinSide = 0.001f;
constexpr float kMaxArea = 0.95f;

const std::pair<uint64_t, uint64_t>& resourceSets() {
    static const auto sets = query_NetworkResourceUnionNetworkForward(NetworkReID::kNetworkId);
    return sets;
}

const MmzBlob& workBuffer() {
    static const MmzBlob buffer({1, 1080, 1280}, 16);
    return buffer;
}

// The output memory of run_once_alone, of the first output's size.
const MmzMemory& aloneOutput(uint32_t bytes) {
    // Sized by the bytes of the first call only; a later call that asks for more fails the size
    // check in run_once_alone.
    static const auto memory = std::make_shared<MmzMemory>(bytes);
    return *memory;
}

// The runs of run_once_alone share its output memory.
std::mutex& aloneLock() {
    static std::mutex m;
    return m;
}

}  // namespace

NetworkReID::NetworkReID(const NetworkWrapperBase::Ptr& wrapper, const FrameResourceStore::Ptr& store)
    : NetworkRunnerBase(kNetworkId),
      inputResources(resourceSets().first),
      outputResources(resourceSets().second),
      pWrapper(wrapper),
      pResourceStore(store) {
    CHECK(pWrapper && pResourceStore) << "NetworkReID without its network or resource store";
    LOG(WARNING) << "NetworkReID ctor:"
                 << runner::resource_sets_text(inputResources, outputResources, pWrapper->name());
}

std::shared_ptr<BlobGeneral<float>> NetworkReID::run_once(const std::shared_ptr<ImageBase>& frame,
                                                          const BoundBox<float>& box) {
    Benchmark timer(kBenchBase + 4);
    OuterTypeReID outer{frame, box, nullptr};
    std::lock_guard<std::mutex> lock(runLock_);
    InnerTypeReID& inner = first_inner();
    NetworkReID::pre_work(outer, inner);
    NetworkReID::work(outer, inner);
    NetworkReID::post_work(outer, inner);
    return outer.feature;
}

std::vector<std::shared_ptr<BlobGeneral<float>>> NetworkReID::run_once(
    const std::shared_ptr<ImageBase>& frame, const std::vector<BoundBox<float>>& boxes) {
    std::vector<std::shared_ptr<BlobGeneral<float>>> features;
    features.reserve(boxes.size());
    // Each box locks and unlocks on its own, so calls from other threads can run between boxes.
    for (const BoundBox<float>& box : boxes) features.push_back(run_once(frame, box));
    return features;
}

std::shared_ptr<BlobGeneral<float>> NetworkReID::run_once_alone(const std::shared_ptr<ImageBase>& pImage) {
    const auto infos = pWrapper->blob_infos();
    std::vector<KELO_MODEL_BLOB_INFO_S> inputInfo = infos.first;
    std::vector<KELO_MODEL_BLOB_INFO_S> outputInfo = infos.second;
    // Each list must hold a blob; only the first input and the first output are bound.
    CHECK(!inputInfo.empty() && !outputInfo.empty()) << pWrapper->name() << ": no input or output blob";
    CHECK(inputInfo[0].enBlobType == MI_IPU_FORMAT_NV12);
    const int height_req = static_cast<int>(inputInfo[0].u32ShapeVec[1]);
    const int width_req = static_cast<int>(inputInfo[0].u32ShapeVec[2]);
    // The image is bound in place, so its size must match the input blob exactly; shape entries 1
    // and 2 are the height and width.
    CHECK(height_req == pImage->height());
    CHECK(width_req == pImage->width());
    inputInfo[0].u64PhyAddr = pImage->phy_addr();
    inputInfo[0].u32VirAddr = pImage->vir_addr();
    const auto input = std::make_shared<BlobSSCImage>(
        inputInfo[0], kInputImage, singleton_EnumStore()->convert("RESOURCE", kInputImage, pWrapper->name()));
    // Taken after the input blob is built and held through the float conversion, because every
    // call writes the same output memory.
    std::lock_guard<std::mutex> lock(aloneLock());
    const MmzMemory& memory = aloneOutput(outputInfo[0].u32BufSize);
    CHECK(memory.size() >= outputInfo[0].u32BufSize)
        << pWrapper->name() << ": output of " << outputInfo[0].u32BufSize << " bytes over " << memory.size();
    outputInfo[0].u64PhyAddr = memory.phy_addr();
    outputInfo[0].u32VirAddr = memory.vir_addr();
    const auto output = std::make_shared<BlobSSCFloat>(
        outputInfo[0], kOutput, singleton_EnumStore()->convert("RESOURCE", kOutput, pWrapper->name()));
    pWrapper->forward({{kInputImage, input}}, {{kOutput, output}});
    return output->to_float(false);
}

std::shared_ptr<InnerTypeReID> NetworkReID::produce_inner() {
    return runner::produce_image_inner<InnerTypeReID>(*pResourceStore, inputResources | outputResources,
                                                      kInputImage, kProduceInnerDesc);
}

void NetworkReID::pre_work(OuterTypeReID& outer, InnerTypeReID& inner) {
    Benchmark timer(kBenchBase + 1);
    // A zero width or height is fatal here; it would make pw or ph zero, and the ratios below
    // divide by them.
    CHECK(outer.pImage->width() > 0 and outer.pImage->height() > 0);
    const float W = static_cast<float>(outer.pImage->width());
    const float H = static_cast<float>(outer.pImage->height());
    outer.roi.reserve(kMinPixels, kMinPixels, W, H);
    // The floor keeps a collapsed box from giving a zero side to divide by.
    const float bw = std::max(outer.roi.x1 - outer.roi.x0, kMinSide);
    const float bh = std::max(outer.roi.y1 - outer.roi.y0, kMinSide);
    const float pw = W * bw, ph = H * bh;
    const float Wn = static_cast<float>(inner.pInputImage->width());
    const float Hn = static_cast<float>(inner.pInputImage->height());
    const std::vector<float> box = outer.roi.vec(true);
    // The limiting side fits the input; the other covers an even number of
    // input pixels (at least 2).
    const auto even = [](float r) { return std::max(2.0f, 2.0f * std::roundf(r / 2)); };
    // True when the box is wider in aspect than the input (pw/ph > Wn/Hn), so width limits. With
    // Wn 128, Hn 256, pw 200 and ph 301: r = 128*301/200 = 192.64 input rows, even(r) = 192, and
    // the height is scaled by 192/192.64, about 0.997.
    if (Hn * pw > Wn * ph) {
        const float r = Wn * ph / pw;
        inner.cropRoi = helper::magnify_by_scale<float>(box, 1.0f, even(r) / r, true);
    } else {
        const float r = Hn * pw / ph;
        inner.cropRoi = helper::magnify_by_scale<float>(box, even(r) / r, 1.0f, true);
    }
    // The window's area in fractions of the frame. For example, an area of 1.2 gives s =
    // sqrt(0.95/1.2), about 0.89, on both sides, which brings the area down to 0.95.
    const float a = (inner.cropRoi[2] - inner.cropRoi[0]) * (inner.cropRoi[3] - inner.cropRoi[1]);
    if (a > kMaxArea) {
        const float s = std::sqrt(kMaxArea / a);
        inner.cropRoi = helper::magnify_by_scale<float>(inner.cropRoi, s, s, true);
    }
    const BoundBox<float> crop(inner.cropRoi[0], inner.cropRoi[1], inner.cropRoi[2], inner.cropRoi[3]);
    // The window may reach past the frame; crop_resize paints that part in kFillColour and uses
    // the one shared work buffer, which the run lock keeps to one call at a time.
    inner.pInputImage->crop_resize(*outer.pImage, crop, &workBuffer(), kFillColour, 0, 0);
}

void NetworkReID::work(OuterTypeReID&, InnerTypeReID& inner) {
    Benchmark timer(kBenchBase + 2);
    pWrapper->forward(pick(*inner.pResources, inputResources), pick(*inner.pResources, outputResources));
}

void NetworkReID::post_work(OuterTypeReID& outer, InnerTypeReID& inner) {
    Benchmark timer(kBenchBase + 3);
    // Reads the feature from output 2; a blob of another type is fatal, naming kPostWorkDesc.
    outer.feature = convert<BlobSSCFloat>((*inner.pResources)[kOutput], kPostWorkDesc)->to_float(false);
}
