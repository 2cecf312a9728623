#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kelo_core/BlobGeneral.h"
#include "kelo_core/BlobInfo.h"
#include "kelo_core/Image.h"
#include "kelo_core/Resource.h"
#include "kelo_util/FrameEntry.h"

// Resources by resource id (a single-bit unsigned value of the "RESOURCE"
// enumeration); a set of resources is the bitwise union of their ids.
using ResourceMap = std::map<uint64_t, ResourceBase::Ptr>;

// The entries of `resources` whose id is in `set`.
ResourceMap pick(const ResourceMap& resources, uint64_t set);

// A frame resource that holds an image.
class ResourceImage : public ResourceBase {
public:
    using Ptr = std::shared_ptr<ResourceImage>;
    ResourceImage(ImageBase::Ptr image, std::string name)
        : ResourceBase("ResourceImage", std::move(name)), image_(std::move(image)) {}
    const ImageBase::Ptr& image() const { return image_; }
    // The frame reader puts each frame's image into the frame's resource.
    void set_image(ImageBase::Ptr image) { image_ = std::move(image); }

private:
    ImageBase::Ptr image_;
};

// A network blob in addressed memory, described by its blob description
// (whose addresses say where the data is).
class BlobSSC : public ResourceBase {
public:
    using Ptr = std::shared_ptr<BlobSSC>;
    BlobSSC(const KELO_MODEL_BLOB_INFO_S& info, uint64_t id, std::string name)
        : ResourceBase("BlobSSC", std::move(name)), info_(info), id_(id) {}
    const KELO_MODEL_BLOB_INFO_S& info() const { return info_; }
    uint64_t id() const { return id_; }

protected:
    KELO_MODEL_BLOB_INFO_S info_;
    uint64_t id_;
};

// An input blob over image memory: the description's addresses point at an
// image the caller owns (bound in place, no copy).
class BlobSSCImage : public BlobSSC {
public:
    using BlobSSC::BlobSSC;
};

// An output blob of quantised or float elements. The blob owns its memory
// when made by a resource store; `to_float` copies it out: with planar false
// as {N, H, W, C}, with planar true as {N, C, H, W}, dropping the cell padding
// and dequantising ((raw + offset) x scale).
class BlobSSCNumeric : public BlobSSC {
public:
    // Over the memory the description points at.
    BlobSSCNumeric(const KELO_MODEL_BLOB_INFO_S& info, uint64_t id, std::string name);
    // Over its own block of the description's size; the kept description
    // points at it.
    BlobSSCNumeric(const KELO_MODEL_BLOB_INFO_S& info, uint64_t id, std::string name, MmzMemory::Ptr memory);

    BlobGeneral<float>::Ptr to_float(bool planar) const;

private:
    MmzMemory::Ptr memory_;
};

class BlobSSCInt16 : public BlobSSCNumeric {
public:
    using BlobSSCNumeric::BlobSSCNumeric;
};
// A float output blob is also a feature map: one row per cell (N x H x W
// rows of C floats, the cell stride apart), so that two features compare
// element by element whatever their padding.
class BlobSSCFloat : public BlobSSCNumeric, public FeatureMapInterface<float> {
public:
    using BlobSSCNumeric::BlobSSCNumeric;

    // A shared copy of the blob's description.
    std::shared_ptr<KELO_MODEL_BLOB_INFO_S> pBlobInfo() const {
        return std::make_shared<KELO_MODEL_BLOB_INFO_S>(info_);
    }
    // The floats under the blob (capacity: the buffer's size in floats).
    std::shared_ptr<BlobPlane<float>> underneath() const override;
    // The description's shape.
    std::vector<int> shape() const override {
        return std::vector<int>(info_.u32ShapeVec.begin(), info_.u32ShapeVec.end());
    }
    // distance, similarity and copy_from are the feature map's own.
};

// The catalogue of the networks, from the network-detail file (see README):
// per network id its name, model file and blobs.
class NetworkDetail {
public:
    using Ptr = std::shared_ptr<NetworkDetail>;

    struct Net {
        int id = 0;
        std::string name;
        std::string model;
        std::vector<KELO_MODEL_BLOB_INFO_S> inputs, outputs;
    };

    // Null with the reason in `error` for a malformed document.
    static Ptr parse(const std::string& text, std::string& error);
    // Stops the process, naming the file and the reason, when the file is
    // missing or malformed.
    static Ptr load_file(const std::string& path);

    const Net* find(int id) const;
    std::vector<int> ids() const;

