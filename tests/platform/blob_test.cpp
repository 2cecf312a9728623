/*
 * Tests the model blob layer: int16 quantisation with rounding and saturation, cells written
 * through NhwcWriter into MMZ memory and read back as floats in NHWC and planar order, the byte
 * layout that a cell stride sets, and BlobGeneral's similarity, copy and print. A local helper
 * builds the blob description that each blob test starts from.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "kelo_core/BlobInfo.h"
#include "kelo_core/Mmz.h"
#include "kelo_model/ModelFunctions.h"
#include "kelo_util/NetworkStore.h"

namespace {

// The buffer is sized as cells times cell_bytes, so a padded or odd stride changes the allocation.
KELO_MODEL_BLOB_INFO_S blobInfo(uint32_t type, std::vector<uint32_t> shape, uint32_t cellStride, float scale,
                                int32_t offset) {
    KELO_MODEL_BLOB_INFO_S b;
    b.name = "out";
    b.enBlobType = type;
    b.u32ShapeVec = std::move(shape);
    b.u32CellStride = cellStride;
    b.fScale = scale;
    b.s32Offset = offset;
    b.u32BufSize = b.cells() * b.cell_bytes();
    b.resource = 4;
    return b;
}

}  // namespace

TEST(Quantise, SaturatesAndRounds) {
    struct Case {
        float value, scale;
        int32_t offset;
        int16_t raw;
    };
    // Rows read as value / scale - offset, rounded and clamped: 1.0 / 0.5 = 2; with offset 3 that
    // gives 2 - 3 = -1; 0.26 / 0.5 = 0.52 rounds to 1; 32767 - (-5) = 32772 clamps to 32767.
    const Case cases[] = {
        {1.0f, 0.5f, 0, 2},     {1.0f, 0.5f, 3, -1},      {0.26f, 0.5f, 0, 1},
        {1e9f, 1.0f, 0, 32767}, {-1e9f, 1.0f, 0, -32768}, {32767.0f, 1.0f, -5, 32767},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quantise_int16(c.value, c.scale, c.offset), c.raw)
            << c.value << " / " << c.scale << " - " << c.offset;
    }
}

// Writes 2 x 3 cells of 2 channels (value = 10 h + 3 w + c) through the model
// writer and reads them back as floats in both layouts; cell strides in bytes.
TEST(BlobSSC, QuantiseThenToFloat) {
    struct Case {
        const char* name;
        uint32_t type, cellStride;
        float scale;
        int32_t offset;
        float tolerance;
    };
    // Zero tolerance holds because every written value is an integer, which scales 0.25 and 0.5
    // turn into exact int16 values.
    const Case cases[] = {
        {"int16 dense", KELO_BLOB_INT16, 4, 0.25f, 0, 0},
        {"int16 padded cells with offset", KELO_BLOB_INT16, 16, 0.5f, -4, 0},
        {"int16 odd stride rounded down to even", KELO_BLOB_INT16, 7, 0.25f, 0, 0},
        {"int16 stride 0 is the packed channels", KELO_BLOB_INT16, 0, 0.25f, 0, 0},
        {"float padded", KELO_BLOB_FLOAT32, 12, 1.0f, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto info = blobInfo(c.type, {1, 2, 3, 2}, c.cellStride, c.scale, c.offset);
        BlobSSCInt16 blob(info, 4, "out", std::make_shared<MmzMemory>(info.u32BufSize));
        NhwcWriter writer(blob.info());
        // Every cell starts at -1, so a value that the loop failed to write fails the comparison
        // below.
        writer.fill(-1);
        for (uint32_t h = 0; h < 2; ++h)
            for (uint32_t w = 0; w < 3; ++w)
                for (uint32_t ch = 0; ch < 2; ++ch) writer.set(0, h, w, ch, 10.0f * h + 3.0f * w + ch);
        const auto nhwc = blob.to_float(false);
        EXPECT_EQ(nhwc->shape(), (std::vector<int>{1, 2, 3, 2}));
        // 12 floats are the 1 x 2 x 3 x 2 cells whatever the stride, so the float copy leaves out
        // the padding.
        EXPECT_EQ(nhwc->underneath()->capacity, 12u);
        const auto planar = blob.to_float(true);
        EXPECT_EQ(planar->shape(), (std::vector<int>{1, 2, 2, 3}));
        for (int h = 0; h < 2; ++h)
            for (int w = 0; w < 3; ++w)
                for (int ch = 0; ch < 2; ++ch) {
                    const float want = 10.0f * h + 3.0f * w + ch;
                    // For example, h = 0, w = 2, ch = 1 holds 7 at NHWC index (0 x 3 + 2) x 2 + 1
                    // = 5 and at planar index (1 x 2 + 0) x 3 + 2 = 8.
                    EXPECT_NEAR(nhwc->data()[(h * 3 + w) * 2 + ch], want, c.tolerance);
                    EXPECT_NEAR(planar->data()[(ch * 2 + h) * 3 + w], want, c.tolerance);
                }
    }
}

TEST(BlobSSC, SaturatedValuesReadBackAtTheLimit) {
    // Scale 0.01 maps 1000 and -1000 to raw 100000 and -100000, beyond int16, so they clamp to
    // 32767 and -32768 and read back as 327.67 and -327.68.
    const auto info = blobInfo(KELO_BLOB_INT16, {1, 1, 1, 2}, 4, 0.01f, 0);
    BlobSSCInt16 blob(info, 4, "out", std::make_shared<MmzMemory>(info.u32BufSize));
    NhwcWriter writer(blob.info());
    writer.set(0, 0, 0, 0, 1000.0f);
    writer.set(0, 0, 0, 1, -1000.0f);
    const auto f = blob.to_float(false);
    EXPECT_NEAR(f->data()[0], 327.67f, 1e-3);
    EXPECT_NEAR(f->data()[1], -327.68f, 1e-3);
}

// The device describes a cell stride in bytes and its cells start on 16-bit
// boundaries: channel c of cell k lies at byte k x (stride rounded down to
// even) + c x element size. Read back byte by byte, not through the reader
// that shares the writer's arithmetic.
TEST(BlobSSC, CellStrideCountsBytes) {
    struct Case {
        const char* name;
        uint32_t type, cellStride, cellBytes;
    };
    const Case cases[] = {
        {"int16, 3 channels in 8 bytes", KELO_BLOB_INT16, 8, 8},
        {"int16, odd 11 taken as 10", KELO_BLOB_INT16, 11, 10},
        {"int16, odd 7 taken as 6 (the channels exactly)", KELO_BLOB_INT16, 7, 6},
        {"float, 3 channels in 16 bytes", KELO_BLOB_FLOAT32, 16, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto info = blobInfo(c.type, {1, 1, 4, 3}, c.cellStride, 1.0f, 0);
        EXPECT_EQ(info.cell_bytes(), c.cellBytes);
        EXPECT_EQ(info.u32BufSize, 4 * c.cellBytes);
        auto memory = std::make_shared<MmzMemory>(info.u32BufSize);
        BlobSSCInt16 blob(info, 4, "out", memory);
        NhwcWriter writer(blob.info());
        writer.fill(0);
        for (uint32_t w = 0; w < 4; ++w)
            for (uint32_t ch = 0; ch < 3; ++ch) writer.set(0, 0, w, ch, float(10 * w + ch + 1));
        const uint8_t* bytes = mmz::resolve_phy(memory->phy_addr(), info.u32BufSize, "out");
        for (uint32_t w = 0; w < 4; ++w)
            for (uint32_t ch = 0; ch < 3; ++ch) {
                // In the 11-byte case, channel 1 of cell 2 sits at byte 2 x 10 + 1 x 2 = 22.
                const uint8_t* at = bytes + w * c.cellBytes + ch * info.element_size();
                float got;
                if (c.type == KELO_BLOB_INT16) {
                    int16_t raw;
                    std::memcpy(&raw, at, 2);
                    got = raw;
                } else {
                    std::memcpy(&got, at, 4);
                }
                EXPECT_EQ(got, float(10 * w + ch + 1)) << "cell " << w << " channel " << ch;
            }
        const auto back = blob.to_float(false);
        // The last cell (w = 3), channel 2 holds 10 x 3 + 2 + 1 = 33, at NHWC index 3 x 3 + 2 =
        // 11.
        EXPECT_EQ(back->data()[3 * 3 + 2], 33.0f);
    }
}

// With a = (1, 0, 0) and b = (2, 2, 0), the similarity is 2 / (1 x sqrt 8) = 1 / sqrt 2; an
// all-zero map gives 0, and copying between different shapes is a fatal check.
TEST(FeatureMap, SimilarityDistanceAndCopy) {
    BlobGeneral<float> a({1, 3}), b({1, 3}), zero({1, 3});
    a.data()[0] = 1;
    b.data()[0] = 2;
    b.data()[1] = 2;
    EXPECT_NEAR(a.similarity(b), 1 / std::sqrt(2.0), 1e-6);
    EXPECT_EQ(zero.similarity(zero), 0.0);
    EXPECT_EQ(a.distance(a), 0.0f);
    zero.copy_from(b);
    EXPECT_EQ(zero.data()[1], 2.0f);
    BlobGeneral<float> other({1, 4});
    EXPECT_DEATH(a.copy_from(other), "Check failed: sameShape\\(another\\)");
}

TEST(ResourceBase, PrintNamesZoneAndReads) {
    BlobGeneral<float> blob({1, 2}, "RD");
    blob.count_read();
    // print reports the zone, the resource name given to the constructor, and the read count kept
    // by count_read.
    EXPECT_EQ(blob.print(), "Zone: BlobGeneral, resName: RD, readCnt: 1");
}
