/*
 * Keeps one process-wide map from network id to model function and gives writers for output blobs.
 * The map is built on first use from the detector, board and identity models, then read and
 * changed only under one mutex through ModelRegistry, whose objects hold no state of their own and
 * all act on that map. NhwcWriter resolves an output blob's memory once and writes elements in its
 * NHWC layout with cell padding, quantising for INT16 blobs. gridLayersOf pairs each "_cls" output
 * with its "_loc" twin and derives the layer's stride from the input size.
 */
#include "kelo_model/ModelFunctions.h"

#include <glog/logging.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "kelo_core/Mmz.h"
#include "kelo_model/BoardModels.h"
#include "kelo_model/DetectorModels.h"
#include "kelo_model/IdentityModels.h"

namespace {
// Guards the map's contents; the one-time build below relies on the language's thread-safe static
// initialisation instead.
std::mutex g_mutex;
std::map<int, ModelFunction>& functions() {
    // Later additions overwrite earlier ones, so on a shared id identity models win over board
    // models, and board models over detectors. The map is never freed.
    static auto* f = [] {
        auto* built = new std::map<int, ModelFunction>;
        add_detector_models(*built);
        add_board_models(*built);
        add_identity_models(*built);
        return built;
    }();
    return *f;
}
}  // namespace

void ModelRegistry::set(int networkId, ModelFunction fn) {
    std::lock_guard<std::mutex> lock(g_mutex);
    functions()[networkId] = std::move(fn);
}

void ModelRegistry::clear(int networkId) {
    std::lock_guard<std::mutex> lock(g_mutex);
    functions().erase(networkId);
}

ModelFunction ModelRegistry::find(int networkId) const {
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto it = functions().find(networkId);
    // Returns a copy, so the caller can run it outside the lock even if the id is cleared
    // meanwhile.
    return it == functions().end() ? ModelFunction() : it->second;
}

ModelRegistry& singleton_ModelRegistry() {
    // Any ModelRegistry acts on the same map; this one just gives callers a shared object.
    static ModelRegistry registry;
    return registry;
}

NhwcWriter::NhwcWriter(const KELO_MODEL_BLOB_INFO_S& blob) : blob_(blob) {
    CHECK(blob.u32ShapeVec.size() == 4) << "output blob " << blob.name << " is not NHWC";
    CHECK(blob.enBlobType == KELO_BLOB_INT16 || blob.enBlobType == KELO_BLOB_FLOAT32)
        << "output blob " << blob.name << " of type " << blob.enBlobType;
    n_ = blob.u32ShapeVec[0];
    h_ = blob.u32ShapeVec[1];
    w_ = blob.u32ShapeVec[2];
    c_ = blob.u32ShapeVec[3];
    // The cell stride must hold all packed channels and be a whole number of elements, which
    // fill() relies on when it treats the blob as a plain element array.
    CHECK(blob.cell_bytes() >= blob.packed_cell_bytes() && blob.cell_bytes() % blob.element_size() == 0)
        << "output blob " << blob.name << ": cell stride of " << blob.u32CellStride << " bytes does not hold "
        << c_ << " channels";
    // Padding included: cells times cell stride, the range the memory registry must resolve.
    const size_t bytes = size_t(blob.cells()) * blob.cell_bytes();
    data_ = mmz::resolve_phy(blob.u64PhyAddr, bytes, blob.name.c_str());
    cellBytes_ = blob.cell_bytes();
    elementBytes_ = blob.element_size();
    // Read once here, because set() runs for every element.
    int16_ = blob.enBlobType == KELO_BLOB_INT16;
    scale_ = blob.fScale;
    offset_ = blob.s32Offset;
}

void NhwcWriter::outside(uint32_t n, uint32_t h, uint32_t w, uint32_t c) const {
    LOG(FATAL) << blob_.name << ": element (" << n << ", " << h << ", " << w << ", " << c << ") outside";
    // LOG(FATAL) ends the process; the abort keeps the [[noreturn]] promise visible to the
    // compiler.
    std::abort();
}

namespace {

// `count` copies of the `size` bytes at `element` from `data` on: one element,
// then the filled part copied onto the rest, doubling, a few block copies
// rather than one small copy per element.
void fillRepeated(uint8_t* data, size_t count, const void* element, size_t size) {
    const size_t total = count * size;
    if (total == 0) return;
    // A value of one repeated byte (zero, most often) is a plain set, which
    // writes without reading.
    const auto* bytes = static_cast<const uint8_t*>(element);
    // For example, float 0.0 is four zero bytes and takes this path.
    if (std::all_of(bytes, bytes + size, [&](uint8_t b) { return b == bytes[0]; })) {
        std::memset(data, bytes[0], total);
        return;
    }
    std::memcpy(data, element, size);
    // Doubling: a 2-byte element over 10 bytes copies 2, then 2, 4 and finally min(8, 2) = 2. The
    // source is always the filled prefix, so each copy lands on whole elements.
    for (size_t done = size; done < total;) {
        const size_t n = std::min(done, total - done);
        std::memcpy(data + done, data, n);
        done += n;
    }
}

}  // namespace

void NhwcWriter::fill(float value) {
    // Element count including padding; the constructor checked that the cell stride divides
    // evenly.
    const size_t count = size_t(blob_.cells()) * cellBytes_ / elementBytes_;
    if (int16_) {
        // Quantised once, then repeated as raw bytes.
        const int16_t raw = quantise_int16(value, scale_, offset_);
        fillRepeated(data_, count, &raw, sizeof raw);
    } else {
        fillRepeated(data_, count, &value, sizeof value);
    }
}

std::vector<GridLayer> gridLayersOf(const ModelCall& call, uint32_t inW, uint32_t inH, const char* what) {
    const auto endsWith = [](const std::string& s, const std::string& tail) {
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    };
    std::vector<GridLayer> layers;
    for (const auto& cls : *call.outputs) {
        if (!endsWith(cls.name, "_cls")) continue;
        // Drops the four characters of "_cls" and appends "_loc".
        const std::string loc = cls.name.substr(0, cls.name.size() - 4) + "_loc";
        const auto it = std::find_if(call.outputs->begin(), call.outputs->end(),
                                     [&](const KELO_MODEL_BLOB_INFO_S& b) { return b.name == loc; });
        CHECK(it != call.outputs->end())
            << what << " " << call.networkId << ": " << cls.name << " without " << loc;
        GridLayer l;
        l.cls = &cls;
        l.loc = &*it;
        // For a 640 x 360 input with a 20-wide, 12-high map: max(640 / 20, 360 / 12) = max(32,
        // 30), giving stride 32.
        l.stride = std::round(std::max(float(inW) / cls.u32ShapeVec[2], float(inH) / cls.u32ShapeVec[1]));
        layers.push_back(l);
    }
    CHECK(!layers.empty()) << what << " " << call.networkId << ": no \"<layer>_cls\" outputs";
    return layers;
}
