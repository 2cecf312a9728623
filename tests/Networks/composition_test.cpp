/*
 * Tests the composition module's networks end to end on annotated images. The cases cover the
 * cell-centre table and grid sizes, whether the network is fed the small frame or a crop of the
 * large one, and how the output planes become a score plane plus x and y offsets from each cell
 * centre. They also cover how a four-channel output is thresholded by orientation, where part
 * detections come from and how they map back to the frame, and which broken contracts abort. The
 * suite merges networks 44, 45, 46 and 48 into the catalogue; over builds a network directly on
 * one of them, and the four-channel test registers the output its model call writes.
 */
#include <gtest/gtest.h>

#include <map>

#include "DetectorEnv.h"
#include "Modules/ModuleComposition.h"
#include "Networks/DetectorRoisHistory.h"
#include "kelo_model/ModelFunctions.h"

namespace {

// Networks of the composition's input with other outputs: 44 four channels
// (a scale that holds 0.1 exactly), 45 five channels, 46 a grid whose
// catalogue entry disagrees with its blob: the catalogue's lookup by the
// network's name finds network 48's blob of that name first, so the
// cell-centre table is made for a 4 x 4 grid.
const char* const kExtraNetworks = R"({
  "44": {"name": "Composition4", "model": "c4.img",
    "inputs": [{"name": "c4_data", "type": "NV12", "shape": [1, 288, 512, 3], "resource": 1}],
    "outputs": [{"name": "c4_grid", "type": "INT16", "shape": [1, 9, 16, 4], "cellStride": 16,
                 "scale": 9.765625145519152e-05, "resource": 2}]},
  "45": {"name": "Composition5", "model": "c5.img",
    "inputs": [{"name": "c5_data", "type": "NV12", "shape": [1, 288, 512, 3], "resource": 1}],
    "outputs": [{"name": "c5_grid", "type": "INT16", "shape": [1, 9, 16, 5], "cellStride": 16, "resource": 2}]},
  "46": {"name": "CompositionAux", "model": "aux.img",
    "inputs": [{"name": "aux_data", "type": "NV12", "shape": [1, 288, 512, 3], "resource": 1}],
    "outputs": [{"name": "aux_grid", "type": "INT16", "shape": [1, 9, 16, 3], "resource": 2}]},
  "48": {"name": "AuxNamesake", "model": "namesake.img",
    "inputs": [{"name": "namesake_data", "type": "NV12", "shape": [1, 64, 64, 3], "resource": 1}],
    "outputs": [{"name": "CompositionAux", "type": "INT16", "shape": [1, 4, 4, 3], "resource": 2}]}})";

// The bundled composition grid: 36 rows of 64 cells.
constexpr int kRows = 36, kCols = 64;
// There are 2304 cells, which is also the index where plane 1 of the output starts.
constexpr int kCells = kRows * kCols;
// Offsets travel as int16 of 1/16384.
constexpr float kOffsetTolerance = 1.0f / 16384;

template <typename N>
std::shared_ptr<N> over(int id) {
    return std::make_shared<N>(singleton_NetworkStore()->fetch(id), get_FrameResourceStore(id, true));
}

// Plane p of a [1, planes, rows, columns] grid.
float plane(const BlobGeneral<float>& grid, int p, int i, int j) {
    // The index is (p × rows + i) × cols + j, so plane 1, row 0, column 0 of a 36 × 64 grid is at
    // 2304.
    const int rows = grid.shape()[2], cols = grid.shape()[3];
    return grid.data()[(p * rows + i) * cols + j];
}

class Composition : public ::testing::Test {
protected:
    // The extra networks take effect only if no other use_deploy_config call came first in this
    // process, since later calls ignore their argument.
    static void SetUpTestSuite() { use_deploy_config(kExtraNetworks); }
    static std::shared_ptr<ModuleComposition> module() { return produce_composition_module(); }
};

}  // namespace

TEST_F(Composition, CellCentresOfTheGrid) {
    const auto& centres = module()->network->cellCenters;
    ASSERT_EQ(centres.size(), size_t(kCells));
    // Centres are fractions of the grid: the first is (0.5 / 64, 0.5 / 36) and the last is (63.5 /
    // 64, 35.5 / 36).
    EXPECT_FLOAT_EQ(centres.front().x, 0.5f / kCols);
    EXPECT_FLOAT_EQ(centres.front().y, 0.5f / kRows);
    EXPECT_FLOAT_EQ(centres.back().x, (kCols - 0.5f) / kCols);
    EXPECT_FLOAT_EQ(centres.back().y, (kRows - 0.5f) / kRows);
    // Dimensions read as (rows, columns), and the vertical network swaps 36 × 64 to 64 × 36.
    EXPECT_EQ(module()->network->getOutputDim(), std::make_pair(36u, 64u));
    EXPECT_EQ(module()->networkVert->getOutputDim(), std::make_pair(64u, 36u));
    EXPECT_EQ(module()->network->getImageDim(), std::make_pair(288u, 512u));
}

