/*
 * Tests the board detector runners of the SBD module end to end: a runner gets an image of its own
 * input size whose annotation lists board corners, and the test checks the boards it returns, how
 * it reorders or rejects them, and what it logs. `SetUpTestSuite` runs once before the suite's
 * first test and adds network 44 from `kExtraNetworks` to the deploy configuration, so only the
 * death test can fetch that network. `rect` and `sbd_runner::accept` test score-ordered
 * suppression without any network. `expectCorners` compares corners in p0 to p3 order, so a board
 * that comes back rotated in its listing fails even when its shape matches.
 */
#include <gtest/gtest.h>

#include <array>
#include <map>

#include "DetectorEnv.h"
#include "Modules/Factories.h"
#include "Modules/ModuleSBD.h"
#include "kelo_model/BoardModels.h"
#include "support/LogCapture.h"

namespace {

// Network 44 is the whiteboard detector with a class blob of three classes
// on its first layer, where the parameter file has two.
const char* const kExtraNetworks = R"({"44": {"name": "WhiteboardWrongShape", "model": "wrong.img",
    "inputs": [{"name": "wrong_data", "type": "NV12", "shape": [1, 288, 512, 3], "resource": 1}],
    "outputs": [
      {"name": "w1_cls", "type": "INT16", "shape": [1, 36, 64, 3], "cellStride": 16, "scale": 1, "offset": 0, "resource": 2},
      {"name": "w1_loc", "type": "INT16", "shape": [1, 36, 64, 8], "cellStride": 16, "scale": 1, "offset": 0, "resource": 4},
      {"name": "w2_cls", "type": "INT16", "shape": [1, 18, 32, 2], "cellStride": 16, "scale": 1, "offset": 0, "resource": 8},
      {"name": "w2_loc", "type": "INT16", "shape": [1, 18, 32, 8], "cellStride": 16, "scale": 1, "offset": 0, "resource": 16},
      {"name": "w3_cls", "type": "INT16", "shape": [1, 9, 16, 2], "cellStride": 16, "scale": 1, "offset": 0, "resource": 32},
      {"name": "w3_loc", "type": "INT16", "shape": [1, 9, 16, 16], "cellStride": 32, "scale": 1, "offset": 0, "resource": 64},
      {"name": "w4_cls", "type": "INT16", "shape": [1, 5, 8, 2], "cellStride": 16, "scale": 1, "offset": 0, "resource": 128},
      {"name": "w4_loc", "type": "INT16", "shape": [1, 5, 8, 16], "cellStride": 32, "scale": 1, "offset": 0, "resource": 256}]}})";

using Corners = std::array<Point<float>, 4>;

// Corners go clockwise from the top-left with y growing downwards: p0 (x0,y0), p1 (x1,y0), p2
// (x1,y1), p3 (x0,y1).
UNBox rect(const BoundBox<float>& r, float score) {
    UNBox u;
    u.p0 = {r.x0, r.y0};
    u.p1 = {r.x1, r.y0};
    u.p2 = {r.x1, r.y1};
    u.p3 = {r.x0, r.y1};
    u.score = score;
    return u;
}

// An image of the runner's input size showing a board listed as `corners`.
template <typename N>
ImageBase::Ptr boardImage(const N& runner, const Corners& corners) {
    // `getImageDim` yields height first, while the image constructor takes width first.
    const auto [h, w] = runner.getImageDim();
    auto image = std::make_shared<ImageBase>(int(w), int(h));
    // The corners go into the annotation record unchanged and in the listed order, so the order
    // cases below reach the runner as written.
    AnnotationRecord truth;
    truth.hasWhiteboard = true;
    for (int i = 0; i < 4; ++i) truth.whiteboard[i] = corners[size_t(i)];
    image->set_annotations(truth);
    return image;
}

void expectCorners(const UNBox& got, const Corners& want) {
    // Offsets are quantised to 1/16 input pixel.
    const float tol = 0.5f / 16 / 288 + 1e-5f;
    const Point<float> g[4] = {got.p0, got.p1, got.p2, got.p3};
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(g[i].x, want[size_t(i)].x, tol) << "p" << i;
        EXPECT_NEAR(g[i].y, want[size_t(i)].y, tol) << "p" << i;
    }
}

