/*
 * Parses a JSON file that describes networks and their input and output blobs into NetworkDetail,
 * and runs a network by binding each described blob to a resource the caller supplies.
 * NetworkStore creates one NetworkWrapperBase per network id and, on request, builds and caches
 * one FrameResourceStore of memory-backed resources keyed by each blob's resource bit. forward()
 * checks every binding's shape and addresses, looks up a model function by network id and calls it
 * under one process-wide mutex. The blob classes turn device blobs into float tensors or float
 * planes, and process-wide singletons load the detail once from configuration.
 */
#include "kelo_util/NetworkStore.h"

#include <glog/logging.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "kelo_core/Helper.h"
#include "kelo_model/ModelFunctions.h"
#include "kelo_util/JsonDepth.h"
#include "kelo_util/ParamCfg.h"

// A resource is kept only when all of its id's bits lie in `set`, and id 0 is never kept. With set
// 0b0110, id 0b0100 is kept and id 0b1000 is dropped.
ResourceMap pick(const ResourceMap& resources, uint64_t set) {
    ResourceMap out;
    for (const auto& [id, res] : resources) {
        if (id != 0 && (id & set) == id) out.emplace(id, res);
    }
    return out;
}

// ---- blobs ----------------------------------------------------------------

BlobSSCNumeric::BlobSSCNumeric(const KELO_MODEL_BLOB_INFO_S& info, uint64_t id, std::string name)
    : BlobSSC(info, id, std::move(name)) {}

BlobSSCNumeric::BlobSSCNumeric(const KELO_MODEL_BLOB_INFO_S& info, uint64_t id, std::string name,
                               MmzMemory::Ptr memory)
    : BlobSSC(info, id, std::move(name)), memory_(std::move(memory)) {
    // The block must hold the whole described buffer, and the blob's addresses are then pointed at
    // it.
    CHECK(memory_ && memory_->size() >= info.u32BufSize) << "blob " << info.name << " over a short block";
    info_.u64PhyAddr = memory_->phy_addr();
    info_.u32VirAddr = memory_->vir_addr();
}

BlobGeneral<float>::Ptr BlobSSCNumeric::to_float(bool planar) const {
    const auto& s = info_.u32ShapeVec;
    CHECK(s.size() == 4) << "blob " << info_.name << " is not NHWC";
    const uint32_t n = s[0], h = s[1], w = s[2], c = s[3];
    const uint32_t cell = info_.cell_bytes();
    CHECK(cell >= info_.packed_cell_bytes())
        << "blob " << info_.name << ": cell stride of " << cell << " bytes below " << c << " channels";
    // The source is resolved over every cell at its stride, so padding between cells is included.
    const uint8_t* src = mmz::resolve_phy(info_.u64PhyAddr, size_t(n) * h * w * cell, info_.name.c_str());
    const std::vector<int> dims = planar ? std::vector<int>{int(n), int(c), int(h), int(w)}
                                         : std::vector<int>{int(n), int(h), int(w), int(c)};
    auto out = std::make_shared<BlobGeneral<float>>(dims, info_.name);
    float* dst = out->data();
    // Locals: the stores through `dst` might otherwise be taken to change
    // the blob's details, read again for every element.
    const size_t elementBytes = info_.element_size();
    const float scale = info_.fScale;
    const int32_t offset = info_.s32Offset;
    const size_t cells = size_t(n) * h * w;
    // One loop per element type and order, so that no element pays a test.
    const auto convert = [&](auto element, auto planarOrder) {
        using Element = decltype(element);
        // The order is chosen at compile time from std::true_type or std::false_type, which keeps
        // the planar test out of the inner loop.
        constexpr bool kPlanar = decltype(planarOrder)::value;
        const size_t plane = size_t(h) * w;
        for (size_t image = 0; image < n; ++image) {
            for (size_t at = 0; at < plane; ++at) {
                const size_t cellIndex = image * plane + at;
                const uint8_t* p = src + cellIndex * cell;
                for (uint32_t ic = 0; ic < c; ++ic) {
                    Element raw;
                    std::memcpy(&raw, p + ic * elementBytes, sizeof raw);
                    float v;
                    if constexpr (std::is_same_v<Element, int16_t>) {
                        v = dequantise(raw, scale, offset);
                    } else {
                        v = raw;
                    }
                    // Planar output is NCHW and otherwise NHWC. With h=2, w=3 (plane 6) and c=4,
                    // channel 2 of cell 5 in image 0 lands at (0*4+2)*6+5 = 17 when planar, and at
                    // 5*4+2 = 22 when not.
                    dst[kPlanar ? (image * c + ic) * plane + at : cellIndex * c + ic] = v;
                }
            }
        }
    };
    const bool quantised = info_.enBlobType == KELO_BLOB_INT16;
    // Non-quantised NHWC data whose cells are exactly c floats is already in the output layout, so
    // one copy of cells*cell bytes replaces the loops.
    if (!quantised && !planar && cell == size_t(c) * sizeof(float)) {
        std::memcpy(dst, src, cells * cell);
    } else if (quantised) {
        planar ? convert(int16_t{}, std::true_type{}) : convert(int16_t{}, std::false_type{});
    } else {
        planar ? convert(float{}, std::true_type{}) : convert(float{}, std::false_type{});
    }
    return out;
}

