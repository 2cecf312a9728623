/*
 * Keeps a process-wide registry that maps synthetic physical addresses and virtual handles to
 * MmzMemory blocks, so an address passed between components can be turned back into a host
 * pointer. Owned blocks enrol in their constructor, taking the next free range above the bases;
 * over_mapped registers blocks at caller-given addresses below them; the destructor removes
 * whichever entries exist. Lookups and registry changes all run under the registry mutex. MmzBlob
 * sizes an owned block from its dimensions.
 */
#include "kelo_core/Mmz.h"

#include <glog/logging.h>

#include <map>

namespace {

// Blocks are laid out in a synthetic physical space with a page between them,
// so that an address just past one block never resolves to the next.
constexpr uint64_t kPhyBase = 0x2'0000'0000ull;
constexpr uint32_t kVirBase = mmz::kMappedVirLimit;
constexpr uint64_t kPage = 4096;

uint64_t pagesFor(size_t size) {
    // Rounds up to whole pages, then adds one spare page: 5000 bytes gives 2 pages (8192) plus
    // 4096, so 12288; exactly 4096 bytes gives 8192.
    return (static_cast<uint64_t>(size) + kPage - 1) / kPage * kPage + kPage;
}

struct Registry {
    std::mutex mutex;
    uint64_t nextPhy = kPhyBase;
    uint32_t nextVir = kVirBase;
    // Multi-maps: mapped blocks may share addresses (see the constructor).
    std::multimap<uint64_t, MmzMemory*> byPhy;
    std::multimap<uint32_t, MmzMemory*> byVir;
};

Registry& mmzRegistry() {
    // Allocated once and never deleted, so destructors that run at exit still find it.
    static Registry* r = new Registry;  // outlives every static block
    return *r;
}

// The entry at or before `addr` that holds [addr, addr + len): the nearest
// one, or for mapped blocks that overlap, an earlier one. end() when none.
template <typename Map, typename Addr>
typename Map::const_iterator holder(const Map& map, Addr addr, size_t len) {
    // Walks back from the first entry above `addr`, so overlapping mapped blocks further down are
    // still tried when the nearest one is too short.
    for (auto it = map.upper_bound(addr); it != map.begin();) {
        --it;
        const uint64_t offset = static_cast<uint64_t>(addr - it->first);
        // The length test uses a subtraction instead of offset + len, so a huge `len` cannot wrap
        // around; offset < size keeps that subtraction from going below zero.
        if (offset < it->second->size() && len <= it->second->size() - offset) return it;
    }
    return map.end();
}

template <typename Map, typename Addr>
uint8_t* resolve(const Map& map, Addr addr, size_t len, const char* space, const char* what) {
    const auto found = holder(map, addr, len);
    if (found != map.end()) return found->second->data() + static_cast<uint64_t>(addr - found->first);
    // Named after the nearest block, which the range most likely meant.
    auto it = map.upper_bound(addr);
    CHECK(it != map.begin()) << "unknown " << space << " address 0x" << std::hex << addr << std::dec << " ("
                             << what << ")";
    --it;
    const MmzMemory* block = it->second;
    const uint64_t offset = static_cast<uint64_t>(addr - it->first);
    CHECK(offset < block->size()) << "unknown " << space << " address 0x" << std::hex << addr << std::dec
                                  << " (" << what << ")";
    LOG(FATAL) << what << ": " << len << " bytes at " << space << " address 0x" << std::hex << addr
               << std::dec << " overrun its block of " << block->size() << " bytes (offset " << offset << ")";
    // Never reached, since LOG(FATAL) ends the process; it only gives the function a return value.
    return nullptr;
}

// Removes the entry of `block` under `addr`.
template <typename Map, typename Addr>
void forget(Map& map, Addr addr, const MmzMemory* block) {
    // Several mapped blocks may share one address, so only the entry that points to this block is
    // erased, and only the first match.
    const auto range = map.equal_range(addr);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second != block) continue;
        map.erase(it);
        return;
    }
}

}  // namespace