    // The description of the input (direction 1) or output (2) blob `name`
    // of any network; when no blob has that name and a network does, that
    // network's first blob of the direction. With `required` a missing blob is fatal; without it
    // the description is empty.
    KELO_MODEL_BLOB_INFO_S blob_get(int direction, bool required, const std::string& name) const;

private:
    std::map<int, Net> nets_;
};

// A network as the accelerator runs it.
class NetworkWrapperBase {
public:
    using Ptr = std::shared_ptr<NetworkWrapperBase>;
    explicit NetworkWrapperBase(const NetworkDetail::Net& net) : net_(net) {}

    const std::string& name() const { return net_.name; }
    int id() const { return net_.id; }
    // The input and output descriptions (without addresses).
    std::pair<std::vector<KELO_MODEL_BLOB_INFO_S>, std::vector<KELO_MODEL_BLOB_INFO_S>> blob_infos() const {
        return {net_.inputs, net_.outputs};
    }

    // One run: every input and output blob of the network must be among the
    // resources given (by resource id), with the network's shape, bound to
    // memory of at least its size (fatal checks naming the blob otherwise).
    // The model function of the network runs under the accelerator's one
    // lock. False, with an ERROR, when no model function is set.
    bool forward(const ResourceMap& inputs, const ResourceMap& outputs) const;

private:
    NetworkDetail::Net net_;
};

// Two roles. A network's store (made from its details) holds the blobs of
// one network, made once: every produce_resources hands out the same objects.
// The frame store (singleton_FrameResourceStore, FrameResources.h) holds the
// resources of the newest kFrameWindow frames: prepare makes fresh objects,
// commit makes them visible to fetch_byunion, discard drops them.
class FrameResourceStore {
public:
    using Ptr = std::shared_ptr<FrameResourceStore>;
    static constexpr size_t kFrameWindow = 16;

    FrameResourceStore() = default;
    explicit FrameResourceStore(const NetworkDetail::Net& net);

    // The resources whose id is in `set`. The two integers are the counts of
    // readers and writers a frame store would track; a network's store keeps
    // one set of blobs and ignores them.
    ResourceMap produce_resources(uint64_t set, int readers, int writers) const;

    // Fresh objects for the resources of `set` of frame `fid` (ids 1, 2, 4,
    // 8, 16, 32, 64, types in FrameResources.h; others get none), replacing earlier uncommitted ones. A
    // new frame id drops the frames beyond the window. The two integers are
    // accepted for the callers' sake (readers and writers); they change nothing.
    FrameResourceMap prepare(int64_t fid, uint64_t set, int readers, int writers);
    // The prepared resources of `set` of frame `fid` are complete.
    void commit(int64_t fid, uint64_t set);
    // Drops the resources of `set` of frame `fid`, committed or not.
    void discard(int64_t fid, uint64_t set);
    // The newest frame in the window whose committed resources hold all of
    // `in` and whose id passes `predicate`, with its resources of `in` and
    // fresh objects for `out` prepared on it; frame id -1 when none does.
    // `wait` is accepted for the callers' sake (they pass 0: do not wait).
    CombFidMapResBaseRW fetch_byunion(uint64_t in, uint64_t out, const FramePredicate& predicate, int wait);

private:
    ResourceMap resources_;

    struct Frame {
        FrameResourceMap committed;
        FrameResourceMap pending;
    };
    std::mutex frameMutex_;
    std::map<int64_t, Frame> frames_;
};

class NetworkStore {
public:
    using Ptr = std::shared_ptr<NetworkStore>;
    explicit NetworkStore(NetworkDetail::Ptr detail);

    // The handle of a network, empty when the id is unknown.
    NetworkWrapperBase::Ptr fetch(int id) const;
    // The network's resource store (made on first call), empty when unknown.
    FrameResourceStore::Ptr resources(int id);
    // The union of the network's input resource ids, and of its outputs.
    std::pair<uint64_t, uint64_t> resource_union(int id) const;

private:
    NetworkDetail::Ptr detail_;
    std::map<int, NetworkWrapperBase::Ptr> nets_;
    std::mutex mutex_;
    std::map<int, FrameResourceStore::Ptr> stores_;
};

// The detail file named by configuration key "NetworkDetail/relativePath"
// under the binary root, loaded on first call; no key gives an empty
// catalogue, a missing or malformed file stops start-up naming it.
NetworkDetail::Ptr singleton_NetworkDetail();
NetworkStore::Ptr singleton_NetworkStore();
// The flag is kept for the callers' sake (they pass true).
FrameResourceStore::Ptr get_FrameResourceStore(int id, bool create = true);
std::pair<uint64_t, uint64_t> query_NetworkResourceUnionNetworkForward(int id);