std::shared_ptr<BlobPlane<float>> BlobSSCFloat::underneath() const {
    CHECK(info_.enBlobType == KELO_BLOB_FLOAT32) << "blob " << info_.name << " is not of floats";
    auto plane = std::make_shared<BlobPlane<float>>();
    const uint32_t cell = info_.cell_bytes();
    // The plane addresses whole floats: a cell stride that is not one would
    // misread every cell after the first.
    CHECK(cell % sizeof(float) == 0 && cell >= info_.packed_cell_bytes())
        << "blob " << info_.name << ": cell stride of " << cell << " bytes is not whole floats over its "
        << info_.channels() << " channels";
    // The product is widened to size_t so that a large cell count cannot wrap before it is
    // compared.
    CHECK(size_t(info_.cells()) * cell <= info_.u32BufSize)
        << "blob " << info_.name << ": " << info_.cells() << " cells of " << cell << " bytes overrun its "
        << info_.u32BufSize << " bytes";
    plane->data =
        reinterpret_cast<float*>(mmz::resolve_phy(info_.u64PhyAddr, info_.u32BufSize, info_.name.c_str()));
    // The plane presents each cell as a row of `channels` floats, `stride` floats apart. A 32-byte
    // cell with 6 channels gives stride 8 and width 6.
    plane->capacity = static_cast<uint32_t>(info_.u32BufSize / sizeof(float));
    plane->highDimS = static_cast<int>(info_.cells());
    plane->stride = static_cast<int>(cell / sizeof(float));
    plane->width = static_cast<int>(info_.channels());
    plane->highDimHS = 1;
    plane->height = plane->highDimS;
    return plane;
}

// ---- network detail ---------------------------------------------------------

