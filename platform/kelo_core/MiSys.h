#pragma once

#include <cstddef>
#include <cstdint>

#include "kelo_core/Annotation.h"

// The camera SDK's system module, as far as the service maps the camera's
// frame buffers by physical address. The camera memory that exists on a
// development machine is the frame ring that the camera (devsim) shares; its
// physical-address scheme is documented with the ring format
// (kelo_util/FrameRing.h). A mapping is the ring file itself, not a copy.

using MI_S32 = int32_t;
using MI_U32 = uint32_t;
using MI_PHY = uint64_t;
using MI_BOOL = bool;

constexpr MI_S32 MI_SUCCESS = 0;
// A range that is not camera memory, a size of 0, or an unknown mapping.
constexpr MI_S32 MI_ERR_SYS_ILLEGAL_PARAM = static_cast<MI_S32>(0xA0092003u);
// The camera memory cannot be reached now (no ring, or a broken one).
constexpr MI_S32 MI_ERR_SYS_NOT_PERM = static_cast<MI_S32>(0xA0092009u);

// Maps `size` bytes at `phyAddr` and stores the address in `*virtualAddress`.
// Only a range wholly inside the large image of one ring slot is mapped;
// anything else returns non-zero and maps nothing (the address comes from
// another process, so nothing here ends this one). `cached` is accepted for
// the callers' sake.
MI_S32 MI_SYS_Mmap(MI_PHY phyAddr, MI_U32 size, void** virtualAddress, MI_BOOL cached);
// Unmaps what MI_SYS_Mmap mapped at `virtualAddress` with the same `size`;
// non-zero for anything else.
MI_S32 MI_SYS_Munmap(void* virtualAddress, MI_U32 size);

namespace misys {

// The ground truth that the camera drew into the slot of the mapping at
// `virtualAddress`, as the slot held it when it was mapped; empty when no
// mapping starts there.
AnnotationRecord mapped_annotations(const void* virtualAddress);

// Mappings made and not yet unmapped, for leak tests.
size_t live_mappings();

}  // namespace misys