// The trailing () zero-fills the buffer; enrol() runs before any shared owner exists.
MmzMemory::MmzMemory(size_t size) : owned_(new uint8_t[size]()), data_(owned_.get()), size_(size) {
    CHECK(size > 0) << "MmzMemory of 0 bytes";
    enrol();
}

MmzMemory::MmzMemory(Mapped, uint8_t* external, size_t size, uint64_t phy, std::shared_ptr<const void> owner,
                     uint32_t vir)
    : owner_(std::move(owner)), data_(external), size_(size), phy_(phy), vir_(vir) {
    CHECK(external && size > 0) << "MmzMemory over " << size << " bytes at " << static_cast<void*>(external);
    // Both checks keep mapped ranges strictly below the ranges enrol() hands out, so a mapped
    // block can never overlap an owned one; owned_ stays null, which marks the block as mapped.
    CHECK(phy + size <= kPhyBase) << "mapped memory at physical address 0x" << std::hex << phy
                                  << " reaches into the blocks' own addresses";
    CHECK(uint64_t{vir} + size <= kVirBase)
        << "mapped memory at virtual handle 0x" << std::hex << vir << " reaches into the blocks' own handles";
}

MmzMemory::Ptr MmzMemory::over_mapped(uint8_t* external, size_t size, uint64_t phy,
                                      std::shared_ptr<const void> owner, AnnotationRecord truth,
                                      uint32_t vir) {
    auto block = std::make_shared<MmzMemory>(Mapped{}, external, size, phy, std::move(owner), vir);
    block->set_annotations(std::move(truth));
    Registry& r = mmzRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.byPhy.emplace(phy, block.get());
    // A virtual handle of 0 means no handle, so the block is entered only under its physical
    // address.
    if (vir) r.byVir.emplace(vir, block.get());
    return block;
}

void MmzMemory::enrol() {
    Registry& r = mmzRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    phy_ = r.nextPhy;
    vir_ = r.nextVir;
    const uint64_t span = pagesFor(size_);
    // Written as a subtraction so the test cannot overflow 32 bits; both counters advance by the
    // same span, so a block's phy and vir offsets from their bases stay equal.
    CHECK(span < (uint64_t{1} << 32) - r.nextVir) << "virtual handle space exhausted by a block of " << size_;
    r.nextPhy += span;
    r.nextVir += static_cast<uint32_t>(span);
    r.byPhy.emplace(phy_, this);
    r.byVir.emplace(vir_, this);
}

MmzMemory::~MmzMemory() {
    Registry& r = mmzRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    forget(r.byPhy, phy_, this);
    // Owned blocks always have a handle of at least kVirBase; only mapped blocks can have 0 and no
    // virtual entry.
    if (vir_) forget(r.byVir, vir_, this);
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

// A length of 1 matches any block that contains `addr` at all.
MmzMemory::Ptr block_at_phy(uint64_t addr) {
    Registry& r = mmzRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = holder(r.byPhy, addr, 1);
    if (it == r.byPhy.end()) return nullptr;
    // Null for a block made without a shared owner, or one being destroyed.
    return it->second->weak_from_this().lock();
}

size_t live_blocks() {
    Registry& r = mmzRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Every live block has exactly one physical entry, owned or mapped, so this counts blocks.
    return r.byPhy.size();
}

}  // namespace mmz

MmzBlob::MmzBlob(const std::vector<int>& dims, int typeCode) : dims_(dims), typeCode_(typeCode) {
    // One byte per element for type code 16, four otherwise: dims {2, 3, 4} give 24 bytes with
    // code 16 and 96 with any other; empty dims give a single element.
    size_t bytes = typeCode == 16 ? 1 : 4;
    for (const int d : dims) {
        CHECK(d > 0) << "MmzBlob dimension " << d;
        bytes *= static_cast<size_t>(d);
    }
    memory_ = std::make_shared<MmzMemory>(bytes);
}