namespace {

// One blob of the detail file:
//   "name"        text, unique within the network
//   "type"        "NV12" | "INT16" | "FLOAT32"
//   "shape"       [N, H, W, C], positive
//   "resource"    the resource id (one bit) it is held under
//   "cellStride"  bytes from one cell to the next, an odd one rounded down to
//                 even; at least the channels' bytes, whole floats for
//                 FLOAT32 (INT16/FLOAT32; default the channels' bytes)
//   "scale"       > 0, "offset" integer (INT16; defaults 1 and 0)
bool parseBlob(const nlohmann::json& j, KELO_MODEL_BLOB_INFO_S& b, std::string& error) {
    // Each `return error = ..., false` stores the message and then returns false through the comma
    // operator.
    if (!j.is_object()) return error = "blob is not an object", false;
    const auto text = [&](const char* key, std::string& out) {
        if (!j.contains(key) || !j[key].is_string())
            return error = std::string("blob without \"") + key + "\"", false;
        out = j[key].get<std::string>();
        return true;
    };
    std::string type;
    if (!text("name", b.name) || !text("type", type)) return false;
    const std::string where = "blob " + b.name + ": ";
    if (type == "NV12") {
        b.enBlobType = KELO_BLOB_NV12;
    } else if (type == "INT16") {
        b.enBlobType = KELO_BLOB_INT16;
    } else if (type == "FLOAT32") {
        b.enBlobType = KELO_BLOB_FLOAT32;
    } else {
        return error = where + "unknown type \"" + type + "\"", false;
    }
    if (!j.contains("shape") || !j["shape"].is_array() || j["shape"].size() != 4)
        return error = where + "\"shape\" is not [N, H, W, C]", false;
    for (const auto& d : j["shape"]) {
        // Each dimension must be 1..65535 so that the later products stay within 64-bit
        // arithmetic.
        if (!d.is_number_unsigned() || d.get<uint64_t>() == 0 || d.get<uint64_t>() > 65535)
            return error = where + "\"shape\" holds a dimension outside 1..65535", false;
        b.u32ShapeVec.push_back(d.get<uint32_t>());
    }
    if (!j.contains("resource") || !j["resource"].is_number_unsigned())
        return error = where + "\"resource\" is not an unsigned number", false;
    b.resource = j["resource"].get<uint64_t>();
    // Clearing the lowest set bit leaves zero only for one bit: 8 & 7 is 0 and passes, while 12 &
    // 11 is 8 and fails.
    if (b.resource == 0 || (b.resource & (b.resource - 1)) != 0)
        return error = where + "\"resource\" is not a single bit", false;
    if (b.enBlobType == KELO_BLOB_NV12) {
        if (b.u32ShapeVec[1] % 2 || b.u32ShapeVec[2] % 2) return error = where + "NV12 of odd size", false;
        b.u32CellStride = 0;
        // NV12 holds a full luma plane plus half as much chroma, so 1 x 4 x 6 needs 36 bytes. Odd
        // sizes are refused before this point.
        b.u32BufSize = b.u32ShapeVec[0] * b.u32ShapeVec[1] * b.u32ShapeVec[2] * 3 / 2;
        return true;
    }
    // Without "cellStride" the cells are packed.
    b.u32CellStride = b.packed_cell_bytes();
    if (j.contains("cellStride")) {
        if (!j["cellStride"].is_number_unsigned() || j["cellStride"].get<uint64_t>() > 65535)
            return error = where + "\"cellStride\" is not a byte count up to 65535", false;
        b.u32CellStride = j["cellStride"].get<uint32_t>();
        if (b.cell_bytes() < b.packed_cell_bytes())
            return error = where + "\"cellStride\" below the bytes of the channels", false;
        // A stride that is not a whole number of elements is refused.
        if (b.cell_bytes() % b.element_size() != 0)
            return error = where + "\"cellStride\" not a whole number of elements", false;
    }
    if (j.contains("scale")) {
        // The test is written as not-greater-than-zero, so zero and negative scales fail.
        if (!j["scale"].is_number() || !(j["scale"].get<double>() > 0))
            return error = where + "\"scale\" is not a positive number", false;
        b.fScale = j["scale"].get<float>();
    }
    if (j.contains("offset")) {
        if (!j["offset"].is_number_integer()) return error = where + "\"offset\" is not an integer", false;
        b.s32Offset = j["offset"].get<int32_t>();
    }
    const uint64_t bytes = uint64_t(b.cells()) * b.cell_bytes();
    // The 1 GiB cap keeps the size within the 32-bit u32BufSize.
    if (bytes > (uint64_t{1} << 30)) return error = where + "larger than 1 GiB", false;
    b.u32BufSize = static_cast<uint32_t>(bytes);
    return true;
}

bool parseBlobs(const nlohmann::json& net, const char* key, std::vector<KELO_MODEL_BLOB_INFO_S>& out,
                std::string& error) {
    // Lists may not be empty, so code that takes a network's first input or output always finds
    // one.
    if (!net.contains(key) || !net[key].is_array() || net[key].empty())
        return error = std::string("\"") + key + "\" is not a non-empty array", false;
    for (const auto& j : net[key]) {
        KELO_MODEL_BLOB_INFO_S b;
        if (!parseBlob(j, b, error)) return false;
        out.push_back(std::move(b));
    }
    return true;
}

}  // namespace

