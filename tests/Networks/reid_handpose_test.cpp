/*
 * Tests the re-identification and hand-pose networks: the crop window each run_once picks, the
 * features and their distances, the score-to-class decoding, and the checks that end the process
 * on bad input. SetUpTestSuite adds networks 61 to 65 to the deploy config once for the whole
 * suite. The crop is read back from inners.front()->cropRoi after a run. reid() and handpose() go
 * through the module producers on every call. handposeWith registers a model function that writes
 * g_scores when it runs, so g_scores must be set before that network's run_once.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "DetectorEnv.h"
#include "Modules/ModuleHandpose.h"
#include "Modules/ModuleReID.h"
#include "kelo_core/Helper.h"
#include "kelo_model/ModelFunctions.h"

namespace {

// Hand-pose networks with 1 to 4 scores (61 .. 64), and a re-identification
// network whose input is not an image (65).
std::string extraNetworks() {
    // Builds one JSON object keyed by network id. Each loop pass appends an entry with a trailing
    // comma, and entry 65 closes the object. For n = 3 the entry has id "63" and output shape [1,
    // 1, 1, 3].
    std::string text = "{";
    for (int n = 1; n <= 4; ++n) {
        const std::string id = std::to_string(60 + n);
        text += "\"" + id + "\": {\"name\": \"HandPose" + id +
                "\", \"model\": \"h.img\", \"inputs\": [{\"name\": \"h" + id +
                "_data\", \"type\": \"NV12\", \"shape\": [1, 128, 128, 3], \"resource\": 1}], \"outputs\": "
                "[{\"name\": \"h" +
                id + "_scores\", \"type\": \"FLOAT32\", \"shape\": [1, 1, 1, " + std::to_string(n) +
                "], \"resource\": 2}]},";
    }
    text += R"("65": {"name": "ReIDInt16", "model": "r.img",
        "inputs": [{"name": "r_data", "type": "INT16", "shape": [1, 256, 128, 3], "resource": 1}],
        "outputs": [{"name": "r_feature", "type": "FLOAT32", "shape": [1, 1, 1, 256], "resource": 2}]}})";
    return text;
}

// Read by the model function when the network runs, not when it is registered, so changing it
// between runs changes the next output.
std::vector<float> g_scores;  // what networks 61 .. 64 write on their next run

std::shared_ptr<NetworkHandpose> handposeWith(int scores) {
    const int id = 60 + scores;
    // The lambda captures nothing and reads the global. It zeroes the output, then copies only as
    // many values as both the output channels and g_scores allow. Missing scores stay 0 and extra
    // scores are dropped.
    singleton_ModelRegistry().set(id, [](const ModelCall& call) {
        NhwcWriter out(call.outputs->front());
        out.fill(0);
        for (uint32_t c = 0; c < out.channels() && c < g_scores.size(); ++c) out.set(0, 0, 0, c, g_scores[c]);
    });
    // Builds a new NetworkHandpose on every call, sized to the store entry for this id.
    return std::make_shared<NetworkHandpose>(singleton_NetworkStore()->fetch(id),
                                             get_FrameResourceStore(id, true));
}

// cropRoi holds x0, y0, x1, y1, and at() throws if it holds fewer than four values.
BoundBox<float> cropOf(const std::vector<float>& c) {
    return {c.at(0), c.at(1), c.at(2), c.at(3)};
}

// Adds one hand with the given gesture, which the annotated image can later report for that hand
// box.
AnnotatedObject personWithHand(int identity, const BoundBox<float>& box, const BoundBox<float>& hand,
                               int gesture) {
    AnnotatedObject o = subject(1, box);
    o.identity = identity;
    o.hands.push_back({hand, gesture});
    return o;
}

class ReIDHandpose : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so every test sees networks 61 to 65.
    static void SetUpTestSuite() { use_deploy_config(extraNetworks()); }
    static std::shared_ptr<NetworkReID> reid() { return produce_reid_module()->network; }
    static std::shared_ptr<NetworkHandpose> handpose() { return produce_handpose_module()->network; }
};

}  // namespace

TEST_F(ReIDHandpose, ReIDCropCoversAnEvenNumberOfInputPixels) {
    // A 1024 x 512 frame and the 128 x 256 input: box sides of binary fractions.
    const auto frame = annotated_image(1024, 512, {});
    struct Case {
        const char* name;
        BoundBox<float> box;
        float r;         // the non-limiting side in input pixels
        float n;         // rounded to even, at least 2
        bool widthFits;  // the width is the limiting side (the height is stretched)
    };
    // Worked example for the first case: the box is 0.625 * 1024 = 640 px wide and 36 px high.
    // Fitting the width to 128 scales by 0.2, which gives 7.2 input pixels of height, rounded to
    // the even 8. The third case starts at x = -1, is about 3413 px wide and 24 px high, so 24 *
    // 128 / 3413 = 0.9, raised to 2. The last case has the 1:2 aspect of the input, so r = n = 128
    // and the box is kept.
    const Case cases[] = {
        {"7.2 gives 8", {0.1875f, 0.25f, 0.8125f, 0.25f + 36.0f / 512}, 7.2f, 8, true},
        {"5 gives 6 (roundf(2.5) is 3)", {0.1875f, 0.25f, 0.8125f, 0.25f + 25.0f / 512}, 5, 6, true},
        {"0.9 gives the minimum 2",
         {-1.0f, 0.25f, -1.0f + 24.0f * 128 / 0.9f / 1024, 0.25f + 24.0f / 512},
         0.9f,
         2,
         true},
        {"the input's own aspect adjusts the width",
         {0.25f, 0.125f, 0.25f + 200.0f / 1024, 0.125f + 400.0f / 512},
         128,
         128,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reid()->run_once(frame, c.box);
        const BoundBox<float> crop = cropOf(reid()->inners.front()->cropRoi);
        // Only the non-limiting side is rescaled, by n / r, and the limiting side keeps its
        // length.
        const float sx = c.widthFits ? 1 : c.n / c.r, sy = c.widthFits ? c.n / c.r : 1;
        EXPECT_NEAR(crop.width(), c.box.width() * sx, 1e-5);
        EXPECT_NEAR(crop.height(), c.box.height() * sy, 1e-5);
        // Rescaling is about the box centre, which the crop keeps.
        EXPECT_NEAR(crop.cx(), c.box.cx(), 1e-5);
        EXPECT_NEAR(crop.cy(), c.box.cy(), 1e-5);
    }
}

TEST_F(ReIDHandpose, ReIDCropAreaIsCapped) {
    const auto frame = annotated_image(1024, 512, {});
    // The input's own aspect (the scale on the width is 1): w x h with w = h / 4.
    const float h = std::sqrt(4 * 0.99f), w = h / 4;
    reid()->run_once(frame, {0.5f - w / 2, 0.5f - h / 2, 0.5f + w / 2, 0.5f + h / 2});
    const BoundBox<float> crop = cropOf(reid()->inners.front()->cropRoi);
    // The area comes down to 0.95 with the aspect kept.
    EXPECT_NEAR(crop.area(), 0.95f, 1e-4);
    EXPECT_NEAR(crop.width() / crop.height(), 0.25f, 1e-5);
    // Tiny boxes count as 0.001 wide and high (after the 24-pixel minimum).
    reid()->run_once(frame, {0.5f, 0.5f, 0.5f, 0.5f});
    EXPECT_GT(cropOf(reid()->inners.front()->cropRoi).height(), 0);
}

TEST_F(ReIDHandpose, ReIDFeaturesFollowTheIdentity) {
    const BoundBox<float> one(0.1f, 0.1f, 0.3f, 0.9f), two(0.6f, 0.1f, 0.8f, 0.9f);
    const auto frame =
        annotated_image(1920, 1080, {personWithHand(1, one, {}, 0), personWithHand(2, two, {}, 0)});
    // Returns one feature per box, in box order.
    const auto features = reid()->run_once(frame, std::vector<BoundBox<float>>{one, two});
    ASSERT_EQ(features.size(), 2u);
    EXPECT_EQ(features[0]->count(), 256);
    EXPECT_NEAR(features[0]->distance(*features[0]), 0, 1e-6);
    // Two people of different identity are expected to give features more than 0.5 apart.
    EXPECT_GT(features[0]->distance(*features[1]), 0.5);
    // No boxes gives no features.
    EXPECT_TRUE(reid()->run_once(frame, std::vector<BoundBox<float>>{}).empty());
    // The whole network input, bound in place.
    const auto alone = reid()->run_once_alone(
        annotated_image(128, 256, {personWithHand(1, {0.1f, 0.05f, 0.9f, 0.95f}, {}, 0)}));
    EXPECT_NEAR(alone->distance(*features[0]), 0, 1e-5);
}

TEST_F(ReIDHandpose, FloatBlobDistance) {
    // Cell strides in bytes: 3 floats packed, 5 floats with padding.
    const auto blob = [](uint32_t cellStride, float third) {
        KELO_MODEL_BLOB_INFO_S info;
        info.name = "feature";
        info.enBlobType = KELO_BLOB_FLOAT32;
        info.u32ShapeVec = {1, 1, 2, 3};
        info.u32CellStride = cellStride;
        info.u32BufSize = 2 * cellStride;
        auto b =
            std::make_shared<BlobSSCFloat>(info, 2, "feature", std::make_shared<MmzMemory>(info.u32BufSize));
        const auto plane = b->underneath();
        const float values[2][3] = {{1, 2, third}, {4, 5, 6}};
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 3; ++c) plane->data[r * plane->stride + c] = values[r][c];
        for (int r = 0; r < 2; ++r)
            plane->data[r * plane->stride + 3 % (cellStride / 4)] += 0;  // padding untouched
        return b;
    };
    // a and padded hold the same values in different layouts. apart differs from them only in one
    // value, 7 against 3.
    const auto a = blob(12, 3), padded = blob(20, 3), apart = blob(20, 7);
    EXPECT_EQ(a->distance(*a), 0.0);
    // Distance 0 here means the padding floats are not compared.
    EXPECT_EQ(a->distance(*padded), 0.0);
    // The single difference of 4 gives a distance of exactly 4.
    EXPECT_DOUBLE_EQ(a->distance(*apart), 4.0);
    EXPECT_EQ(a->shape(), (std::vector<int>{1, 1, 2, 3}));
    EXPECT_EQ(padded->pBlobInfo()->u32CellStride, 20u);
    // The plane stride is the cell stride in floats (20 / 4), and the capacity is 2 rows of 5.
    EXPECT_EQ(padded->underneath()->stride, 5);
    EXPECT_EQ(padded->underneath()->capacity, 10u);
}

TEST_F(ReIDHandpose, MagnifyByScale) {
    // Width 0.2, height 0.4, centre (0.3, 0.4).
    const std::vector<float> box = {0.2f, 0.2f, 0.4f, 0.6f};
    struct Case {
        const char* name;
        float sx, sy;
        bool centred;
        std::vector<float> want;
    };
    // About the centre, sx = 2 makes the width 0.4 (0.1 to 0.5) and sy = 0.5 makes the height 0.2
    // (0.3 to 0.5). Uncentred, x0 and y0 stay put and x1 = 0.2 + 0.4, y1 = 0.2 + 0.2. At 4 x 4 the
    // result runs past 0 and 1 unchanged.
    const Case cases[] = {
        {"unchanged", 1, 1, true, box},
        {"about the centre", 2, 0.5f, true, {0.1f, 0.3f, 0.5f, 0.5f}},
        {"from the top-left corner", 2, 0.5f, false, {0.2f, 0.2f, 0.6f, 0.4f}},
        {"not clipped", 4, 4, true, {-0.1f, -0.4f, 0.7f, 1.2f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = helper::magnify_by_scale<float>(box, c.sx, c.sy, c.centred);
        ASSERT_EQ(got.size(), 4u);
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(got[k], c.want[k], 1e-6) << k;
    }
}

TEST_F(ReIDHandpose, HandposeScoreTable) {
    struct Case {
        std::vector<float> scores;
        int classId;
        float score;
    };
    // The cases expect these rules. The last value is left out. Among the rest the first maximum
    // wins, so ties go to the lower index. A maximum of 0.5 or less reports class 0 but still
    // gives that maximum as the score. With a single value, that value is class 0's score.
    const Case cases[] = {
        {{0.1f, 0.7f, 0.2f}, 1, 0.7f},
        {{0.3f, 0.45f, 0.1f}, 0, 0.45f},
        {{0.3f, 0.5f, 0.1f}, 0, 0.5f},
        {{0.2f, 0.6f, 0.6f, 0.1f}, 1, 0.6f},
        {{0.8f}, 0, 0.8f},
        {{0.2f, 0.9f}, 0, 0.2f},         // the last value never competes
        {{0.1f, 0.6f, 0.95f}, 1, 0.6f},  // nor here
    };
    const auto frame = annotated_image(640, 360, {});
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.scores));
        // Set before the run because the model function reads it at run time.
        g_scores = c.scores;
        const auto [classId, score] =
            handposeWith(int(c.scores.size()))->run_once(frame, {0.4f, 0.4f, 0.5f, 0.6f});
        EXPECT_EQ(classId, c.classId);
        EXPECT_FLOAT_EQ(score, c.score);
    }
}

TEST_F(ReIDHandpose, HandposeCropTowardsHalfTheFrame) {
    // A square frame: the 128 x 128 input's own aspect.
    const auto square = annotated_image(512, 512, {});
    struct Case {
        const char* name;
        BoundBox<float> box;
        BoundBox<float> crop;
    };
    // Half the side of a square of area 0.5: the 0.9 side is scaled by sqrt(0.5 / 0.81).
    const float shrink = std::sqrt(0.5f / 0.81f) * 0.9f / 2;
    // First case: the 0.1 x 0.2 box becomes a 0.2 square about (0.45, 0.5). Times 1.8 that is
    // 0.36, which gives 0.27 to 0.63 and 0.32 to 0.68. Second case: a square of area 0.81 is
    // already past half the frame, so its area is brought down to 0.5 about the same centre.
    const Case cases[] = {
        {"made square, then grown by at most 1.8", {0.4f, 0.4f, 0.5f, 0.6f}, {0.27f, 0.32f, 0.63f, 0.68f}},
        {"0.81 of the frame shrinks to 0.5",
         {0.05f, 0.05f, 0.95f, 0.95f},
         {0.5f - shrink, 0.5f - shrink, 0.5f + shrink, 0.5f + shrink}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        handpose()->run_once(square, c.box);
        const BoundBox<float> crop = cropOf(handpose()->inners.front()->cropRoi);
        EXPECT_NEAR(crop.x0, c.crop.x0, 1e-5);
        EXPECT_NEAR(crop.y0, c.crop.y0, 1e-5);
        EXPECT_NEAR(crop.x1, c.crop.x1, 1e-5);
        EXPECT_NEAR(crop.y1, c.crop.y1, 1e-5);
    }
}

TEST_F(ReIDHandpose, HandposeClassifiesAnAnnotatedGesture) {
    const BoundBox<float> hand(0.30f, 0.40f, 0.36f, 0.50f);
    const auto frame = annotated_image(1920, 1080, {personWithHand(1, {0.2f, 0.2f, 0.4f, 1.0f}, hand, 3)});
    // The second box lies on no annotated hand.
    const auto poses =
        handpose()->run_once(frame, std::vector<BoundBox<float>>{hand, {0.8f, 0.1f, 0.85f, 0.2f}});
    ASSERT_EQ(poses.size(), 2u);
    // The annotated gesture 3 comes back with score 0.9, and the empty box gives class 0 with
    // score 0.
    EXPECT_EQ(poses[0], std::make_pair(3, 0.9f));
    EXPECT_EQ(poses[1], std::make_pair(0, 0.0f));
    // The same 1.8 limit the crop case relies on.
    EXPECT_EQ(handpose()->maxMagnifyScale, 1.8f);
}

using ReIDHandposeDeathTest = ReIDHandpose;

TEST_F(ReIDHandposeDeathTest, RunOnceAloneChecksTheImage) {
    // The threadsafe style starts the test again in a child process for each death statement, so
    // the suite setup and earlier statements run again there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The size check is exact: two pixels short in height, or in width, ends the process.
    EXPECT_DEATH(reid()->run_once_alone(annotated_image(128, 254, {})),
                 "Check failed: height_req == pImage->height\\(\\) ");
    EXPECT_DEATH(reid()->run_once_alone(annotated_image(126, 256, {})),
                 "Check failed: width_req == pImage->width\\(\\) ");
    EXPECT_DEATH(
        {
            NetworkReID notAnImage(singleton_NetworkStore()->fetch(65), get_FrameResourceStore(65, true));
            notAnImage.run_once_alone(annotated_image(128, 256, {}));
        },
        "Check failed: inputInfo\\[0\\].enBlobType == MI_IPU_FORMAT_NV12 ");
    // The failing size, 3, follows the condition in the message.
    EXPECT_DEATH(helper::magnify_by_scale<float>({0.1f, 0.2f, 0.3f}, 1, 1, true),
                 "Check failed: box.size\\(\\) == 4 3");
    const auto wide = [] {
        KELO_MODEL_BLOB_INFO_S info;
        info.enBlobType = KELO_BLOB_FLOAT32;
        info.u32ShapeVec = {1, 1, 1, 4};
        info.u32CellStride = 16;
        info.u32BufSize = 16;
        return std::make_shared<BlobSSCFloat>(info, 2, "four", std::make_shared<MmzMemory>(16));
    }();
    const auto narrow = [] {
        KELO_MODEL_BLOB_INFO_S info;
        info.enBlobType = KELO_BLOB_FLOAT32;
        info.u32ShapeVec = {1, 1, 1, 3};
        info.u32CellStride = 12;
        info.u32BufSize = 12;
        return std::make_shared<BlobSSCFloat>(info, 2, "three", std::make_shared<MmzMemory>(12));
    }();
    // Blobs of shapes 1x1x1x4 and 1x1x1x3 cannot be compared.
    EXPECT_DEATH(wide->distance(*narrow), "Check failed: sameShape\\(another\\) ");
}