class WhiteboardRunner : public ::testing::Test {
protected:
    static void SetUpTestSuite() { use_deploy_config(kExtraNetworks); }
};

// Listed clockwise from the top-left and slightly skewed. This is the order a correct run returns.
const Corners kBoard = {Point<float>(0.2f, 0.2f), Point<float>(0.7f, 0.25f), Point<float>(0.72f, 0.8f),
                        Point<float>(0.18f, 0.75f)};

}  // namespace

TEST_F(WhiteboardRunner, FindsTheAnnotatedBoardInBothOrientations) {
    const auto module = produce_sbd_module();
    // A second call must return the same module, so every test here shares one instance and its
    // runners.
    EXPECT_EQ(produce_sbd_module(), module);
    for (const bool portrait : {false, true}) {
        SCOPED_TRACE(portrait ? "portrait" : "landscape");
        // Each orientation's image is sized from its own runner, because the portrait runner
        // checks the input height against the image.
        const BoardResult r = portrait
                                  ? module->networkVert->run_once(boardImage(*module->networkVert, kBoard))
                                  : module->network->run_once(boardImage(*module->network, kBoard));
        // One class entry (key 0) holding exactly one board.
        ASSERT_EQ(r.size(), 1u);
        ASSERT_EQ(r.at(0).size(), 1u);
        expectCorners(r.at(0)[0], kBoard);
        EXPECT_NEAR(r.at(0)[0].score, kBoardScore, 1e-4);
    }
    const auto [h, w] = module->network->getImageDim();
    // An image with no annotated board yields a result with no class entries at all.
    EXPECT_TRUE(module->network->run_once(std::make_shared<ImageBase>(int(w), int(h))).empty());
    EXPECT_EQ(module->network->inners.size(), 1u);
}

TEST_F(WhiteboardRunner, BoardsAreReorderedOrRejectedWithTheirLines) {
    struct Case {
        const char* name;
        Corners listed;
        const char* warning;  // is_regular's reason, or null
        const char* error;    // the runner's line, or null: the board is returned
        Corners returned;
    };
    // Corners listed starting from the top-right are rotated back to `kBoard`. The
    // counter-clockwise listing cannot be reordered. In the third case the top edge rises 0.3 over
    // 0.1, a slope of 3, about 72 degrees. It is still steeper than 45 degrees once scaled to 512
    // by 288 pixels, so `is_regular` warns and the runner rejects the board.
    const Case cases[] = {
        {"listed from the top-right corner",
         {Point<float>(0.7f, 0.25f), Point<float>(0.72f, 0.8f), Point<float>(0.18f, 0.75f),
          Point<float>(0.2f, 0.2f)},
         nullptr,
         nullptr,
         kBoard},
        {"a mirror image",
         {Point<float>(0.2f, 0.2f), Point<float>(0.18f, 0.75f), Point<float>(0.72f, 0.8f),
          Point<float>(0.7f, 0.25f)},
         nullptr,
         "reorder failed. unbox: p0: ",
         {}},
        {"top edge steeper than 45 degrees",
         {Point<float>(0.1f, 0.1f), Point<float>(0.2f, 0.4f), Point<float>(0.4f, 0.9f),
          Point<float>(0.1f, 0.9f)},
         "p0-p1 skew invalid.",
         "unbox is unregular: p0: ",
         {}},
    };
    const auto runner = produce_sbd_module()->network;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The capture is made fresh inside the loop, so the counts below cover this case's run
        // only.
        LogCapture log;
        const BoardResult r = runner->run_once(boardImage(*runner, c.listed));
        // Counting every warning that contains " invalid." also proves that no other regularity
        // reason fired.
        EXPECT_EQ(log.find(" invalid.", google::GLOG_WARNING).size(), c.warning ? 1u : 0u);
        if (c.warning) {
            EXPECT_TRUE(log.contains(c.warning, google::GLOG_WARNING));
        }
        if (c.error) {
            EXPECT_EQ(log.find(c.error, google::GLOG_ERROR).size(), 1u);
            EXPECT_TRUE(r.empty());
        } else {
            ASSERT_EQ(r.size(), 1u);
            ASSERT_EQ(r.at(0).size(), 1u);
            expectCorners(r.at(0)[0], c.returned);
        }
        // Each run logs its elapsed time exactly once, whether the board is returned or rejected.
        EXPECT_EQ(log.find("SBD elapsed ", google::GLOG_WARNING).size(), 1u);
    }
}