// The detail file: {"networks": {"<id>": {"name": text, "model": text,
// "inputs": [blob...], "outputs": [blob...]}}}.
NetworkDetail::Ptr NetworkDetail::parse(const std::string& text, std::string& error) {
    nlohmann::json doc;
    // jsondepth::parse supplies its own error text.
    if (!jsondepth::parse(text, doc, error)) return nullptr;
    if (!doc.is_object() || !doc.contains("networks") || !doc["networks"].is_object()) {
        error = "no \"networks\" object";
        return nullptr;
    }
    auto detail = std::make_shared<NetworkDetail>();
    for (const auto& [key, j] : doc["networks"].items()) {
        Net net;
        size_t used = 0;
        try {
            // All of the key must be consumed: "12a" stops after 2 characters and fails. An
            // out-of-range value throws, which is caught and reported the same way.
            net.id = std::stoi(key, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        if (used != key.size() || net.id < 0) {
            error = "network id \"" + key + "\" is not a number";
            return nullptr;
        }
        const std::string where = "network " + key + ": ";
        if (!j.is_object() || !j.contains("name") || !j["name"].is_string() || !j.contains("model") ||
            !j["model"].is_string()) {
            error = where + "\"name\" and \"model\" must be texts";
            return nullptr;
        }
        net.name = j["name"].get<std::string>();
        net.model = j["model"].get<std::string>();
        // The failing blob's message gains the network prefix.
        if (!parseBlobs(j, "inputs", net.inputs, error) || !parseBlobs(j, "outputs", net.outputs, error)) {
            error = where + error;
            return nullptr;
        }
        // Keys such as "7" and "07" name the same id, and only one of them is kept.
        detail->nets_[net.id] = std::move(net);
    }
    return detail;
}

NetworkDetail::Ptr NetworkDetail::load_file(const std::string& path) {
    std::string text, error;
    // Each failure here ends the process, so callers get a detail or nothing returns.
    if (!helper::path_exists(path)) LOG(FATAL) << "network detail file " << path << " not found";
    if (!filebuffer::read_regular(path, text, error))
        LOG(FATAL) << "network detail file " << path << " cannot be read: " << error;
    Ptr detail = parse(text, error);
    if (!detail) LOG(FATAL) << "network detail file " << path << " is invalid: " << error;
    return detail;
}

const NetworkDetail::Net* NetworkDetail::find(int id) const {
    const auto it = nets_.find(id);
    // The pointer stays valid as long as this detail lives and is not parsed into again.
    return it == nets_.end() ? nullptr : &it->second;
}

std::vector<int> NetworkDetail::ids() const {
    std::vector<int> out;
    for (const auto& entry : nets_) out.push_back(entry.first);
    return out;
}

KELO_MODEL_BLOB_INFO_S NetworkDetail::blob_get(int direction, bool required, const std::string& name) const {
    // 1 selects inputs and 2 selects outputs, and any other value fails the CHECK.
    CHECK(direction == 1 || direction == 2) << "blob direction " << direction;
    // A blob name is matched in every network before any network name is tried, so a blob that
    // shares a network's name wins.
    for (const auto& entry : nets_) {
        for (const auto& b : direction == 1 ? entry.second.inputs : entry.second.outputs) {
            if (b.name == name) return b;
        }
    }
    // A network's own name stands for its first blob of that direction.
    for (const auto& entry : nets_) {
        if (entry.second.name == name)
            return (direction == 1 ? entry.second.inputs : entry.second.outputs).front();
    }
    // If no name matches and the blob is not required, a default-constructed description is
    // returned.
    CHECK(!required) << "no " << (direction == 1 ? "input" : "output") << " blob " << name;
    return {};
}

// ---- forward ------------------------------------------------------------------

namespace {

// The function-local static gives one mutex for the whole process, created on first use.
std::mutex& acceleratorMutex() {
    static std::mutex m;
    return m;
}

// The description of the network blob `want` as bound by the resource that
// holds it, checked against the network's shape and size.
KELO_MODEL_BLOB_INFO_S bound(const KELO_MODEL_BLOB_INFO_S& want, const ResourceMap& given,
                             const std::string& net) {
    const auto it = given.find(want.resource);
    CHECK(it != given.end() && it->second)
        << net << ": blob " << want.name << " (resource " << want.resource << ") not given";
    KELO_MODEL_BLOB_INFO_S b = want;
    if (const auto* image = dynamic_cast<const ResourceImage*>(it->second.get())) {
        const ImageBase& img = *image->image();
        // An image must match the blob's width and height and have no row padding.
        CHECK(uint32_t(img.width()) == want.u32ShapeVec[2] && uint32_t(img.height()) == want.u32ShapeVec[1] &&
              img.stride() == img.width())
            << net << ": image of " << img.width() << " x " << img.height() << " (stride " << img.stride()
            << ") bound to blob " << want.name << " of " << want.u32ShapeVec[2] << " x "
            << want.u32ShapeVec[1];
        b.u64PhyAddr = img.phy_addr();
        b.u32VirAddr = img.vir_addr();
    } else if (const auto* blob = dynamic_cast<const BlobSSC*>(it->second.get())) {
        const KELO_MODEL_BLOB_INFO_S& have = blob->info();
        // NV12 descriptions always carry a cell stride of 0, so only other types compare it.
        CHECK(have.u32ShapeVec == want.u32ShapeVec && have.enBlobType == want.enBlobType &&
              (want.enBlobType == KELO_BLOB_NV12 || have.u32CellStride == want.u32CellStride))
            << net << ": blob " << want.name << " bound with another shape, type or cell stride";
        b.u64PhyAddr = have.u64PhyAddr;
        b.u32VirAddr = have.u32VirAddr;
    } else {
        LOG(FATAL) << net << ": resource " << want.resource << " for blob " << want.name
                   << " is neither an image nor a blob: " << it->second->print();
    }
    // Both addresses must resolve to the blob's whole size.
    mmz::resolve_phy(b.u64PhyAddr, want.u32BufSize, want.name.c_str());
    mmz::resolve_vir(b.u32VirAddr, want.u32BufSize, want.name.c_str());
    return b;
}

}  // namespace

bool NetworkWrapperBase::forward(const ResourceMap& inputs, const ResourceMap& outputs) const {
    std::vector<KELO_MODEL_BLOB_INFO_S> in, out;
    // Every blob is bound and checked before the model is looked up, so a missing resource ends
    // the process even for a network without a model function.
    for (const auto& b : net_.inputs) in.push_back(bound(b, inputs, net_.name));
    for (const auto& b : net_.outputs) out.push_back(bound(b, outputs, net_.name));
    const ModelFunction model = singleton_ModelRegistry().find(net_.id);
    if (!model) {
        LOG(ERROR) << "network " << net_.id << " (" << net_.name << ") has no model function";
        return false;
    }
    ModelCall call;
    call.networkId = net_.id;
    call.inputs = &in;
    call.outputs = &out;
    // The annotations come from whatever memory block holds the first input, if there is one.
    if (const MmzMemory::Ptr block = mmz::block_at_phy(in.front().u64PhyAddr))
        call.truth = block->annotations();
    // The lock makes one model call run at a time across every network.
    std::lock_guard<std::mutex> lock(acceleratorMutex());
    model(call);
    return true;
}

// ---- stores -------------------------------------------------------------------

FrameResourceStore::FrameResourceStore(const NetworkDetail::Net& net) {
    // One resource is made per blob under its resource bit. When two blobs name the same bit, the
    // later one replaces the earlier.
    for (const auto& b : net.inputs) {
        if (b.enBlobType == KELO_BLOB_NV12) {
            auto image = std::make_shared<ImageBase>(int(b.u32ShapeVec[2]), int(b.u32ShapeVec[1]));
            resources_[b.resource] = std::make_shared<ResourceImage>(image, b.name);
        } else {
            resources_[b.resource] = std::make_shared<BlobSSCInt16>(
                b, b.resource, b.name, std::make_shared<MmzMemory>(b.u32BufSize));
        }
    }
    for (const auto& b : net.outputs) {
        auto memory = std::make_shared<MmzMemory>(b.u32BufSize);
        if (b.enBlobType == KELO_BLOB_FLOAT32) {
            resources_[b.resource] = std::make_shared<BlobSSCFloat>(b, b.resource, b.name, memory);
        } else {
            resources_[b.resource] = std::make_shared<BlobSSCInt16>(b, b.resource, b.name, memory);
        }
    }
}

// The two integer arguments are ignored, so every call returns resources from the same store.
ResourceMap FrameResourceStore::produce_resources(uint64_t set, int, int) const {
    return pick(resources_, set);
}

NetworkStore::NetworkStore(NetworkDetail::Ptr detail) : detail_(std::move(detail)) {
    // A null detail becomes an empty one, so the store simply holds no networks. find() cannot
    // return null here because the ids come from the same detail.
    if (!detail_) detail_ = std::make_shared<NetworkDetail>();
    for (const int id : detail_->ids()) nets_[id] = std::make_shared<NetworkWrapperBase>(*detail_->find(id));
}

NetworkWrapperBase::Ptr NetworkStore::fetch(int id) const {
    const auto it = nets_.find(id);
    return it == nets_.end() ? nullptr : it->second;
}

// An unknown id returns null before the lock is taken. Otherwise the store is built on first
// request and shared afterwards.
FrameResourceStore::Ptr NetworkStore::resources(int id) {
    const NetworkDetail::Net* net = detail_->find(id);
    if (!net) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    auto& store = stores_[id];
    if (!store) store = std::make_shared<FrameResourceStore>(*net);
    return store;
}

std::pair<uint64_t, uint64_t> NetworkStore::resource_union(int id) const {
    // The first set ORs the input bits and the second ORs the output bits, and an unknown id gives
    // {0, 0}.
    std::pair<uint64_t, uint64_t> sets{0, 0};
    if (const NetworkDetail::Net* net = detail_->find(id)) {
        for (const auto& b : net->inputs) sets.first |= b.resource;
        for (const auto& b : net->outputs) sets.second |= b.resource;
    }
    return sets;
}

NetworkDetail::Ptr singleton_NetworkDetail() {
    // The lambda runs once. A missing setting, or more than one value, yields an empty detail,
    // while a named file that fails to load ends the process.
    static const NetworkDetail::Ptr detail = [] {
        const auto value = singleton_ParamCfg()->select_multi_local("NetworkDetail/relativePath", false, {});
        if (value.size() != 1) {
            LOG(WARNING) << "no NetworkDetail/relativePath: no networks";
            return std::make_shared<NetworkDetail>();
        }
        return NetworkDetail::load_file(GlobalPathCfg::get(0) + "/" + value.front());
    }();
    return detail;
}

NetworkStore::Ptr singleton_NetworkStore() {
    static const auto store = std::make_shared<NetworkStore>(singleton_NetworkDetail());
    return store;
}

// The flag is ignored, and every call goes to the shared store's cached resources.
FrameResourceStore::Ptr get_FrameResourceStore(int id, bool) {
    return singleton_NetworkStore()->resources(id);
}

std::pair<uint64_t, uint64_t> query_NetworkResourceUnionNetworkForward(int id) {
    return singleton_NetworkStore()->resource_union(id);
}
