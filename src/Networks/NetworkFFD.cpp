/*
 * Runs the face detector on one camera frame. run_once builds a call record holding the region of
 * the input that the frame's orientation fills. Then, under one mutex, pre_work copies the frame's
 * YUV420sp planes into the top-left of the network's own input image, work runs the network
 * forward over the picked resources, and post_work decodes the output blobs with that region. Both
 * regions are fixed in the constructor. The orientation last painted is kept in static flags that
 * every instance shares.
 */
#include "Networks/NetworkFFD.h"

#include "Networks/ParameterDetector.h"
#include "kelo_core/Benchmark.h"

namespace {

const char* const kProduceInnerDesc = "Networks/NetworkFFD:59:produce_inner";
// Timing probes: +1 pre_work, +2 work, +3 post_work, +4 the whole run_once.
constexpr int64_t kBenchBase = 10150;
constexpr uint64_t kInputImage = 1;
const Rgb kFillColour{123, 117, 104};

// The input and output resource sets of this network, queried on first use and then shared by
// every constructor call in this file.
const std::pair<uint64_t, uint64_t>& resourceSets() {
    static const auto sets = query_NetworkResourceUnionNetworkForward(NetworkFFD::kNetworkId);
    return sets;
}

// The frame's height in landscape (its width in portrait) for an input W wide.
int requiredShortSide(uint32_t inputWidth) {
    // Integer arithmetic, so the result rounds down: 1280 gives 11520 / 16 = 720, and 100 gives
    // 900 / 16 = 56.
    return static_cast<int>(inputWidth * 9 / 16);
}

}  // namespace

bool NetworkFFD::initialised_ = false;
bool NetworkFFD::lastLandscape_ = true;

NetworkFFD::NetworkFFD(const NetworkWrapperBase::Ptr& wrapper, const FrameResourceStore::Ptr& store)
    : NetworkRunnerBase(kNetworkId),
      inputResources(resourceSets().first),
      outputResources(resourceSets().second),
      pWrapper(wrapper),
      pResourceStore(store) {
    CHECK(pWrapper && pResourceStore) << "NetworkFFD without its network or resource store";
    LOG(WARNING) << "NetworkFFD ctor:"
                 << runner::resource_sets_text(inputResources, outputResources, pWrapper->name());
    const auto [height, width] = getImageDim();
    // Checked once here, so a bad input shape ends the process at construction rather than on the
    // first portrait frame.
    if (height < width) {
        LOG(FATAL) << "NetworkFFD: network input of " << width << " x " << height
                   << " is lower than wide; a portrait frame is copied " << width << " high";
    }
    // Both regions are fractions of the input. For a 1280 x 1280 input, shortSide is 720, the
    // landscape region is (0, 0, 1, 0.5625) and the portrait one is (0, 0, 0.5625, 1).
    const float shortSide = static_cast<float>(requiredShortSide(width));
    landscapeRoi_ = BoundBox<float>(0, 0, 1, shortSide / height);
    portraitRoi_ = BoundBox<float>(0, 0, shortSide / width, static_cast<float>(width) / height);
}

DetectorResult NetworkFFD::run_once(const std::shared_ptr<ImageBase>& frame, bool landscape) {
    Benchmark timer(kBenchBase + 4);
    // The region is chosen per call from the orientation. The result starts empty and is filled by
    // post_work.
    OuterTypeFFD outer{frame, landscape, landscape ? landscapeRoi_ : portraitRoi_, {}};
    {
        // Only the three steps run under the lock, since they share first_inner(), its input image
        // and the static flags.
        std::lock_guard<std::mutex> lock(runLock_);
        InnerTypeFFD& inner = first_inner();
        NetworkFFD::pre_work(outer, inner);
        NetworkFFD::work(outer, inner);
        NetworkFFD::post_work(outer, inner);
    }
    // The result is moved into a local, so projecting it after the lock is released touches no
    // shared state.
    DetectorResult result = std::move(outer.result);
    runner::project_onto(result, outer.roi);
    return result;
}

