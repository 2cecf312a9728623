/*
 * Tests the board (SBD) and laser spot (LSD) decoders on hand-built int16 output blobs. RawBlob
 * lays out blob memory as the device does and writes single raw values, and layerFile writes a
 * one-layer parameter file; each test builds a layer decoder from them and runs proposals, or runs
 * nms_vote on prepared boxes. Together the cases pin down how a confidence threshold maps into the
 * raw domain, how byte cell strides are read, and how offsets or distances are added to each
 * cell's anchor and normalised by the input size. They also cover how voting merges or drops
 * overlapping boxes, what the bundled decoder files hold, and which malformed inputs abort.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "DetectorEnv.h"
#include "Networks/LSDFunc.h"
#include "Networks/SBDFunc.h"
#include "kelo_core/Helper.h"
#include "support/TempDir.h"

namespace {

// An int16 output blob over its own memory, every raw value 0, laid out as
// the device lays it: cells `cellStride` bytes apart (an odd stride rounded
// down to even; 0: the channels packed), channels 2 bytes apart.
struct RawBlob {
    std::shared_ptr<BlobSSCInt16> blob;
    size_t cellBytes = 0;

    RawBlob(std::vector<uint32_t> shape, float scale, int32_t offset, uint32_t cellStride = 0) {
        KELO_MODEL_BLOB_INFO_S info;
        info.name = "test_blob";
        info.enBlobType = KELO_BLOB_INT16;
        // With no stride given the channels are packed, two bytes each: shape {1, 3, 4, 8} gives
        // 16 bytes per cell.
        info.u32CellStride = cellStride ? cellStride : shape.back() * 2;
        // Halving and then doubling rounds an odd stride down: 17 becomes 16 and 3 becomes 2.
        cellBytes = info.u32CellStride / 2 * 2;
        info.u32ShapeVec = std::move(shape);
        info.fScale = scale;
        info.s32Offset = offset;
        info.u32BufSize = static_cast<uint32_t>(info.cells() * cellBytes);
        // A block is never empty, even for a shape the decoder must refuse.
        const size_t bytes = std::max<size_t>(info.u32BufSize, 2);
        blob = std::make_shared<BlobSSCInt16>(info, 0, info.name, std::make_shared<MmzMemory>(bytes));
    }
    void set(uint32_t row, uint32_t col, uint32_t channel, int16_t raw) {
        const KELO_MODEL_BLOB_INFO_S& info = blob->info();
        // This is NHWC addressing with shape[2] as the row width: channel 0 of cell (1, 2) in a
        // 4-wide grid at 16 bytes per cell sits at (1 × 4 + 2) × 16 = 96.
        const size_t at = (size_t(row) * info.u32ShapeVec[2] + col) * cellBytes + size_t(channel) * 2;
        std::memcpy(mmz::resolve_phy(info.u64PhyAddr, info.u32BufSize, "test") + at, &raw, 2);
    }
};

// One layer "layer1" of a parameter file.
std::shared_ptr<const ParamCfg> layerFile(int fmapHeight, int fmapWidth, int stride, int classes, bool shared,
                                          const std::string& thresholds) {
    // One directory serves the whole run, and a counter in each file name means every call writes
    // a fresh file and never overwrites an earlier one.
    static TempDir dir;
    static int files = 0;
    const std::string text =
        "{\"layer1\": {\"fmapHeight\": " + std::to_string(fmapHeight) +
        ", \"fmapWidth\": " + std::to_string(fmapWidth) + ", \"stride\": " + std::to_string(stride) +
        ", \"numClasses\": " + std::to_string(classes) + ", \"boxShared\": " + (shared ? "true" : "false") +
        ", \"confThreshold\": " + thresholds + "}}";
    auto db = std::make_shared<DatabaseJsonMem>();
    // EXPECT is used rather than ASSERT because this helper returns a value; after a failed load
    // the database is still returned.
    EXPECT_TRUE(db->load(dir.write("layer" + std::to_string(files++) + ".json", text), false, 0));
    return db;
}

// Corners are in the order (x0, y0), (x1, y0), (x1, y1), (x0, y1).
UNBox quad(const BoundBox<float>& r, float score) {
    UNBox u;
    u.p0 = {r.x0, r.y0};
    u.p1 = {r.x1, r.y0};
    u.p2 = {r.x1, r.y1};
    u.p3 = {r.x0, r.y1};
    u.score = score;
    return u;
}

void expectBox(const BoundBox<float>& got, const BoundBox<float>& want) {
    EXPECT_NEAR(got.x0, want.x0, 1e-6);
    EXPECT_NEAR(got.y0, want.y0, 1e-6);
    EXPECT_NEAR(got.x1, want.x1, 1e-6);
    EXPECT_NEAR(got.y1, want.y1, 1e-6);
}

class BoardDecoding : public ::testing::Test {
protected:
    static void SetUpTestSuite() { use_deploy_config(); }
};

}  // namespace

// A cell passes only when its raw value exceeds the raw threshold, and its score is (raw + offset)
// × scale. At scale 0.01 and offset 10, threshold 0.5 becomes raw 40, so raw 41 passes with score
// (41 + 10) × 0.01 = 0.51 while raw 40 does not. A threshold of 0.505 also gives raw 50, so raw 50
// still fails.
TEST_F(BoardDecoding, ClassThresholdInTheRawDomain) {
    struct Case {
        const char* name;
        float scale;
        int32_t offset;
        const char* threshold;
        int16_t raw;
        bool found;
        float score;
    };
    const Case cases[] = {
        {"raw 50 at threshold 0.5", 0.01f, 0, "0.5", 50, false, 0},
        {"raw 51 at threshold 0.5", 0.01f, 0, "0.5", 51, true, 0.51f},
        {"0.505 truncates to the same raw 50", 0.01f, 0, "0.505", 50, false, 0},
        {"0.505, raw 51", 0.01f, 0, "0.505", 51, true, 0.51f},
        {"offset 10: raw 40 stands for 0.5", 0.01f, 10, "0.5", 40, false, 0},
        {"offset 10: raw 41 stands for 0.51", 0.01f, 10, "0.5", 41, true, 0.51f},
        // 400 / 0.01 = 40000 saturates to 32767; a wrapped threshold would pass every cell.
        {"threshold beyond the blob's range", 0.01f, 0, "400", 32767, false, 0},
        {"threshold beyond the range, offset -5", 0.01f, -5, "400", 32767, false, 0},
        {"negative threshold beyond the range", 0.01f, 0, "-400", -32767, true, -327.67f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The layer is a 3 × 4 grid with stride 16, one class and shared offsets, over an input of
        // 288 rows by 512 columns.
        const SBDLayerParam layer(layerFile(3, 4, 16, 1, true, std::string("[") + c.threshold + "]"),
                                  "layer1", 288, 512);
        // A 16-byte stride for a one-channel blob means the class blob is read padded here too.
        RawBlob cls({1, 3, 4, 1}, c.scale, c.offset, 16);
        // Every other cell holds the lowest raw value, which never passes.
        for (uint32_t r = 0; r < 3; ++r)
            for (uint32_t col = 0; col < 4; ++col) cls.set(r, col, 0, -32768);
        // Only cell (1, 2) varies between cases, so at most one proposal can appear.
        cls.set(1, 2, 0, c.raw);
        RawBlob loc({1, 3, 4, 8}, 1.0f, 0);
        SBDLayerParam::ResultMap out;
        layer.proposals(cls.blob, loc.blob, out);
        // The map holds an entry for class 0 even when nothing passed.
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(out[0].size(), c.found ? 1u : 0u);
        if (c.found) {
            EXPECT_FLOAT_EQ(out[0][0].score, c.score);
        }
    }
    EXPECT_EQ(raw_threshold(0.5f, 0.01f, 0), 50);
    EXPECT_EQ(raw_threshold(0.5f, 0.01f, 10), 40);
    // Thresholds beyond the int16 range clamp to 32767 and -32768 instead of wrapping.
    EXPECT_EQ(raw_threshold(1e9f, 0.01f, 0), 32767);
    EXPECT_EQ(raw_threshold(-1e9f, 0.01f, 0), -32768);
}

// The cell stride is the device's: bytes, an odd one rounded down to even.
// A detection at cell (1, 2) with offsets 1..8 must come back from every
// layout; the elements reading of a byte stride would find nothing there.
TEST_F(BoardDecoding, CellStrideCountsBytes) {
    struct Case {
        const char* name;
        uint32_t clsStride, locStride;
    };
    const Case cases[] = {
        {"packed: 2 and 16 bytes", 2, 16},
        {"padded: 16 and 32 bytes", 16, 32},
        {"odd: 3 read as 2, 17 as 16", 3, 17},
        {"odd padded: 9 read as 8, 33 as 32", 9, 33},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SBDLayerParam layer(layerFile(3, 4, 16, 1, true, "[0.5]"), "layer1", 288, 512);
        RawBlob cls({1, 3, 4, 1}, 0.01f, 0, c.clsStride);
        RawBlob loc({1, 3, 4, 8}, 1.0f, 0, c.locStride);
        // Raw 90 at scale 0.01 gives score 0.9, above the 0.5 threshold.
        cls.set(1, 2, 0, 90);
        for (uint32_t j = 0; j < 8; ++j) loc.set(1, 2, j, int16_t(j + 1));
        SBDLayerParam::ResultMap out;
        layer.proposals(cls.blob, loc.blob, out);
        ASSERT_EQ(out[0].size(), 1u);
        // Anchor (2 x 16 + 8, 1 x 16 + 8) = (40, 24).
        const UNBox& b = out[0][0];
        EXPECT_FLOAT_EQ(b.score, 0.9f);
        // p0 reads channels 0 and 1, giving (40 + 1, 24 + 2) = (41, 26), and p3 reads channels 6
        // and 7, giving (40 + 7, 24 + 8) = (47, 32). x is divided by 512 and y by 288.
        EXPECT_FLOAT_EQ(b.p0.x, 41.0f / 512);
        EXPECT_FLOAT_EQ(b.p0.y, 26.0f / 288);
        EXPECT_FLOAT_EQ(b.p3.x, 47.0f / 512);
        EXPECT_FLOAT_EQ(b.p3.y, 32.0f / 288);
    }
}

TEST_F(BoardDecoding, CornersAreOffsetsFromTheCellsAnchor) {
    const SBDLayerParam layer(layerFile(3, 4, 16, 1, true, "[0.5]"), "layer1", 288, 512);
    // There is one anchor point (x, y) per cell of the 3 × 4 grid.
    EXPECT_EQ(layer.location_ref->dims(), (std::vector<int>{3, 4, 2}));
    RawBlob cls({1, 3, 4, 1}, 0.01f, 0);
    RawBlob loc({1, 3, 4, 8}, 0.5f, 0);
    cls.set(2, 3, 0, 90);
    SBDLayerParam::ResultMap out;
    layer.proposals(cls.blob, loc.blob, out);
    ASSERT_EQ(out[0].size(), 1u);
    // Anchor (3 x 16 + 8, 2 x 16 + 8) = (56, 40); offsets 0.
    const UNBox& b = out[0][0];
    for (const Point<float>& p : {b.p0, b.p1, b.p2, b.p3}) {
        EXPECT_FLOAT_EQ(p.x, 56.0f / 512);
        EXPECT_FLOAT_EQ(p.y, 40.0f / 288);
    }
    EXPECT_FLOAT_EQ(b.score, 0.9f);
    // Offsets in input pixels as they are: raw 2 x scale 0.5 = 1 pixel per raw pair.
    for (uint32_t j = 0; j < 8; ++j) loc.set(2, 3, j, int16_t(2 * (j + 1)));
    out.clear();
    layer.proposals(cls.blob, loc.blob, out);
    ASSERT_EQ(out[0].size(), 1u);
    // Channel j holds raw 2(j + 1), so at scale 0.5 p0 moves by (1, 2) to (57, 42) and p3 moves by
    // (7, 8) to (63, 48).
    EXPECT_FLOAT_EQ(out[0][0].p0.x, 57.0f / 512);
    EXPECT_FLOAT_EQ(out[0][0].p0.y, 42.0f / 288);
    EXPECT_FLOAT_EQ(out[0][0].p3.x, 63.0f / 512);
    EXPECT_FLOAT_EQ(out[0][0].p3.y, 48.0f / 288);
}

TEST_F(BoardDecoding, EveryClassIsPresentAndReadsItsOwnOrTheSharedOffsets) {
    struct Case {
        const char* name;
        bool shared;
        uint32_t locChannels;
        uint32_t class1First;  // first offset channel class 1 reads
    };
    // With per-class offsets the loc blob holds 8 channels per class and class 1 reads channels 8
    // to 15; with shared offsets every class reads channels 0 to 7.
    for (const Case& c : {Case{"per class", false, 16, 8}, Case{"shared", true, 8, 0}}) {
        SCOPED_TRACE(c.name);
        // A 2 × 2 grid at stride 8 over a 16 × 16 input puts the anchor of cell (0, 0) at (4, 4).
        const SBDLayerParam layer(layerFile(2, 2, 8, 2, c.shared, "[0.5, 0.5]"), "layer1", 16, 16);
        RawBlob cls({1, 2, 2, 2}, 0.01f, 0);
        RawBlob loc({1, 2, 2, c.locChannels}, 1.0f, 0);
        SBDLayerParam::ResultMap out;
        layer.proposals(cls.blob, loc.blob, out);
        // Both classes get an entry even when every raw value is 0.
        ASSERT_EQ(out.size(), 2u);
        EXPECT_TRUE(out[0].empty());
        EXPECT_TRUE(out[1].empty());

        cls.set(0, 0, 1, 80);
        // Channel j holds j, so the corners show which channel set class 1 used; for example, p3.y
        // reads channel class1First + 7.
        for (uint32_t j = 0; j < c.locChannels; ++j) loc.set(0, 0, j, int16_t(j));
        out.clear();
        layer.proposals(cls.blob, loc.blob, out);
        EXPECT_TRUE(out[0].empty());
        ASSERT_EQ(out[1].size(), 1u);
        // Anchor (4, 4): p0.x = 4 + channel class1First.
        EXPECT_FLOAT_EQ(out[1][0].p0.x, (4.0f + c.class1First) / 16);
        EXPECT_FLOAT_EQ(out[1][0].p3.y, (4.0f + c.class1First + 7) / 16);
    }
    // The laser spot: four distances per class set.
    const LSDLayerParam spot(layerFile(2, 2, 8, 2, false, "[0.5, 0.5]"), "layer1", 16, 16);
    // Four distances for each of two unshared classes give 8 channels.
    EXPECT_EQ(spot.loc_shape_required, (std::vector<int>{1, 2, 2, 8}));
    RawBlob cls({1, 2, 2, 2}, 0.01f, 0);
    RawBlob loc({1, 2, 2, 8}, 1.0f, 0);
    cls.set(1, 1, 1, 80);
    // Class 1 reads channels 4 to 7 as left, top, right and bottom distances 2, 0, 3 and 0 from
    // anchor (12, 12) of cell (1, 1). That gives box (10, 12, 15, 12) in a 16-pixel input.
    for (uint32_t j = 0; j < 8; ++j) loc.set(1, 1, j, int16_t(j == 4 ? 2 : j == 6 ? 3 : 0));
    LSDLayerParam::ResultMap out;
    spot.proposals(cls.blob, loc.blob, out);
    ASSERT_EQ(out[1].size(), 1u);
    expectBox(out[1][0].box, {10.0f / 16, 12.0f / 16, 15.0f / 16, 12.0f / 16});
}

TEST_F(BoardDecoding, LaserSpotBoxesAreDistancesFromTheAnchorClipped) {
    struct Case {
        const char* name;
        uint32_t row, col;
        int16_t d[4];
        BoundBox<float> want;
    };
    // Anchor (20, 12) less 4 and 2, plus 6 and 8, gives (16, 10, 26, 20) pixels. Cell (0, 0)
    // anchors at (4, 4), so distances 10 and 9 leave the frame and clip to 0. Cell (35, 63)
    // anchors at (508, 284), so its right and bottom edges at 538 and 314 clip to 1.
    const Case cases[] = {
        {"anchor (20, 12), distances 4, 2, 6, 8",
         1,
         2,
         {4, 2, 6, 8},
         {16.0f / 512, 10.0f / 288, 26.0f / 512, 20.0f / 288}},
        {"beyond the left and top edges", 0, 0, {10, 9, 2, 2}, {0, 0, 6.0f / 512, 6.0f / 288}},
        {"beyond the right and bottom edges", 35, 63, {2, 2, 30, 30}, {506.0f / 512, 282.0f / 288, 1, 1}},
    };
    // A 36 × 64 grid at stride 8 over 288 × 512 anchors cell (row, col) at (8 col + 4, 8 row + 4).
    const LSDLayerParam layer(layerFile(36, 64, 8, 1, true, "[0.5]"), "layer1", 288, 512);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawBlob cls({1, 36, 64, 1}, 0.01f, 0);
        RawBlob loc({1, 36, 64, 4}, 1.0f, 0);
        cls.set(c.row, c.col, 0, 70);
        for (uint32_t j = 0; j < 4; ++j) loc.set(c.row, c.col, j, c.d[j]);
        LSDLayerParam::ResultMap out;
        layer.proposals(cls.blob, loc.blob, out);
        ASSERT_EQ(out[0].size(), 1u);
        expectBox(out[0][0].box, c.want);
        // The score is raw 70 × scale 0.01.
        EXPECT_FLOAT_EQ(out[0][0].score, 0.7f);
    }
}

TEST_F(BoardDecoding, VotingMergesByScoreAndDropsBetweenTheLimits) {
    const SBDParam sbd(true, 512, 288);
    const float nms = 0.3f, vote = 0.6f;
    // Heights 0.1..0.5 throughout; widths chosen for their overlaps:
    // A-B 0.25 (B leads its own group), C-A 0.33 (dropped there although
    // C-B is 0.82), D-A 0.21 and D-B 0.9 (joins B).
    const BoundBox<float> A{0, 0.1f, 0.4f, 0.5f}, B{0.24f, 0.1f, 0.64f, 0.5f}, C{0.2f, 0.1f, 0.6f, 0.5f},
        D{0.26f, 0.1f, 0.66f, 0.5f};
    // The queue is given out of score order, yet A leads, so voting takes boxes by descending
    // score: A, B, C, D.
    std::deque<UNBox> q = {quad(D, 0.6f), quad(A, 0.9f), quad(C, 0.7f), quad(B, 0.8f)};
    const std::vector<UNBox> merged = sbd.nms_vote(q, nms, vote);
    // nms_vote consumes the queue it is given.
    EXPECT_TRUE(q.empty());
    ASSERT_EQ(merged.size(), 2u);
    expectBox(merged[0].extern_bbox(), A);
    EXPECT_FLOAT_EQ(merged[0].score, 0.9f);
    // B and D merge weighted by score, so x0 = (0.8 × 0.24 + 0.6 × 0.26) / 1.4 ≈ 0.249.
    expectBox(merged[1].extern_bbox(),
              {(0.8f * 0.24f + 0.6f * 0.26f) / 1.4f, 0.1f, (0.8f * 0.64f + 0.6f * 0.66f) / 1.4f, 0.5f});
    EXPECT_FLOAT_EQ(merged[1].score, 0.8f);  // the leader's

    // Two that overlap more than vote: (0.9 a + 0.6 b) / 1.5, score 0.9.
    const BoundBox<float> a{0.1f, 0.1f, 0.5f, 0.5f}, b{0.12f, 0.1f, 0.52f, 0.5f};
    q = {quad(b, 0.6f), quad(a, 0.9f)};
    const std::vector<UNBox> two = sbd.nms_vote(q, nms, vote);
    ASSERT_EQ(two.size(), 1u);
    expectBox(two[0].extern_bbox(),
              {(0.9f * 0.1f + 0.6f * 0.12f) / 1.5f, 0.1f, (0.9f * 0.5f + 0.6f * 0.52f) / 1.5f, 0.5f});
    EXPECT_FLOAT_EQ(two[0].score, 0.9f);

    // Scores summing to 1e-6 or less divide by 1e-6.
    q = {quad(a, 4e-7f), quad(a, 4e-7f)};
    const std::vector<UNBox> faint = sbd.nms_vote(q, nms, vote);
    ASSERT_EQ(faint.size(), 1u);
    // Each box weighs 4e-7 and their sum of 8e-7 is replaced by 1e-6, so the coordinates shrink by
    // 0.8: 0.1 becomes 0.08 and 0.5 becomes 0.4.
    expectBox(faint[0].extern_bbox(), {0.08f, 0.08f, 0.4f, 0.4f});

    q.clear();
    // An empty queue yields no boxes.
    EXPECT_TRUE(sbd.nms_vote(q, nms, vote).empty());
}

TEST_F(BoardDecoding, LaserVotingAveragesTheScores) {
    const LSDParam lsd(true, 512, 288);
    const BoundBox<float> a{0.1f, 0.1f, 0.4f, 0.4f}, b{0.13f, 0.1f, 0.43f, 0.4f};
    std::deque<ScoredBBox<float>> q = {{0.4f, b}, {0.8f, a}};
    // a and b overlap with IoU 0.27 / 0.33 ≈ 0.82, above vote 0.7, so b merges into a.
    const auto merged = lsd.nms_vote(q, 0.3f, 0.7f);
    ASSERT_EQ(merged.size(), 1u);
    // Weights 0.8 and 0.4 reduce to 2 : 1.
    expectBox(merged[0].box, {(2 * 0.1f + 0.13f) / 3, 0.1f, (2 * 0.4f + 0.43f) / 3, 0.4f});
    // Unlike the board decoder, which keeps the leader's score, the merged score is the mean (0.8
    // + 0.4) / 2.
    EXPECT_FLOAT_EQ(merged[0].score, 0.6f);

    q = {{0.5f, a}};
    const auto single = lsd.nms_vote(q, 0.3f, 0.7f);
    ASSERT_EQ(single.size(), 1u);
    // A lone box comes back unchanged.
    expectBox(single[0].box, a);
    EXPECT_FLOAT_EQ(single[0].score, 0.5f);

    q = {{4e-7f, a}, {4e-7f, a}};
    const auto faint = lsd.nms_vote(q, 0.3f, 0.7f);
    ASSERT_EQ(faint.size(), 1u);
    EXPECT_FLOAT_EQ(faint[0].score, 5e-7f);
}

TEST_F(BoardDecoding, DecodersReadTheirFiles) {
    const SBDParam sbd(true, 512, 288);
    // Layers are keyed by (class blob id, offset blob id) pairs, as the feature map in the death
    // test below shows.
    ASSERT_EQ(sbd.layers.size(), 4u);
    EXPECT_EQ(sbd.layerKeys,
              (std::vector<std::pair<uint64_t, uint64_t>>{{2, 4}, {8, 16}, {32, 64}, {128, 256}}));
    EXPECT_EQ(sbd.layers[3].cls_shape_required, (std::vector<int>{1, 5, 8, 2}));
    EXPECT_EQ(sbd.layers[3].loc_shape_required, (std::vector<int>{1, 5, 8, 16}));
    const SBDParam portrait(false, 288, 512);
    // The portrait decoder swaps the grid to 64 rows by 36 columns.
    EXPECT_EQ(portrait.layers[0].cls_shape_required, (std::vector<int>{1, 64, 36, 2}));
    const LSDParam lsd(false, 288, 512);
    ASSERT_EQ(lsd.layers.size(), 2u);
    EXPECT_EQ(lsd.layerKeys, (std::vector<std::pair<uint64_t, uint64_t>>{{4, 2}, {16, 8}}));
    EXPECT_EQ(lsd.layers[1].loc_shape_required, (std::vector<int>{1, 32, 18, 4}));
    // Voting depends on vote being above nms: a box overlapping between the two limits is dropped,
    // and one above vote is merged.
    EXPECT_GT(lsd.vote, lsd.nms);
}

using BoardDecodingDeathTest = BoardDecoding;

TEST_F(BoardDecodingDeathTest, MalformedFilesAndBlobsEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The file has three classes but only two thresholds.
    EXPECT_DEATH(SBDLayerParam(layerFile(20, 36, 16, 3, true, "[0.5, 0.5]"), "layer1", 288, 512),
                 "Check failed: conf_th.size\\(\\) == channels ");
    // A threshold that is not a number is reported with its path in the file.
    EXPECT_DEATH(SBDLayerParam(layerFile(20, 36, 16, 1, true, "[\"high\"]"), "layer1", 288, 512),
                 "layer1/confThreshold -> high: ");
    // Path slot 0 moves only inside the death child, so the suite's configuration stays as it was.
    EXPECT_DEATH(
        {
            GlobalPathCfg::set(0, "/nonexistent");
            LSDParam lsd(true, 512, 288);
        },
        "Check failed: helper::path_exists\\(filename\\) ");

    // This layer is valid: two classes share offsets, so loc must have 8 channels.
    const SBDLayerParam layer(layerFile(20, 36, 16, 2, true, "[0.5, 0.5]"), "layer1", 288, 512);
    SBDLayerParam::ResultMap out;
    RawBlob loc({1, 20, 36, 8}, 1, 0);
    EXPECT_DEATH(layer.proposals(RawBlob({1, 20, 36, 3}, 1, 0).blob, loc.blob, out),
                 "Check failed: cls_shape\\[i\\] == cls_shape_required\\[i\\] , required 1, 20, 36, 2, found "
                 "1, 20, 36, 3");
    // A three-dimensional class blob fails on rank before any dimension is compared.
    EXPECT_DEATH(layer.proposals(RawBlob({20, 36, 2}, 1, 0).blob, loc.blob, out),
                 "Check failed: cls_shape.size\\(\\) == cls_shape_required.size\\(\\) ");
    // Sixteen offset channels fit per-class offsets, not this shared layer.
    EXPECT_DEATH(
        layer.proposals(RawBlob({1, 20, 36, 2}, 1, 0).blob, RawBlob({1, 20, 36, 16}, 1, 0).blob, out),
        "Check failed: loc_shape\\[i\\] == loc_shape_required\\[i\\] , required 1, 20, 36, 8, found "
        "1, 20, 36, 16");

    // The laser decoder finds layer 1 under (4, 2) and stops at layer 2 without 16.
    const LSDParam lsd(true, 512, 288);
    DecoderFeats feats = {{4, RawBlob({1, 36, 64, 2}, 1, 0).blob},
                          {2, RawBlob({1, 36, 64, 4}, 1, 0).blob},
                          {8, RawBlob({1, 18, 32, 4}, 1, 0).blob}};
    EXPECT_DEATH(lsd.process(feats), "Check failed: feats.find\\(cls_\\) != feats.end\\(\\) ");
}
