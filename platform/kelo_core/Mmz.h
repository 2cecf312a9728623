#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kelo_core/Annotation.h"

// A contiguous block of "device" memory, as the chip hands out for frames and
// network tensors. Each block gets a synthetic 64-bit physical address and a
// 32-bit virtual handle; both are only keys of the process-wide registry and
// are never cast to pointers. Consumers that receive an address (network
// forward, 2-D copies, frame mapping) resolve it with mmz::resolve_phy or
// mmz::resolve_vir, which stop the process loudly on an unknown address or a
// range that overruns its block.
//
// Each block also carries the annotation record of the image held in it (the
// ground truth the simulator rendered); see Annotation.h.
class MmzMemory : public std::enable_shared_from_this<MmzMemory> {
public:
    using Ptr = std::shared_ptr<MmzMemory>;

    // Zero-filled. A size of 0 is a fatal check: an empty block has no address.
    explicit MmzMemory(size_t size);
    // Over `size` bytes at `external`, memory mapped from elsewhere (a camera
    // frame) that `owner` keeps alive, known by the physical address it was
    // mapped from: consumers resolve `phy` like any block's address, and
    // nothing is copied or freed here. Its virtual handle is `vir`, which
    // the mapper places below mmz::kMappedVirLimit (where the process's own
    // blocks never lie), or 0 for none. Several such blocks may cover the
    // same addresses (one frame mapped twice); an address resolves to one
    // that holds the whole range asked for. The block is registered only
    // once it is shared and carries `truth` (its annotations), since a
    // lookup on another thread may find it by its address at once.
    static Ptr over_mapped(uint8_t* external, size_t size, uint64_t phy, std::shared_ptr<const void> owner,
                           AnnotationRecord truth, uint32_t vir = 0);

private:
    struct Mapped {};

public:
    // For over_mapped() only.
    MmzMemory(Mapped, uint8_t* external, size_t size, uint64_t phy, std::shared_ptr<const void> owner,
              uint32_t vir);
    ~MmzMemory();
    MmzMemory(const MmzMemory&) = delete;
    MmzMemory& operator=(const MmzMemory&) = delete;

    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    uint64_t phy_addr() const { return phy_; }
    uint32_t vir_addr() const { return vir_; }
    // Over memory mapped from elsewhere (over_mapped): not this process's to write.
    bool mapped() const { return !owned_; }

    // The annotations of the image in this block; a copy, taken under the
    // block's lock, so that a writer on another thread cannot tear it.
    AnnotationRecord annotations() const;
    void set_annotations(AnnotationRecord record);

private:
    void enrol();

    std::unique_ptr<uint8_t[]> owned_;
    std::shared_ptr<const void> owner_;
    uint8_t* data_;
    size_t size_;
    uint64_t phy_;
    uint32_t vir_;
    mutable std::mutex annotationMutex_;
    AnnotationRecord annotations_;
};

namespace mmz {

// Virtual handles below this are left to memory mapped from elsewhere; the
// process's own blocks get theirs from here up.
constexpr uint32_t kMappedVirLimit = 0x3000'0000u;

// The host pointer of `len` bytes at `addr`, which may lie inside a block.
// Unknown addresses, and ranges that leave their block, are fatal checks
// naming the address, the length and `what` (the caller's name for it).
uint8_t* resolve_phy(uint64_t addr, size_t len, const char* what);
uint8_t* resolve_vir(uint32_t addr, size_t len, const char* what);

// The block that holds `addr`, or null (no check): for callers that read or
// write the annotations of the block behind an address.
MmzMemory::Ptr block_at_phy(uint64_t addr);

// Number of live blocks, for leak tests.
size_t live_blocks();

}  // namespace mmz

// A work buffer of the image engines: a block with dimensions and an element
// type code (16 for bytes, as the scaler's callers pass). The stand-in's
// scaler works without one, so callers may also pass none.
class MmzBlob {
public:
    using Ptr = std::shared_ptr<MmzBlob>;

    MmzBlob(const std::vector<int>& dims, int typeCode);

    const std::vector<int>& dims() const { return dims_; }
    int type_code() const { return typeCode_; }
    const MmzMemory::Ptr& memory() const { return memory_; }

private:
    std::vector<int> dims_;
    int typeCode_;
    MmzMemory::Ptr memory_;
};
