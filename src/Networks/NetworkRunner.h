#pragma once

#include <glog/logging.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kelo_core/BoundBox.h"
#include "kelo_core/Image.h"
#include "kelo_core/Resource.h"
#include "kelo_util/DetectorHandler.h"
#include "kelo_util/EnumStore.h"
#include "kelo_util/NetworkStore.h"

// Every network the service runs is wrapped in one runner class per network
// and orientation. A runner sits between the network handle (which knows the
// blobs and runs the network) and the network's resource store (which holds
// the blobs). It runs on its caller's thread and owns none.
//
// One inference (run_once) always goes: build the call's outer record, make
// the runner's one inner record on the first call, then pre_work, work and
// post_work with both records, then take the results out of the outer
// record. Each runner holds a run lock of its own around the steps: the
// inner record, the resource map and its blobs are shared by every call, and
// callers on several threads share one runner.
class NetworkRunnerTrivial {
public:
    explicit NetworkRunnerTrivial(uint64_t type) : networkType(type) {}
    virtual ~NetworkRunnerTrivial() = default;
    NetworkRunnerTrivial(const NetworkRunnerTrivial&) = delete;
    NetworkRunnerTrivial& operator=(const NetworkRunnerTrivial&) = delete;

    // The network's name in the enumeration "NETWORK", or "none".
    virtual std::string print() const;

    // The runner's network id ("NETWORK"); each runner class passes its own.
    const uint64_t networkType;
};

template <typename Outer, typename Inner>
class NetworkRunnerBase : public NetworkRunnerTrivial {
public:
    using NetworkRunnerTrivial::NetworkRunnerTrivial;

    virtual std::shared_ptr<Inner> produce_inner() = 0;
    virtual void pre_work(Outer& outer, Inner& inner) = 0;
    virtual void work(Outer& outer, Inner& inner) = 0;
    virtual void post_work(Outer& outer, Inner& inner) = 0;

    // Empty until the first run_once, then exactly one record for the
    // runner's life.
    std::vector<std::shared_ptr<Inner>> inners;

protected:
    // Step 3 of run_once: the first call makes the inner record.
    Inner& first_inner() {
        while (inners.empty()) inners.push_back(produce_inner());
        return *inners.front();
    }
};

// Helpers shared by the runners.
namespace runner {

// The tail of a runner's construction line: "\ninput = <names>\noutput =
// <names>", the names of the resource sets in the enumeration "RESOURCE"
// (the network's name when a set has none).
std::string resource_sets_text(uint64_t inputResources, uint64_t outputResources, const std::string& netName);

// Entries 1 and 2 (height, width) of the shape of the network's first input
// (selector 1) or output (2) blob in the network catalogue.
std::pair<uint32_t, uint32_t> blob_dim(const NetworkWrapperBase& wrapper, int selector);

// The common produce_inner: the inner record's resource map from the
// network's store for `resources` (its inputs and outputs), and the image of
// the input resource `imageId`, converted with the caller's description.
template <typename Inner>
std::shared_ptr<Inner> produce_image_inner(const FrameResourceStore& store, uint64_t resources,
                                           uint64_t imageId, const std::string& desc) {
    auto inner = std::make_shared<Inner>();
    inner->pResources = std::make_shared<ResourceMap>(store.produce_resources(resources, 1, 2));
    inner->pInputImage = convert<ResourceImage>((*inner->pResources)[imageId], desc)->image();
    return inner;
}

// Direct binding: the network reads the caller's image in place. The image
// must have exactly the network's input size (fatal checks otherwise).
template <typename Outer, typename Inner>
void work_direct_binding(const NetworkWrapperBase& wrapper, const Outer& outer, const Inner& inner,
                         uint64_t outputResources) {
    const auto infos = wrapper.blob_infos();
    CHECK(!infos.first.empty()) << wrapper.name() << ": no input blob to bind the image to";
    KELO_MODEL_BLOB_INFO_S inputImageBlob = infos.first.front();
    // The check texts name the fields as they are; the comparisons mix the
    // blob's unsigned shape with the image's int sizes on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    CHECK(inputImageBlob.u32ShapeVec[1] == outer.pImage->height());
    CHECK(inputImageBlob.u32ShapeVec[2] == outer.pImage->width());
#pragma GCC diagnostic pop
    inputImageBlob.u64PhyAddr = outer.pImage->phy_addr();
    inputImageBlob.u32VirAddr = outer.pImage->vir_addr();
    const auto blob = std::make_shared<BlobSSCImage>(
        inputImageBlob, 1, singleton_EnumStore()->convert("RESOURCE", 1, wrapper.name()));
    wrapper.forward({{1, blob}}, pick(*inner.pResources, outputResources));
}

// Re-expresses every box of `result` in fractions of `roi`.
void project_onto(DetectorResult& result, const BoundBox<float>& roi);

}  // namespace runner
