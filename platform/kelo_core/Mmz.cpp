#include "kelo_core/Mmz.h"

#include <glog/logging.h>

#include <map>

namespace {

// Blocks are laid out in a synthetic physical space with a page between them,
// so that an address just past one block never resolves to the next.
constexpr uint64_t kPhyBase = 0x2'0000'0000ull;
constexpr uint32_t kVirBase = 0x1000'0000u;
constexpr uint64_t kPage = 4096;

uint64_t pagesFor(size_t size) {
    return (static_cast<uint64_t>(size) + kPage - 1) / kPage * kPage + kPage;
}

struct Registry {
    std::mutex mutex;
    uint64_t nextPhy = kPhyBase;
    uint32_t nextVir = kVirBase;
    std::map<uint64_t, MmzMemory*> byPhy;
    std::map<uint32_t, MmzMemory*> byVir;
};

Registry& mmzRegistry() {
    static Registry* r = new Registry;  // outlives every static block
    return *r;
}

template <typename Map, typename Addr>
uint8_t* resolve(const Map& map, Addr addr, size_t len, const char* space, const char* what) {
    auto it = map.upper_bound(addr);
    CHECK(it != map.begin()) << "unknown " << space << " address 0x" << std::hex << addr << std::dec << " ("
                             << what << ")";
    --it;
    const MmzMemory* block = it->second;
    const uint64_t offset = static_cast<uint64_t>(addr - it->first);
    CHECK(offset < block->size()) << "unknown " << space << " address 0x" << std::hex << addr << std::dec
                                  << " (" << what << ")";
    CHECK(len <= block->size() - offset)
        << what << ": " << len << " bytes at " << space << " address 0x" << std::hex << addr << std::dec
        << " overrun its block of " << block->size() << " bytes (offset " << offset << ")";
    return block->data() + offset;
}

}  // namespace

MmzMemory::MmzMemory(size_t size) : data_(new uint8_t[size]()), size_(size) {
    CHECK(size > 0) << "MmzMemory of 0 bytes";
    Registry& r = mmzRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    phy_ = r.nextPhy;
    vir_ = r.nextVir;
    const uint64_t span = pagesFor(size);
    CHECK(span < (uint64_t{1} << 32) - r.nextVir) << "virtual handle space exhausted by a block of " << size;
    r.nextPhy += span;
    r.nextVir += static_cast<uint32_t>(span);
    r.byPhy[phy_] = this;
    r.byVir[vir_] = this;
}

MmzMemory::~MmzMemory() {
    Registry& r = mmzRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.byPhy.erase(phy_);
    r.byVir.erase(vir_);
}

AnnotationRecord MmzMemory::annotations() const {
    std::lock_guard<std::mutex> lock(annotationMutex_);
    return annotations_;
}

void MmzMemory::set_annotations(AnnotationRecord record) {
    std::lock_guard<std::mutex> lock(annotationMutex_);
    annotations_ = std::move(record);
}

namespace mmz {

uint8_t* resolve_phy(uint64_t addr, size_t len, const char* what) {
    Registry& r = mmzRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return resolve(r.byPhy, addr, len, "physical", what);
}

uint8_t* resolve_vir(uint32_t addr, size_t len, const char* what) {
    Registry& r = mmzRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return resolve(r.byVir, addr, len, "virtual", what);
}

MmzMemory::Ptr block_at_phy(uint64_t addr) {
    Registry& r = mmzRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.byPhy.upper_bound(addr);
    if (it == r.byPhy.begin()) return nullptr;
    --it;
    if (addr - it->first >= it->second->size()) return nullptr;
    // Null for a block made without a shared owner, or one being destroyed.
    return it->second->weak_from_this().lock();
}

size_t live_blocks() {
    Registry& r = mmzRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.byPhy.size();
}

}  // namespace mmz

MmzBlob::MmzBlob(const std::vector<int>& dims, int typeCode) : dims_(dims), typeCode_(typeCode) {
    size_t bytes = typeCode == 16 ? 1 : 4;
    for (const int d : dims) {
        CHECK(d > 0) << "MmzBlob dimension " << d;
        bytes *= static_cast<size_t>(d);
    }
    memory_ = std::make_shared<MmzMemory>(bytes);
}
