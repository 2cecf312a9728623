/*
 * Tests face alignment and recognition. It covers how a face box is widened into a crop, how the
 * align network's heat-map peaks become landmarks, a status and two degrees, which faces get
 * recognition features, and that one identity stays similar across crops while two stay apart. The
 * 16 x 16 twin, network 49, has a model that writes the peaks each case puts in g_peaks, which
 * makes landmark positions and degrees exact. The tunables loaded once per suite set every
 * threshold to 0.5. The file also checks that a face never aligned ends the process before
 * recognition runs.
 */
#include <gtest/gtest.h>

#include <vector>

#include "DetectorEnv.h"
#include "Modules/ModuleFaceAlign.h"
#include "Modules/ModuleFaceRecognition.h"
#include "kelo_core/Benchmark.h"
#include "kelo_model/ModelFunctions.h"
#include "kelo_util/ParamStore.h"
#include "support/TempDir.h"

namespace {

using MarkedFaceRoi = MarkedFaceRois::MarkedFaceRoi;

// Network 49: face alignment with 16 x 16 heat maps, so that landmarks over
// the crop (0.25, 0.25, 0.75, 0.75) fall on binary fractions and the degrees
// come out exact.
const char* const kExtraNetworks = R"({"49": {"name": "FaceAlign16", "model": "align16.img",
    "inputs": [{"name": "a16_data", "type": "NV12", "shape": [1, 112, 112, 3], "resource": 1}],
    "outputs": [{"name": "a16_heatmap", "type": "FLOAT32", "shape": [1, 16, 16, 5], "resource": 2}]}})";

// This process grades with a minimum peak of 0.5 and minimum degrees of 0.5.
const char* const kTunables =
    R"({"Face_Align_MinScore": 0.5, "Face_Align_Hori_Alignment": 0.5, "Face_Align_Vert_Alignment": 0.5})";

// A Peak is one heat-map value to write: channel is the landmark index, and row and column give
// its cell.
struct Peak {
    int channel, row, column;
    float value;
};
std::vector<Peak> g_peaks;  // what network 49 writes on its next run

std::shared_ptr<NetworkFaceAlign> align16() {
    // On first use this registers model 49 and makes the runner; later calls return the same
    // runner.
    static const auto runner = [] {
        // The model function captures nothing, so each case hands its peaks over through g_peaks.
        singleton_ModelRegistry().set(49, [](const ModelCall& call) {
            NhwcWriter out(call.outputs->front());
            // Every cell is zeroed first, so only the listed peaks are maxima.
            out.fill(0);
            for (const Peak& p : g_peaks) out.set(0, p.row, p.column, p.channel, p.value);
        });
        return std::make_shared<NetworkFaceAlign>(singleton_NetworkStore()->fetch(49),
                                                  get_FrameResourceStore(49, true));
    }();
    return runner;
}

// A landmark at cell (column, row) of the 16 x 16 maps over (0.25 .. 0.75).
Point<float> at16(int column, int row) {
    // The landmark is the cell centre over a crop half the frame wide. Column 4 gives 0.25 + 4.5 /
    // 16 * 0.5 = 0.390625, a binary fraction.
    return {0.25f + (column + 0.5f) / 16 * 0.5f, 0.25f + (row + 0.5f) / 16 * 0.5f};
}

struct Layout {
    int cells[5][2];  // (column, row) of left eye, right eye, nose, left and right mouth corner
};
// Degrees (0.5, 0.5): the nose 2 cells from the left eye and 6 from the right;
// 2 rows below the eyes and 4 above the mouth.
const Layout kAtThresholds = {{{4, 4}, {12, 4}, {6, 6}, {5, 10}, {11, 10}}};
// The nose 1 and 7 cells from the eyes: horizontal 0.25.
const Layout kTurned = {{{4, 4}, {12, 4}, {5, 6}, {5, 10}, {11, 10}}};
// The nose 1 row below the eyes and 5 above the mouth: vertical 0.2.
const Layout kNodding = {{{4, 4}, {12, 4}, {6, 5}, {5, 10}, {11, 10}}};