std::pair<uint32_t, uint32_t> NetworkFFD::getImageDim() const {
    return runner::blob_dim(*pWrapper, 1);
}

DetectorResult NetworkFFD::parse(const ResourceMap& resources, const BoundBox<float>& roi) const {
    return ffd_handler(resources, roi);
}

std::shared_ptr<InnerTypeFFD> NetworkFFD::produce_inner() {
    return runner::produce_image_inner<InnerTypeFFD>(*pResourceStore, inputResources | outputResources,
                                                     kInputImage, kProduceInnerDesc);
}

void NetworkFFD::pre_work(OuterTypeFFD& outer, InnerTypeFFD& inner) {
    Benchmark timer(kBenchBase + 1);
    // The two orientations cover different parts of the input. After a switch, any pixels of the
    // old copy that the new copy does not overwrite would stay in the input without this repaint.
    // The flags are static, so one instance's state is seen by every other.
    if (!initialised_ || outer.landscape != lastLandscape_) {
        inner.pInputImage->fill(kFillColour);
        initialised_ = true;
        lastLandscape_ = outer.landscape;
        LOG(WARNING) << "reset data {123,117,104} due to init or hor/ver switching.";
    }
    const auto [H, W] = getImageDim();
    const int req_width = static_cast<int>(W);
    const int req_height = requiredShortSide(W);
    const int stride = outer.pImage->stride();
    int copyWidth = 0, copyHeight = 0;
    if (outer.landscape) {
        // A frame that is not exactly the orientation's copied size fails these checks and ends
        // the process; nothing is scaled.
        CHECK(outer.pImage->width() == req_width);
        CHECK(outer.pImage->height() == req_height);
        copyWidth = req_width;
        copyHeight = req_height;
    } else {
        CHECK(outer.pImage->width() == req_height);
        CHECK(outer.pImage->height() == req_width);
        copyWidth = req_height;
        copyHeight = req_width;
    }
    const ImageBase& frame = *outer.pImage;
    const ImageBase& input = *inner.pInputImage;
    Yuv420spRegion src;
    src.lumaPhy = frame.phy_addr();
    // In the frame, the chroma plane starts after stride * height of luma. For example, a stride
    // of 1280 and a height of 720 put it 921600 past the luma start.
    src.chromaPhy = frame.phy_addr() + static_cast<uint64_t>(stride) * frame.height();
    src.lumaStride = src.chromaStride = static_cast<uint16_t>(stride);
    src.width = static_cast<uint16_t>(frame.width());
    src.height = static_cast<uint16_t>(frame.height());
    src.w = static_cast<uint16_t>(copyWidth);
    src.h = static_cast<uint16_t>(copyHeight);
    Yuv420spRegion dst;
    dst.lumaPhy = input.phy_addr();
    // The input's planes are packed with stride W, and its chroma follows W * H of luma. Only the
    // top-left w x h block is written; the rest keeps the fill.
    dst.chromaPhy = input.phy_addr() + static_cast<uint64_t>(W) * H;
    dst.lumaStride = dst.chromaStride = static_cast<uint16_t>(W);
    dst.width = static_cast<uint16_t>(W);
    dst.height = static_cast<uint16_t>(H);
    dst.w = src.w;
    dst.h = src.h;
    misys_2d_yuv420sp_roi_copy(src, dst);
}

void NetworkFFD::work(OuterTypeFFD&, InnerTypeFFD& inner) {
    Benchmark timer(kBenchBase + 2);
    pWrapper->forward(pick(*inner.pResources, inputResources), pick(*inner.pResources, outputResources));
}

void NetworkFFD::post_work(OuterTypeFFD& outer, InnerTypeFFD& inner) {
    Benchmark timer(kBenchBase + 3);
    // outer.roi is the same region that run_once later hands to project_onto.
    outer.result = parse(*inner.pResources, outer.roi);
}
