#include <gtest/gtest.h>

#include <cstring>

#include "kelo_model/ModelFunctions.h"
#include "kelo_util/DetectorHandler.h"

namespace {

// One layer "s8" of a 512 x 288 input at stride 8 (36 x 64 cells), two
// classes: human (1) and dog (4).
ParamCfg::Ptr params(const std::string& threshold) {
    std::string error;
    auto db = DatabaseJson::parse(R"({"width": 512, "height": 288, "nms": 0.5,
        "s8": {"fmapHeight": 36, "fmapWidth": 64, "stride": 8, "types": [1, 4], "confThreshold": [)" +
                                      threshold + R"(, 0.5]}})",
                                  error);
    EXPECT_TRUE(db) << error;
    return std::make_shared<ParamCfg>(db, "");
}

KELO_MODEL_BLOB_INFO_S info(const char* name, uint32_t channels, uint32_t cell, float scale, uint64_t id) {
    KELO_MODEL_BLOB_INFO_S b;
    b.name = name;
    b.enBlobType = KELO_BLOB_INT16;
    b.u32ShapeVec = {1, 36, 64, channels};
    b.u32CellStride = cell;
    b.fScale = scale;
    b.u32BufSize = b.cells() * cell;
    b.resource = id;
    return b;
}

struct Outputs {
    ResourceMap map;
    NhwcWriter* cls;
    NhwcWriter* loc;
};

class Detector : public ::testing::Test {
protected:
    Detector()
        : clsBlob(std::make_shared<BlobSSCInt16>(info("cls", 2, 16, 1.0f / 1024, 2), 2, "cls",
                                                 std::make_shared<MmzMemory>(36 * 64 * 8 * 2))),
          locBlob(std::make_shared<BlobSSCInt16>(info("loc", 4, 8, 0.25f, 4), 4, "loc",
                                                 std::make_shared<MmzMemory>(36 * 64 * 4 * 2))),
          cls(clsBlob->info()),
          loc(locBlob->info()) {
        cls.fill(0);
        loc.fill(0);
    }
    // A detection of `score` for class channel `c` at row `r`, column `col`.
    void put(uint32_t r, uint32_t col, uint32_t c, float score, float l, float t, float rr, float b) {
        cls.set(0, r, col, c, score);
        loc.set(0, r, col, 0, l);
        loc.set(0, r, col, 1, t);
        loc.set(0, r, col, 2, rr);
        loc.set(0, r, col, 3, b);
    }
    DetectorResult run(const std::string& threshold = "0.5") {
        DetectorHandler handler(params(threshold), {"s8"}, {{2, 4}});
        return handler.convert({{2, clsBlob}, {4, locBlob}}, BoundBox<float>(0, 0, 1, 1));
    }
    std::shared_ptr<BlobSSCInt16> clsBlob, locBlob;
    NhwcWriter cls, loc;
};

}  // namespace

TEST_F(Detector, DistancesFromTheAnchorGiveTheBox) {
    put(1, 2, 0, 0.9f, 4, 2, 6, 8);
    const DetectorResult r = run();
    ASSERT_EQ(r.at(1).size(), 1u);
    const auto& d = r.at(1).front();
    EXPECT_NEAR(d.score, 0.9f, 1e-3);
    EXPECT_NEAR(d.box.x0, 0.03125f, 1e-6);
    EXPECT_NEAR(d.box.y0, 0.0347222f, 1e-6);
    EXPECT_NEAR(d.box.x1, 0.05078125f, 1e-6);
    EXPECT_NEAR(d.box.y1, 0.0694444f, 1e-6);
    EXPECT_TRUE(r.at(4).empty()) << "every type is present, found or not";
}

TEST_F(Detector, ThresholdIsStrictOnTheRawValue) {
    struct Case {
        const char* name;
        float score;
        std::string threshold;
        size_t found;
    };
    const Case cases[] = {
        {"equal to the threshold", 0.5f, "0.5", 0},
        {"one raw step above", 0.5f + 1.0f / 1024, "0.5", 1},
        {"threshold beyond the blob's range saturates", 31.99f, "1000", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put(5, 5, 0, c.score, 1, 1, 1, 1);
        EXPECT_EQ(run(c.threshold).at(1).size(), c.found);
    }
}

// The scan passes over blocks of cells whose bytes, padding between cells
// included, all lie at or below the lowest threshold: a high value in the
// padding only sends its block to the exact scan, and the cells at either end
// of the map are found.
TEST_F(Detector, PaddingBetweenCellsIsNoDetectionAndTheMapsEndsAreScanned) {
    const auto& b = clsBlob->info();
    uint8_t* bytes = mmz::resolve_phy(b.u64PhyAddr, b.u32BufSize, "cls");
    for (size_t cell = 0; cell < b.cells(); ++cell) {
        const int16_t high = 32000;
        std::memcpy(bytes + cell * 16 + 4, &high, sizeof high);  // after the two channels
    }
    EXPECT_TRUE(run().at(1).empty());
    put(0, 0, 0, 0.9f, 4, 4, 4, 4);
    put(35, 63, 1, 0.9f, 4, 4, 4, 4);
    const DetectorResult r = run();
    EXPECT_EQ(r.at(1).size(), 1u);
    EXPECT_EQ(r.at(4).size(), 1u);
}

TEST_F(Detector, OverlapsSuppressedPerTypeAndBoxesClipped) {
    put(10, 10, 0, 0.9f, 16, 16, 16, 16);
    put(10, 11, 0, 0.8f, 16, 16, 16, 16);  // IoU with the first above 0.5: dropped
    put(10, 11, 1, 0.7f, 16, 16, 16, 16);  // same place, other type: kept
    put(0, 0, 0, 0.6f, 100, 100, 4, 4);    // reaches beyond the top-left corner
    const DetectorResult r = run();
    ASSERT_EQ(r.at(1).size(), 2u);
    EXPECT_NEAR(r.at(1)[0].score, 0.9f, 1e-3);
    EXPECT_EQ(r.at(1)[1].box.x0, 0.0f);
    EXPECT_EQ(r.at(1)[1].box.y0, 0.0f);
    EXPECT_EQ(r.at(4).size(), 1u);
}

TEST(DetectorHandlerDeathTest, ThresholdCountMustMatchTypes) {
    std::string error;
    auto db = DatabaseJson::parse(R"({"width": 8, "height": 8, "nms": 0.5,
        "s8": {"fmapHeight": 1, "fmapWidth": 1, "stride": 8, "types": [1, 4], "confThreshold": [0.5]}})",
                                  error);
    auto view = std::make_shared<ParamCfg>(db, "");
    EXPECT_DEATH(DetectorHandler(view, {"s8"}, {{2, 4}}), "detector layer s8: 2 types, 1 thresholds");
}