std::vector<Peak> peaksOf(const Layout& l, float value = 0.9f) {
    std::vector<Peak> peaks;
    // The layout stores (column, row), and Peak takes row before column.
    for (int k = 0; k < 5; ++k) peaks.push_back({k, l.cells[k][1], l.cells[k][0], value});
    return peaks;
}

AnnotatedObject faceOf(int identity, const BoundBox<float>& face, bool turned) {
    // The subject box surrounds the face by 0.05 on three sides and reaches down to the bottom of
    // the frame.
    AnnotatedObject o = subject(1, {face.x0 - 0.05f, face.y0 - 0.05f, face.x1 + 0.05f, 1.0f});
    o.identity = identity;
    o.hasFace = true;
    o.face = face;
    const auto p = [&](float fx, float fy) {
        return Point<float>(face.x0 + fx * face.width(), face.y0 + fy * face.height());
    };
    // A turned face moves the nose from 0.5 to 0.32 of the face width, toward the left eye.
    o.landmarks = {p(0.3f, 0.4f), p(0.7f, 0.4f), turned ? p(0.32f, 0.6f) : p(0.5f, 0.6f), p(0.35f, 0.8f),
                   p(0.65f, 0.8f)};
    return o;
}

class FaceIdentity : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        use_deploy_config(kExtraNetworks);
        // The directory is static so that it and the tunables file stay for the rest of the
        // process.
        static TempDir dir;
        dir.write("tunables.json", kTunables);
        singleton_ParamStore(dir.path() + "/tunables.json", false, 0, true);
    }
    static std::shared_ptr<NetworkFaceAlign> align() { return produce_face_align_module()->network; }
    static std::shared_ptr<NetworkFaceRecognition> recognition() {
        return produce_face_recognition_module()->network;
    }
    static ImageBase::Ptr square() { return annotated_image(1024, 1024, {}); }
};

}  // namespace