TEST_F(Composition, WholeFrameBindsTheSmallFrameElseTheLargeOneIsCropped) {
    // The small frame shows a subject on the right, the large one on the left:
    // the scored cells tell which frame the network saw.
    const auto large = annotated_image(1920, 1080, {subject(1, {0.05f, 0.1f, 0.45f, 0.9f})});
    const auto small = annotated_image(512, 288, {subject(1, {0.55f, 0.1f, 0.95f, 0.9f})});
    struct Case {
        const char* name;
        BoundBox<float> window;
        bool wholeFrame;
    };
    // After clipping, the first window is (0.005, 0.009, 0.995, 1.0), each edge within 0.01 of the
    // frame's, so it counts as the whole frame; an edge at exactly 0.01 does not.
    const Case cases[] = {
        {"within the tolerance after the clip", {0.005f, 0.009f, 0.995f, 1.2f}, true},
        {"0.01 is not below 0.01", {0.01f, 0, 1, 1}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto grid = module()->network->run_once(large, small, c.window);
        ASSERT_EQ(grid->shape(), (std::vector<int>{1, 3, kRows, kCols}));
        EXPECT_EQ(module()->network->inners.front()->wholeFrame, c.wholeFrame);
        // Cells at x 0.79 (right subject), 0.23 and 0.35 (left subject, whole or cropped).
        const bool rightScored = plane(*grid, 0, 18, 50) > 0.5f;
        const bool leftScored = plane(*grid, 0, 18, c.wholeFrame ? 14 : 22) > 0.5f;
        EXPECT_EQ(rightScored, c.wholeFrame);
        EXPECT_EQ(leftScored, !c.wholeFrame);
    }
}

TEST_F(Composition, ThreeChannelsGiveOffsetsFromTheCellCentres) {
    AnnotationRecord truth;
    truth.objects = {subject(1, {0.3f, 0.2f, 0.6f, 1.0f})};
    truth.hasCompositionPoint = true;
    truth.compositionPoint = {0.25f, 0.75f};
    for (const bool landscape : {true, false}) {
        SCOPED_TRACE(landscape ? "landscape" : "portrait");
        const int w = landscape ? 512 : 288, h = landscape ? 288 : 512;
        auto small = std::make_shared<ImageBase>(w, h);
        small->set_annotations(truth);
        // Each orientation uses its own network, with the small frame as both inputs and the whole
        // window.
        const auto grid = landscape ? module()->network->run_once(small, small, {0, 0, 1, 1})
                                    : module()->networkVert->run_once(small, small, {0, 0, 1, 1});
        const auto& centres = landscape ? module()->network->cellCenters : module()->networkVert->cellCenters;
        for (size_t k = 0; k < centres.size(); ++k) {
            // Plane 1 holds 0.25 − centre.x and plane 2 holds 0.75 − centre.y; for the first
            // landscape cell that is 0.25 − 0.5 / 64 ≈ 0.242.
            EXPECT_NEAR(grid->data()[centres.size() + k], 0.25f - centres[k].x, kOffsetTolerance) << k;
            EXPECT_NEAR(grid->data()[2 * centres.size() + k], 0.75f - centres[k].y, kOffsetTolerance) << k;
            // Score 0.9 goes only to cells whose centre lies within the subject horizontally and
            // below its top; the box reaches the bottom edge, so y1 needs no check.
            const bool onSubject = centres[k].x >= 0.3f && centres[k].x < 0.6f && centres[k].y >= 0.2f;
            EXPECT_NEAR(grid->data()[k], onSubject ? 0.9f : 0.0f, 1e-4) << k;
        }
    }
}

TEST_F(Composition, FourChannelsScoreFromTheOrientationsThreshold) {
    // Cell 0 scores 0.09, cell 1 exactly 0.1, cell 2 0.5; the fourth channel is 0.5.
    singleton_ModelRegistry().set(44, [](const ModelCall& call) {
        NhwcWriter out(call.outputs->front());
        out.fill(0);
        const float scores[] = {0.09f, 0.1f, 0.5f};
        for (uint32_t j = 0; j < 16; ++j) {
            if (j < 3) out.set(0, 0, j, 0, scores[j]);
            // Channel 1 equals each column's centre x and channel 2 stays 0, so the x offsets
            // vanish and row 0's y offset is 0 − 0.5 / 9 = −1/18.
            out.set(0, 0, j, 1, (j + 0.5f) / 16);
            // The fourth channel scales the score, so cell 2 gives 0.5 × 0.5 = 0.25.
            out.set(0, 0, j, 3, 0.5f);
        }
    });
    const auto small = annotated_image(512, 288, {});
    struct Case {
        const char* name;
        std::shared_ptr<BlobGeneral<float>> grid;
        float cell0;
    };
    // 0.09 / scale = 921.6, which the blob holds as raw 922.
    const float quantised009 = 922 * 9.765625145519152e-05f;  // 0.09 as the int16 blob holds it
    // Landscape drops 0.09 below its 0.1 threshold but keeps exactly 0.1, while portrait's 0.08
    // threshold keeps 0.09.
    const Case cases[] = {
        {"landscape, threshold 0.1", over<NetworkComposition>(44)->run_once(small, small, {0, 0, 1, 1}),
         0.0f},
        {"portrait, threshold 0.08", over<NetworkCompositionVert>(44)->run_once(small, small, {0, 0, 1, 1}),
         quantised009 * 0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.grid->shape(), (std::vector<int>{1, 3, 9, 16}));
        EXPECT_NEAR(plane(*c.grid, 0, 0, 0), c.cell0, 1e-6);
        EXPECT_FLOAT_EQ(plane(*c.grid, 0, 0, 1), 0.1f * 0.5f);
        EXPECT_NEAR(plane(*c.grid, 0, 0, 2), 0.25f, 1e-4);
        // Cell 3 scored 0 and stays 0.
        EXPECT_EQ(plane(*c.grid, 0, 0, 3), 0.0f);
        for (int j = 0; j < 16; ++j) EXPECT_NEAR(plane(*c.grid, 1, 0, j), 0.0f, 1e-4) << j;
        EXPECT_NEAR(plane(*c.grid, 2, 0, 0), -1.0f / 18, 1e-4);
    }
}

TEST_F(Composition, PartDetectionsOfACropComeBackInFrameCoordinates) {
    AnnotatedObject person = subject(1, {0.25f, 0.15f, 0.45f, 0.95f});
    person.hasFace = true;
    person.face = {0.30f, 0.20f, 0.36f, 0.30f};
    const auto large = annotated_image(1920, 1080, {person});
    const auto small = annotated_image(512, 288, {});
    struct Case {
        const char* name;
        BoundBox<float> window;
        float windowWidth;
    };
    const Case cases[] = {
        {"inside the frame", {0.2f, 0.1f, 0.7f, 0.6f}, 0.5f},
        {"reaching outside: mapped over the clipped window", {-0.25f, 0.0f, 0.75f, 1.0f}, 0.75f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The call returns the grid together with the part detections.
        const auto [grid, detections] = module()->network->run_once_with_pd(large, small, c.window);
        ASSERT_TRUE(grid);
        ASSERT_EQ(detections.count(1024), 1u);
        ASSERT_EQ(detections.at(1024).size(), 1u);
        const BoundBox<float>& face = detections.at(1024)[0].box;
        // Boxes are decoded within the window and scaled by its width, so the tolerance grows with
        // the width; the second window is clipped to span 0 to 0.75.
        const float tolerance = kBoxTolerance * c.windowWidth * 2;
        EXPECT_NEAR(face.x0, person.face.x0, tolerance);
        EXPECT_NEAR(face.y0, person.face.y0, tolerance);
        EXPECT_NEAR(face.x1, person.face.x1, tolerance);
        EXPECT_NEAR(face.y1, person.face.y1, tolerance);
    }
}

TEST_F(Composition, WholeFramePartDetectionsComeFromTheHistory) {
    const auto large = annotated_image(1920, 1080, {});
    const auto small = annotated_image(512, 288, {});
    // A whole-frame window with nothing in the history gives a grid and no detections.
    const auto empty = module()->network->run_once_with_pd(large, small, {0, 0, 1, 1});
    EXPECT_TRUE(empty.first);
    EXPECT_TRUE(empty.second.empty());
    const DetectorResult stored = {{1024, {ScoredBBox<float>(0.8f, {0.1f, 0.1f, 0.2f, 0.2f})}}};
    DetectorRoisHistory::Instance()->append(7, DetectorRoisHistory::kPartDetectorRois, stored);
    // Once the history holds part detections, the whole-frame call returns them as stored.
    const auto fromHistory = module()->network->run_once_with_pd(large, small, {0, 0, 1, 1});
    ASSERT_EQ(fromHistory.second.count(1024), 1u);
    EXPECT_EQ(fromHistory.second.at(1024)[0].box, stored.at(1024)[0].box);
}

using CompositionDeathTest = Composition;

TEST_F(CompositionDeathTest, BrokenContractsEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto large = annotated_image(1920, 1080, {});
    // The small frame is 286 rows high against the input blob's 288.
    EXPECT_DEATH(module()->network->run_once(large, annotated_image(512, 286, {}), {0, 0, 1, 1}),
                 "Check failed: inputImageBlob.u32ShapeVec\\[1\\] == outer.pSmallImage->height\\(\\) ");
    // The small frame is 510 columns wide against the blob's 512.
    EXPECT_DEATH(module()->network->run_once(large, annotated_image(510, 288, {}), {0, 0, 1, 1}),
                 "Check failed: inputImageBlob.u32ShapeVec\\[2\\] == outer.pSmallImage->width\\(\\) ");
    const auto small = annotated_image(512, 288, {});
    // Five output channels are rejected, with the blob's shape in the message.
    EXPECT_DEATH(over<NetworkComposition>(45)->run_once(small, small, {0, 0, 1, 1}),
                 "composition shape invalid: 1,5,9,16");
    // Network 46's output has 9 × 16 = 144 cells against a centre table of only 16 entries.
    EXPECT_DEATH(
        over<NetworkComposition>(46)->run_once(small, small, {0, 0, 1, 1}),
        "Networks/NetworkComposition:141:post_work: composition output of shape 1,3,9,16 does not hold "
        "the 16 cells of its grid");
}
