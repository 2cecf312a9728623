/*
 * Finds boards (UNBox) by class in a whole frame. The frame is bound to the network in place, so
 * pre_work is empty and the frame must have exactly the network's input size. run_once holds the
 * run lock through work and post_work, then logs the elapsed time. post_work gathers eight int16
 * outputs and decodes them. accept then drops boards that fail to reorder or are not regular, and
 * removes overlaps across classes by score.
 */
#include "Networks/NetworkSBD.h"

#include <algorithm>
#include <deque>

#include "kelo_core/Clock.h"

namespace {

// Names these places in fatal messages.
const char* const kProduceInnerDesc = "Networks/NetworkSBD:59:produce_inner";
const char* const kPostWorkDesc = "Networks/NetworkSBD:81:post_work";
constexpr uint64_t kInputImage = 1;

const std::pair<uint64_t, uint64_t>& resourceSets() {
    static const auto sets = query_NetworkResourceUnionNetworkForward(NetworkSBD::kNetworkId);
    return sets;
}

}  // namespace

namespace sbd_runner {

DecoderFeats gather(ResourceMap& resources, const std::string& desc) {
    // The decoder's layers read (2, 4), (8, 16), (32, 64), (128, 256).
    static const uint64_t kOutputs[] = {4, 2, 16, 8, 64, 32, 256, 128};
    DecoderFeats feats;
    for (const uint64_t id : kOutputs) feats[id] = convert<BlobSSCInt16>(resources[id], desc);
    return feats;
}

// decoded is taken by non-const reference because reorder is called on each board before the
// regularity test.
BoardResult accept(BoardResult& decoded) {
    BoardResult accepted;
    for (auto& [cls, boards] : decoded) {
        // Makes an entry for every decoded class, even one whose boards all fail.
        std::vector<UNBox>& kept = accepted[cls];
        for (UNBox& board : boards) {
            if (!board.reorder()) {
                LOG(ERROR) << "reorder failed. unbox: " << board.print();
            } else if (!board.is_regular()) {
                LOG(ERROR) << "unbox is unregular: " << board.print();
            } else {
                kept.push_back(board);
            }
        }
    }
    std::deque<std::pair<int, UNBox>> queue;
    for (const auto& [cls, boards] : accepted) {
        for (const UNBox& board : boards) queue.emplace_back(cls, board);
    }
    // Highest score first across all classes; std::sort is not stable, so boards of equal score
    // have no set order.
    std::sort(queue.begin(), queue.end(),
              [](const auto& a, const auto& b) { return a.second.score > b.second.score; });
    std::vector<std::pair<int, BoundBox<float>>> kept;
    BoardResult result;
    for (const auto& [cls, board] : queue) {
        const BoundBox<float> box = board.extern_bbox();
        // Greedy suppression: a board is dropped when its bounding box overlaps any box already
        // kept, of any class, by more than kBoardOverlap in IoU. Of two boards overlapping that
        // much, only the higher-scored one survives.
        const bool overlaps = std::any_of(kept.begin(), kept.end(), [&](const auto& k) {
            return static_cast<double>(box.compute_iou(k.second)) > kBoardOverlap;
        });
        if (overlaps) continue;
        kept.emplace_back(cls, box);
        // Only classes with a kept board appear in the result.
        result[cls].push_back(board);
    }
    return result;
}

}  // namespace sbd_runner

NetworkSBD::NetworkSBD(const NetworkWrapperBase::Ptr& wrapper, const FrameResourceStore::Ptr& store)
    : NetworkRunnerBase(kNetworkId),
      inputResources(resourceSets().first),
      outputResources(resourceSets().second),
      pWrapper(wrapper),
      pResourceStore(store) {
    CHECK(pWrapper && pResourceStore) << "NetworkSBD without its network or resource store";
    LOG(WARNING) << "NetworkSBD ctor:"
                 << runner::resource_sets_text(inputResources, outputResources, pWrapper->name());
    const auto [height, width] = getImageDim();
    // The decoder is sized from the network's input height and width in the catalogue.
    sbdParam = std::make_shared<SBDParam>(true, static_cast<int>(width), static_cast<int>(height));
}

BoardResult NetworkSBD::run_once(const std::shared_ptr<ImageBase>& image) {
    Clock<> timer;
    OuterTypeSBD outer{image, {}};
    {
        std::lock_guard<std::mutex> lock(runLock_);
        InnerTypeSBD& inner = first_inner();
        NetworkSBD::pre_work(outer, inner);
        NetworkSBD::work(outer, inner);
        NetworkSBD::post_work(outer, inner);
    }
    // The timer starts before the lock is taken, so the time includes any wait for other threads'
    // calls.
    LOG(WARNING) << "SBD elapsed " << timer.elapsed_ms() << " ms.";
    return outer.result;
}

std::pair<uint32_t, uint32_t> NetworkSBD::getImageDim() const {
    return runner::blob_dim(*pWrapper, 1);
}

std::shared_ptr<InnerTypeSBD> NetworkSBD::produce_inner() {
    return runner::produce_image_inner<InnerTypeSBD>(*pResourceStore, inputResources | outputResources,
                                                     kInputImage, kProduceInnerDesc);
}

void NetworkSBD::pre_work(OuterTypeSBD&, InnerTypeSBD&) {}

void NetworkSBD::work(OuterTypeSBD& outer, InnerTypeSBD& inner) {
    runner::work_direct_binding(*pWrapper, outer, inner, outputResources);
}

void NetworkSBD::post_work(OuterTypeSBD& outer, InnerTypeSBD& inner) {
    DecoderFeats feats = sbd_runner::gather(*inner.pResources, kPostWorkDesc);
    BoardResult decoded = sbdParam->process(feats);
    outer.result = sbd_runner::accept(decoded);
}
