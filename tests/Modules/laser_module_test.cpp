/*
 * Checks the laser-spot module. run_once splits a frame into four quadrants (get_crop_roi_vec) and
 * runs the landscape network (registry entry 32) or the portrait one (33) four times per frame.
 * join_at_seams then rebuilds spots cut by the quadrant seams, and the results are filtered by
 * area and ordered. Tests that need spots of their own replace both entries with subjectsAsSpots
 * through useSubjectModel. The fixture saves the entries in SetUp and restores them in TearDown,
 * so a replacement never reaches the next test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "DetectorEnv.h"
#include "Modules/ModuleLSD.h"
#include "kelo_model/BoardModels.h"
#include "kelo_model/ModelFunctions.h"
#include "kelo_util/ParamStore.h"
#include "support/LogCapture.h"

namespace {

// Globals because the registered lambdas capture nothing; only the lambdas of useSubjectModel
// increase them, and the square-frame test resets them before each case.
std::atomic<int> g_landscapeRuns{0}, g_portraitRuns{0};

// Stands in for the laser-spot network where a test needs spots of its own
// size, class and score: every annotated subject becomes a detection on the
// finest layer of class kind - 1 with score identity / 100, boxed by the
// part of it that the input shows (as a network sees a spot cut by the
// border).
void subjectsAsSpots(const ModelCall& call) {
    // The input shape is read with index 1 as height and index 2 as width.
    const KELO_MODEL_BLOB_INFO_S& input = call.inputs->front();
    const float inH = float(input.u32ShapeVec[1]), inW = float(input.u32ShapeVec[2]);
    const KELO_MODEL_BLOB_INFO_S* clsInfo = nullptr;
    const KELO_MODEL_BLOB_INFO_S* locInfo = nullptr;
    // Spots go only into the finest layer's class and location blobs. ASSERT_TRUE in a void helper
    // ends only this call, though the test is still marked failed.
    for (const auto& b : *call.outputs) {
        if (b.name == "layer1_cls") clsInfo = &b;
        if (b.name == "layer1_loc") locInfo = &b;
    }
    ASSERT_TRUE(clsInfo && locInfo);
    std::vector<NhwcWriter> all;
    // Every output blob is zeroed first, so other layers and untouched cells hold no detection.
    for (const auto& b : *call.outputs) {
        all.emplace_back(b);
        all.back().fill(0);
    }
    NhwcWriter cls(*clsInfo), loc(*locInfo);
    // Input pixels per class cell, used for both axes.
    const float stride = inW / float(cls.width());
    for (const AnnotatedObject& o : call.truth.objects) {
        // The box is clipped to the frame before scaling to input pixels, so a subject reaching
        // past the border is reported by its visible part.
        const float x0 = std::max(o.box.x0, 0.0f) * inW, y0 = std::max(o.box.y0, 0.0f) * inH;
        const float x1 = std::min(o.box.x1, 1.0f) * inW, y1 = std::min(o.box.y1, 1.0f) * inH;
        // The cell under the clipped centre, clamped to the last column and row. For example, with
        // a stride of 8 a centre at x 100 falls in column 12.
        const uint32_t col = std::min(uint32_t((x0 + x1) / 2 / stride), cls.width() - 1);
        const uint32_t row = std::min(uint32_t((y0 + y1) / 2 / stride), cls.height() - 1);
        // ax, ay is the cell centre (12.5 x 8 = 100 in that example). The four location channels
        // hold its distance to the left, top, right and bottom sides, so subtracting and adding
        // them restores the clipped box.
        const float ax = (col + 0.5f) * stride, ay = (row + 0.5f) * stride;
        // Kind k writes class channel k - 1, so spot(1, 0.8) gives channel 0 at 0.8.
        cls.set(0, row, col, uint32_t(o.kind - 1), float(o.identity) / 100);
        loc.set(0, row, col, 0, ax - x0);
        loc.set(0, row, col, 1, ay - y0);
        loc.set(0, row, col, 2, x1 - ax);
        loc.set(0, row, col, 3, y1 - ay);
    }
}

AnnotatedObject spot(int classPlusOne, float score, const BoundBox<float>& box) {
    AnnotatedObject o = subject(uint64_t(classPlusOne), box);
    // Rounded to a whole percent so that identity / 100 gives back the score: 0.75 becomes 75.5,
    // stored as 75, read as 0.75.
    o.identity = int(score * 100 + 0.5f);
    return o;
}

// Carries only a laser-spot annotation and no subjects; the first test expects the registered
// network to find a spot at that point.
ImageBase::Ptr frameWithSpot(int width, int height, Point<float> at) {
    auto image = std::make_shared<ImageBase>(width, height);
    AnnotationRecord truth;
    truth.hasLaserSpot = true;
    truth.laserSpot = at;
    image->set_annotations(truth);
    return image;
}

void expectBox(const BoundBox<float>& got, const BoundBox<float>& want, float tolerance) {
    EXPECT_NEAR(got.x0, want.x0, tolerance);
    EXPECT_NEAR(got.y0, want.y0, tolerance);
    EXPECT_NEAR(got.x1, want.x1, tolerance);
    EXPECT_NEAR(got.y1, want.y1, tolerance);
}

class LaserModule : public ::testing::Test {
protected:
    // use_deploy_config returns the configuration root, and the parameter store is loaded once for
    // the suite from its landscape file.
    static void SetUpTestSuite() {
        const std::string& root = use_deploy_config();
        // "LSD_Min_Area" 1/16384.
        singleton_ParamStore(root + "/config/common/param_landscape.json", false, 0, true);
    }
    // Saving both entries lets TearDown put them back whatever a test registers; a missing entry
    // stops the test here.
    void SetUp() override {
        landscape_ = singleton_ModelRegistry().find(32);
        portrait_ = singleton_ModelRegistry().find(33);
        ASSERT_TRUE(landscape_ && portrait_);
    }
    void TearDown() override {
        singleton_ModelRegistry().set(32, landscape_);
        singleton_ModelRegistry().set(33, portrait_);
    }
    // The subjects of each frame as spots, counting the runs per orientation.
    void useSubjectModel() {
        // Each orientation gets its own counting lambda, so a test can tell which network a frame
        // ran.
        singleton_ModelRegistry().set(32, [](const ModelCall& c) {
            ++g_landscapeRuns;
            subjectsAsSpots(c);
        });
        singleton_ModelRegistry().set(33, [](const ModelCall& c) {
            ++g_portraitRuns;
            subjectsAsSpots(c);
        });
    }
    ModelFunction landscape_, portrait_;
};

}  // namespace

// The second call must return the same module.
TEST_F(LaserModule, FindsTheAnnotatedSpot) {
    const auto module = produce_module_lsd();
    EXPECT_EQ(produce_module_lsd(), module);
    // The spot is kSpotRadius input pixels each way; a quadrant is half the
    // frame. A spot across a seam is seen from each quadrant it reaches into
    // and comes back whole, centred where it was scripted.
    const float rx = kSpotRadius / 512 / 2, ry = kSpotRadius / 288 / 2;
    struct Case {
        const char* name;
        Point<float> at;
    };
    const Case cases[] = {
        {"inside the top-right quadrant", {0.7f, 0.3f}},
        {"where the four quadrants meet", {0.5f, 0.5f}},
        {"near where they meet, off the seams", {0.502f, 0.497f}},
        {"on the upper vertical seam", {0.5f, 0.25f}},
        {"on the lower vertical seam", {0.5f, 0.75f}},
        {"on the left horizontal seam", {0.25f, 0.5f}},
        {"on the right horizontal seam", {0.75f, 0.5f}},
    };
    for (const bool portrait : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(portrait ? "portrait, " : "landscape, ") + c.name);
            LogCapture log;
            const auto spots =
                module->run_once(portrait ? frameWithSpot(360, 640, c.at) : frameWithSpot(640, 360, c.at));
            // However many quadrants see the spot, exactly one comes back.
            ASSERT_EQ(spots.size(), 1u);
            // Portrait frames swap the two half-radii between the axes.
            const float sx = portrait ? ry : rx, sy = portrait ? rx : ry;
            expectBox(spots[0].box, {c.at.x - sx, c.at.y - sy, c.at.x + sx, c.at.y + sy}, 1e-4f);
            EXPECT_NEAR(spots[0].box.cx(), c.at.x, 0.002f);
            EXPECT_NEAR(spots[0].box.cy(), c.at.y, 0.002f);
            EXPECT_NEAR(spots[0].score, kSpotScore, 1e-4);
            // One elapsed-time warning per run_once, not one per quadrant.
            EXPECT_EQ(
                log.find("############################# LSD process elapsed ", google::GLOG_WARNING).size(),
                1u);
        }
    }
    // A frame with no annotation yields no spot.
    EXPECT_TRUE(module->run_once(std::make_shared<ImageBase>(640, 360)).empty());
}

TEST_F(LaserModule, SquareFramesRunThePortraitNetwork) {
    useSubjectModel();
    struct Case {
        int width, height;
        int landscapeRuns, portraitRuns;
    };
    // Only a frame strictly wider than high runs the landscape network; a square frame takes the
    // portrait one, in both cases four runs per frame.
    for (const Case c : {Case{360, 360, 0, 4}, Case{362, 360, 4, 0}, Case{360, 362, 0, 4}}) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        g_landscapeRuns = g_portraitRuns = 0;
        produce_module_lsd()->run_once(std::make_shared<ImageBase>(c.width, c.height));
        EXPECT_EQ(g_landscapeRuns, c.landscapeRuns);
        EXPECT_EQ(g_portraitRuns, c.portraitRuns);
    }
}

TEST_F(LaserModule, MergesSortsAndFiltersTheQuadrantResults) {
    useSubjectModel();
    struct Case {
        const char* name;
        std::vector<AnnotatedObject> subjects;
        std::vector<BoundBox<float>> want;  // in order
    };
    // 1/128 of the frame each way: the minimum area exactly (1/16384).
    const BoundBox<float> smallest{0.25f, 0.25f, 0.2578125f, 0.2578125f};
    // The seam cases come back as one whole spot. A subject of kind 2 writes class channel 1 and
    // is dropped. The two spots come back by area (0.01 before 0.0004), not by score. The last box
    // is 1/128 by 1/144 = 1/18432, below the minimum.
    const Case cases[] = {
        {"a spot on the vertical seam",
         {spot(1, 0.8f, {0.49f, 0.2f, 0.51f, 0.22f})},
         {{0.49f, 0.2f, 0.51f, 0.22f}}},
        {"a spot on the horizontal seam",
         {spot(1, 0.8f, {0.8f, 0.49f, 0.82f, 0.51f})},
         {{0.8f, 0.49f, 0.82f, 0.51f}}},
        {"a spot where the four quadrants meet",
         {spot(1, 0.8f, {0.49f, 0.49f, 0.51f, 0.51f})},
         {{0.49f, 0.49f, 0.51f, 0.51f}}},
        {"class 1 is not a spot", {spot(2, 0.9f, {0.1f, 0.1f, 0.2f, 0.2f})}, {}},
        {"largest first, whatever the score",
         {spot(1, 0.9f, {0.6f, 0.1f, 0.62f, 0.12f}), spot(1, 0.55f, {0.1f, 0.6f, 0.2f, 0.7f})},
         {{0.1f, 0.6f, 0.2f, 0.7f}, {0.6f, 0.1f, 0.62f, 0.12f}}},
        {"exactly the minimum area stays", {spot(1, 0.75f, smallest)}, {smallest}},
        {"below the minimum area goes", {spot(1, 0.75f, {0.25f, 0.25f, 0.2578125f, 0.2569444f})}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 640 x 360 is wider than high, so these frames run the landscape network.
        auto frame = std::make_shared<ImageBase>(640, 360);
        AnnotationRecord truth;
        truth.objects = c.subjects;
        frame->set_annotations(truth);
        const auto spots = produce_module_lsd()->run_once(frame);
        // A wrong count stops the case before the box loop. The tolerance that follows is half of
        // 1/16 of an input pixel over 288, about 0.00011, plus 1e-5.
        ASSERT_EQ(spots.size(), c.want.size());
        // Distances are quantised to 1/16 input pixel.
        for (size_t i = 0; i < spots.size(); ++i) expectBox(spots[i].box, c.want[i], 0.5f / 16 / 288 + 1e-5f);
    }
}

TEST_F(LaserModule, JoinAtSeamsNeedsTwoSidesOfOneSeam) {
    // quadrants[1] is the top-right and [2] the bottom-left quarter of the frame.
    const auto quadrants = produce_module_lsd()->get_crop_roi_vec();
    ASSERT_EQ(quadrants.size(), 4u);
    EXPECT_EQ(quadrants[1], BoundBox<float>(0.5f, 0, 1, 0.5f));
    EXPECT_EQ(quadrants[2], BoundBox<float>(0, 0.5f, 0.5f, 1));
    struct Case {
        const char* name;
        std::vector<ScoredBBox<float>> spots;
        size_t left;
    };
    // The halves meet at x 0.5 with y ranges 0.1 to 0.2 and 0.12 to 0.22, so they join into their
    // union with the mean score (0.8 + 0.6) / 2 = 0.7. With no overlap along the seam, both boxes
    // on one side, or a meeting at x 0.2 off any seam, the two stay apart.
    const Case cases[] = {
        {"halves sharing the seam",
         {{0.8f, {0.45f, 0.1f, 0.5f, 0.2f}}, {0.6f, {0.5f, 0.12f, 0.55f, 0.22f}}},
         1},
        {"touching the seam at different heights",
         {{0.8f, {0.45f, 0.1f, 0.5f, 0.2f}}, {0.6f, {0.5f, 0.3f, 0.55f, 0.4f}}},
         2},
        {"both on the same side", {{0.8f, {0.45f, 0.1f, 0.5f, 0.2f}}, {0.6f, {0.4f, 0.1f, 0.5f, 0.2f}}}, 2},
        {"meeting away from the seams",
         {{0.8f, {0.1f, 0.1f, 0.2f, 0.2f}}, {0.6f, {0.2f, 0.1f, 0.3f, 0.2f}}},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto joined = join_at_seams(c.spots, quadrants);
        ASSERT_EQ(joined.size(), c.left);
        if (c.left == 1) {
            EXPECT_EQ(joined[0].box, BoundBox<float>(0.45f, 0.1f, 0.55f, 0.22f));
            EXPECT_FLOAT_EQ(joined[0].score, 0.7f);
        }
    }
}

// Where the four quadrants meet a spot comes back as four quarters, each
// touching two others along a seam and the fourth only at the corner. In
// whatever order they arrive they join into one spot with the mean of their
// four scores; two quarters of different spots stay apart.
TEST_F(LaserModule, JoinAtSeamsUnitesTheFourQuartersOfASpot) {
    const auto quadrants = produce_module_lsd()->get_crop_roi_vec();
    const ScoredBBox<float> topLeft(0.8f, {0.49f, 0.48f, 0.5f, 0.5f});
    const ScoredBBox<float> topRight(0.6f, {0.5f, 0.48f, 0.52f, 0.5f});
    const ScoredBBox<float> bottomLeft(0.4f, {0.49f, 0.5f, 0.5f, 0.51f});
    const ScoredBBox<float> bottomRight(0.2f, {0.5f, 0.5f, 0.52f, 0.51f});
    struct Case {
        const char* name;
        std::vector<ScoredBBox<float>> spots;
    };
    const Case cases[] = {
        {"in quadrant order", {topLeft, topRight, bottomLeft, bottomRight}},
        {"diagonal neighbours first", {topLeft, bottomRight, topRight, bottomLeft}},
        {"reversed", {bottomRight, bottomLeft, topRight, topLeft}},
        {"the other diagonal first", {topRight, bottomLeft, bottomRight, topLeft}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto joined = join_at_seams(c.spots, quadrants);
        ASSERT_EQ(joined.size(), 1u);
        // The union of the four quarters is (0.49, 0.48, 0.52, 0.51), and the mean score is (0.8 +
        // 0.6 + 0.4 + 0.2) / 4 = 0.5, whatever the arrival order.
        EXPECT_EQ(joined[0].box, BoundBox<float>(0.49f, 0.48f, 0.52f, 0.51f));
        EXPECT_FLOAT_EQ(joined[0].score, 0.5f);
    }
    // Quarters meeting only at the corner are not one spot.
    EXPECT_EQ(join_at_seams({topLeft, bottomRight}, quadrants).size(), 2u);
}
