#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

// Element formats of network blobs.
enum KELO_MODEL_BLOB_TYPE_E : uint32_t {
    KELO_BLOB_NV12 = 1,     // an NV12 image, shape {1, H, W, 3}
    KELO_BLOB_INT16 = 2,    // quantised 16-bit integers
    KELO_BLOB_FLOAT32 = 3,  // 32-bit floats
};

// The description of one input or output blob of a network. The shape is
// NHWC. Cells (one n, h, w position each) start u32CellStride bytes apart,
// the C channels packed at the start of each: the accelerator pads cells to
// its alignment. The accelerator's cells start on 16-bit boundaries, so an
// odd stride is rounded down to even (cell_bytes). An element of an INT16
// blob stands for (raw + s32Offset) x fScale. The addresses are the blob's
// data in the addressed-memory registry.
struct KELO_MODEL_BLOB_INFO_S {
    std::string name;
    uint32_t enBlobType = 0;
    std::vector<uint32_t> u32ShapeVec;
    uint32_t u32CellStride = 0;
    float fScale = 1.0f;
    int32_t s32Offset = 0;
    uint32_t u32BufSize = 0;
    uint32_t u32VirAddr = 0;
    uint64_t u64PhyAddr = 0;
    uint64_t resource = 0;  // the resource id the blob is held under

    uint32_t element_size() const {
        return enBlobType == KELO_BLOB_FLOAT32 ? 4 : enBlobType == KELO_BLOB_INT16 ? 2 : 1;
    }
    uint32_t cells() const {
        return u32ShapeVec.size() == 4 ? u32ShapeVec[0] * u32ShapeVec[1] * u32ShapeVec[2] : 0;
    }
    uint32_t channels() const { return u32ShapeVec.size() == 4 ? u32ShapeVec[3] : 0; }
    // The bytes of a cell's channels without padding.
    uint32_t packed_cell_bytes() const { return channels() * element_size(); }
    // The distance in bytes from one cell's start to the next: the stride
    // rounded down to even, or the packed channels when no stride is given.
    uint32_t cell_bytes() const { return u32CellStride ? (u32CellStride & ~1u) : packed_cell_bytes(); }
    // The byte offset of channel `c` of cell `cell` from the blob's start.
    size_t element_offset(size_t cell, size_t c) const { return cell * cell_bytes() + c * element_size(); }
};

// The raw 16-bit value of `value` in a blob of `scale` and `offset`:
// round(value / scale) - offset, saturated to the int16 range.
inline int16_t quantise_int16(float value, float scale, int32_t offset) {
    const double raw = std::nearbyint(double(value) / double(scale)) - double(offset);
    if (!(raw == raw)) return 0;  // NaN
    return static_cast<int16_t>(std::clamp(raw, double(std::numeric_limits<int16_t>::min()),
                                           double(std::numeric_limits<int16_t>::max())));
}

inline float dequantise(int32_t raw, float scale, int32_t offset) {
    return static_cast<float>((raw + offset) * double(scale));
}