TEST_F(FaceIdentity, CropIsWidenedToTheInputShapeAndCappedInArea) {
    const auto frame = annotated_image(1920, 1080, {});
    struct Case {
        const char* name;
        BoundBox<float> box;
        float width, height, cx, cy;
    };
    // For the whole frame, the crop is square in pixels, so h = w / 0.5625, and its area w * h is
    // capped at 0.9. That gives w = sqrt(0.9 * 0.5625), about 0.7115.
    const float capped = std::sqrt(0.9f / (1.0f / 0.5625f));
    // A box 0.1 wide is 192 pixels, and 192 of 1080 rows is about 0.1778 of the height; the centre
    // stays at 0.45.
    const Case cases[] = {
        {"0.1 x 0.1 becomes 0.1 x 0.1778 (192 x 192 pixels)",
         {0.4f, 0.4f, 0.5f, 0.5f},
         0.1f,
         0.1f / 0.5625f,
         0.45f,
         0.45f},
        {"the whole frame is capped at an area of 0.9", {0, 0, 1, 1}, capped, capped / 0.5625f, 0.5f, 0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MarkedFaceRoi face = align()->run_once(frame, c.box);
        EXPECT_NEAR(face.box.width(), c.width, 1e-6);
        EXPECT_NEAR(face.box.height(), c.height, 1e-6);
        EXPECT_NEAR(face.box.cx(), c.cx, 1e-6);
        EXPECT_NEAR(face.box.cy(), c.cy, 1e-6);
        EXPECT_NEAR(face.box.width() * 1920, face.box.height() * 1080, 1e-3);
    }
}

TEST_F(FaceIdentity, GradingByPeaksAndDegrees) {
    std::vector<Peak> weakNose = peaksOf(kAtThresholds);
    weakNose[2].value = 0.49f;
    std::vector<Peak> exactPeak = peaksOf(kAtThresholds);
    exactPeak[0].value = 0.5f;
    std::vector<Peak> tie = peaksOf(kAtThresholds);
    // This adds a second channel 0 peak of equal value at row 10. The peak at row 4 comes first in
    // row-major order and must win.
    tie.push_back({0, 10, 2, 0.9f});  // the same value later in row-major order
    struct Case {
        const char* name;
        std::vector<Peak> peaks;
        int32_t status;
        size_t landmarks;
        std::pair<float, float> degree;
    };
    // A peak of exactly 0.5 and degrees of exactly 0.5 both count as valid, so both thresholds are
    // inclusive.
    const Case cases[] = {
        {"degrees equal to the thresholds",
         peaksOf(kAtThresholds),
         MarkedFaceRois::ALIGNED_VALID,
         5,
         {0.5f, 0.5f}},
        {"a peak equal to the minimum", exactPeak, MarkedFaceRois::ALIGNED_VALID, 5, {0.5f, 0.5f}},
        {"the first of equal maxima", tie, MarkedFaceRois::ALIGNED_VALID, 5, {0.5f, 0.5f}},
        {"weak channel 2 stops at 3 landmarks", weakNose, MarkedFaceRois::ALIGNED_INVALID, 3, {0, 0}},
        {"turned", peaksOf(kTurned), MarkedFaceRois::ALIGNED_INVALID, 5, {0.25f, 0.5f}},
        {"nodding", peaksOf(kNodding), MarkedFaceRois::ALIGNED_INVALID, 5, {0.5f, 0.2f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_peaks = c.peaks;
        // With a square frame and this crop, the crop spans the 16 x 16 maps exactly, so each
        // landmark lands on an at16 point.
        const MarkedFaceRoi face = align16()->run_once(square(), {0.25f, 0.25f, 0.75f, 0.75f});
        EXPECT_EQ(face.status, c.status);
        ASSERT_EQ(face.landmarks.size(), c.landmarks);
        for (size_t k = 0; k < c.landmarks; ++k) {
            EXPECT_EQ(face.landmarks[k], at16(c.peaks[k].column, c.peaks[k].row)) << k;
        }
        EXPECT_FLOAT_EQ(face.align_degree.first, c.degree.first);
        EXPECT_FLOAT_EQ(face.align_degree.second, c.degree.second);
        // Alignment alone leaves the feature empty; add_feature_map is what sets it.
        EXPECT_FALSE(face.feature);
    }
}

TEST_F(FaceIdentity, AlignDegreeOfLandmarks) {
    struct Case {
        const char* name;
        std::vector<Point<float>> points;
        std::pair<float, float> degree;
    };
    // A frontal face gives 1 on both degrees. Zero denominators give 0, and so do fewer than five
    // landmarks.
    const Case cases[] = {
        {"frontal", {{0.3f, 0.4f}, {0.7f, 0.4f}, {0.5f, 0.6f}, {0.3f, 0.8f}, {0.7f, 0.8f}}, {1.0f, 1.0f}},
        {"nose on the left eye",
         {{0.3f, 0.4f}, {0.7f, 0.4f}, {0.3f, 0.6f}, {0.3f, 0.8f}, {0.7f, 0.8f}},
         {0, 1.0f}},
        {"all on one point (zero denominators)", std::vector<Point<float>>(5, {0.5f, 0.5f}), {0, 0}},
        {"fewer than five", {{0.3f, 0.4f}, {0.7f, 0.4f}}, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MarkedFaceRoi face;
        face.landmarks = c.points;
        EXPECT_NEAR(face.alignDegree().first, c.degree.first, 1e-6);
        EXPECT_NEAR(face.alignDegree().second, c.degree.second, 1e-6);
    }
}

TEST_F(FaceIdentity, ValidFacesGetTheirFeatures) {
    const BoundBox<float> a(0.15f, 0.3f, 0.25f, 0.4f), b(0.45f, 0.3f, 0.55f, 0.4f),
        c(0.75f, 0.3f, 0.85f, 0.4f);
    // Face b is turned, so only faces a and c align as valid.
    const auto frame =
        annotated_image(1920, 1080, {faceOf(1, a, false), faceOf(2, b, true), faceOf(3, c, false)});
    const std::vector<BoundBox<float>> boxes = {a, b, c};

    std::vector<MarkedFaceRoi> faces = align()->run_once(frame, boxes);
    ASSERT_EQ(faces.size(), 3u);
    EXPECT_EQ(faces[0].status, MarkedFaceRois::ALIGNED_VALID);
    EXPECT_EQ(faces[1].status, MarkedFaceRois::ALIGNED_INVALID);
    EXPECT_EQ(faces[2].status, MarkedFaceRois::ALIGNED_VALID);
    // valid_roi keeps only the valid faces, in input order.
    const auto valid = align()->valid_roi(frame, boxes);
    ASSERT_EQ(valid.size(), 2u);
    EXPECT_EQ(valid[0].box, faces[0].box);
    EXPECT_EQ(valid[1].box, faces[2].box);
    EXPECT_TRUE(align()->valid_roi(frame, a));
    EXPECT_FALSE(align()->valid_roi(frame, b));

    const int64_t runs = Benchmark::figures(10069).count;
    // An invalid face is skipped: it gets no feature and the count under probe 10069 does not
    // rise.
    recognition()->add_feature_map(frame, faces[1]);
    EXPECT_FALSE(faces[1].feature);
    EXPECT_EQ(Benchmark::figures(10069).count, runs);
    // The vector form adds one run per valid face, which is two here, and leaves the invalid face
    // without a feature.
    recognition()->add_feature_map(frame, faces);
    EXPECT_EQ(Benchmark::figures(10069).count, runs + 2);
    ASSERT_TRUE(faces[0].feature && faces[2].feature);
    EXPECT_FALSE(faces[1].feature);
    EXPECT_EQ(faces[0].feature->count(), 128);
    EXPECT_LT(faces[0].feature->similarity(*faces[2].feature), 0.5);
}

TEST_F(FaceIdentity, OneIdentityIsSimilarAcrossCropsTwoAreApart) {
    const BoundBox<float> a(0.15f, 0.3f, 0.25f, 0.4f), c(0.75f, 0.3f, 0.85f, 0.4f);
    const auto frame = annotated_image(1920, 1080, {faceOf(1, a, false), faceOf(3, c, false)});
    // The same identity appears again in another frame, shifted and larger, and is read through a
    // slightly different box.
    const auto later = annotated_image(1920, 1080, {faceOf(1, {0.2f, 0.35f, 0.32f, 0.47f}, false)});
    const auto features = recognition()->run_once(frame, std::vector<BoundBox<float>>{a, c});
    ASSERT_EQ(features.size(), 2u);
    const auto again = recognition()->run_once(later, BoundBox<float>(0.21f, 0.36f, 0.31f, 0.46f));
    EXPECT_GT(features[0]->similarity(*again), 0.99);
    EXPECT_LT(features[0]->similarity(*features[1]), 0.5);
    // An empty box list gives an empty result.
    EXPECT_TRUE(recognition()->run_once(frame, std::vector<BoundBox<float>>{}).empty());
}

using FaceIdentityDeathTest = FaceIdentity;

TEST_F(FaceIdentityDeathTest, AFaceNeverAlignedEndsTheProcessBeforeAnyRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto frame = annotated_image(1920, 1080, {});
    MarkedFaceRoi valid;
    valid.status = MarkedFaceRois::ALIGNED_VALID;
    valid.box = {0.4f, 0.4f, 0.5f, 0.5f};
    MarkedFaceRoi unknown;
    unknown.box = valid.box;
    // The status of every face is checked before any run, so the valid first face never reaches
    // model 7.
    EXPECT_DEATH(
        {
            // A run before the check would end the process with another text.
            singleton_ModelRegistry().set(7, [](const ModelCall&) { LOG(FATAL) << "recognition ran"; });
            std::vector<MarkedFaceRoi> faces(1, valid);
            faces.push_back(unknown);
            recognition()->add_feature_map(frame, faces);
        },
        "Check failed: term.status != MarkedFaceRois::ALIGNED_UNKNOWN ");
    // The single-face form refuses a never-aligned face in the same way.
    EXPECT_DEATH(recognition()->add_feature_map(frame, unknown),
                 "Check failed: markedFaceRoi.status != MarkedFaceRois::ALIGNED_UNKNOWN ");
}