TEST_F(WhiteboardRunner, SuppressionAcrossClassesInScoreOrder) {
    // A contains B: their intersection over union is B's area. 0.3f (just
    // above 0.3 as a double) suppresses, 0.29 keeps both.
    struct Case {
        const char* name;
        BoardResult decoded;
        std::map<int, std::vector<float>> scores;
    };
    // Case 1: A covers [0,0.5] by [0,1], area 0.5, inside B of area 1, so IoU is 0.5 and the lower
    // score, 0.6, goes even though it is in another class. Case 4: three disjoint boxes given in
    // the order 0.9, 0.7, 0.8 come back in the order 0.9, 0.8, 0.7 with none removed.
    const Case cases[] = {
        {"overlap 0.5 across classes: the better board only",
         {{0, {rect({0, 0, 0.5f, 1}, 0.6f)}}, {1, {rect({0, 0, 1, 1}, 0.8f)}}},
         {{1, {0.8f}}}},
        {"overlap 0.3f suppresses",
         {{0, {rect({0, 0, 1, 1}, 0.9f)}}, {1, {rect({0, 0, 0.3f, 1}, 0.5f)}}},
         {{0, {0.9f}}}},
        {"overlap 0.29 keeps both",
         {{0, {rect({0, 0, 1, 1}, 0.9f)}}, {1, {rect({0, 0, 0.29f, 1}, 0.5f)}}},
         {{0, {0.9f}}, {1, {0.5f}}}},
        {"one class in descending score",
         {{0,
           {rect({0, 0, 0.3f, 0.3f}, 0.9f), rect({0.6f, 0.6f, 0.9f, 0.9f}, 0.7f),
            rect({0.6f, 0, 0.9f, 0.3f}, 0.8f)}}},
         {{0, {0.9f, 0.8f, 0.7f}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A mutable copy of the const case is handed to `accept`.
        BoardResult decoded = c.decoded;
        const BoardResult r = sbd_runner::accept(decoded);
        // Keys are created only for boards present in the result, so an emptied class entry and a
        // missing one compare the same here.
        std::map<int, std::vector<float>> scores;
        for (const auto& [cls, boards] : r)
            for (const UNBox& b : boards) scores[cls].push_back(b.score);
        EXPECT_EQ(scores, c.scores);
    }
}

using WhiteboardRunnerDeathTest = WhiteboardRunner;

TEST_F(WhiteboardRunnerDeathTest, WrongShapesEndTheProcess) {
    // The "threadsafe" style re-executes the test binary for each death statement instead of
    // forking the current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Network 44's first class output is 3 wide where 2 is required, so the shape check aborts on
    // the first run.
    EXPECT_DEATH(
        {
            NetworkSBD wrong(singleton_NetworkStore()->fetch(44), get_FrameResourceStore(44, true));
            wrong.run_once(std::make_shared<ImageBase>(512, 288));
        },
        "Check failed: cls_shape\\[i\\] == cls_shape_required\\[i\\] , required 1, 36, 64, 2, found 1, 36, "
        "64, 3");
    // The portrait runner given a 512 by 288 image dies in its input-height check, because its
    // input height is not 288.
    const auto runner = produce_sbd_module()->networkVert;
    EXPECT_DEATH(runner->run_once(std::make_shared<ImageBase>(512, 288)),
                 "Check failed: inputImageBlob.u32ShapeVec\\[1\\] == outer.pImage->height\\(\\) ");
}
