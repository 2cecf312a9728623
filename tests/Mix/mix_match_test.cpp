// The frame reads and the box matching rules, on frames put into the
// process's frame store.

#include <gtest/gtest.h>

#include <cfloat>
#include <limits>

#include "DetectorEnv.h"
#include "Mix/MixImpl.h"
#include "kelo_util/Database.h"
#include "kelo_util/FrameResources.h"
#include "kelo_util/ParamCfg.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

// Infinity is the distance the face and box matchers hand back when nothing matches, as the empty
// and disjoint cases below expect.
constexpr float kInf = std::numeric_limits<float>::infinity();
// FLT_MAX is what distance_face2body gives a face that reaches outside the body; it differs from
// kInf because the matcher, not the distance, turns it into a miss.
constexpr float kFar = std::numeric_limits<float>::max();

// The bundled thresholds, as the service ships them.
class MixTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so every test here reads the same
    // configuration.
    static void SetUpTestSuite() { use_deploy_config(); }
};

// Commits a frame holding the class and part detections (and an image slot).
void publish(const DetectorResult& classRois, const DetectorResult& partRois = {},
             const ImageBase::Ptr& large = nullptr) {
    // Static, so each call in the process commits a new id (1001, 1002, ...) and the reads see the
    // frame published last; the second publish in the largest-box test depends on that.
    static int64_t fid = 1000;
    ++fid;
    auto store = singleton_FrameResourceStore();
    // The mask asks for three slots, and the returned map is keyed by the same bits: 8 gets the
    // class detections, 16 the part detections and 2 the image, which stays null when none is
    // passed.
    auto map = store->prepare(fid, 2 | 8 | 16, 1, 1);
    convert<DetectorClassRois>(map.at(8), "test")->put(classRois);
    convert<DetectorPartRois>(map.at(16), "test")->put(partRois);
    convert<ResourceImage>(map.at(2), "test")->set_image(large);
    // Everything is written between prepare and commit with the same mask; the fetch calls in the
    // tests run only after this returns.
    store->commit(fid, 2 | 8 | 16);
}

// Corners are x0, y0, x1, y1 in frame fractions, so sb(0.8f, 0, 0, 0.5f, 0.5f) is the top-left
// quarter of the frame with score 0.8.
ScoredBBox<float> sb(float s, float x0, float y0, float x1, float y1) {
    return {s, {x0, y0, x1, y1}};
}

// Each corner is compared within 1e-5 because corners computed through products such as 1.7778f *
// 0.2f do not equal the literal exactly.
void expectBox(const BoundBox<float>& got, const BoundBox<float>& want) {
    EXPECT_NEAR(got.x0, want.x0, 1e-5);
    EXPECT_NEAR(got.y0, want.y0, 1e-5);
    EXPECT_NEAR(got.x1, want.x1, 1e-5);
    EXPECT_NEAR(got.y1, want.y1, 1e-5);
}

}  // namespace

// The one-list overload gives the index and score of a box holding the point, or -1 and -1.0 when
// none does. Edges and corners count as inside. Among several holding boxes the one whose centre
// is nearest the point wins, whatever its score, and the earlier one wins a tie.
TEST_F(MixTest, PointMatchOverOneList) {
    struct Case {
        const char* name;
        Point<float> p;
        std::vector<ScoredBBox<float>> boxes;
        int index;
        float score;
    };
    // Nearer centre: for (0.3, 0.3) the full-frame box has its centre about 0.28 away and the
    // small box has its centre on the point, so index 1 wins with score 0.1 over 0.9. Equal
    // distance: both boxes are centred on (0.5, 0.5), so index 0 stays.
    const Case cases[] = {
        {"no box", {0.5f, 0.5f}, {}, -1, -1.0f},
        {"outside", {0.9f, 0.9f}, {sb(0.8f, 0, 0, 0.5f, 0.5f)}, -1, -1.0f},
        {"on the right edge", {0.5f, 0.2f}, {sb(0.8f, 0, 0, 0.5f, 0.5f)}, 0, 0.8f},
        {"on the top-left corner", {0.0f, 0.0f}, {sb(0.8f, 0, 0, 0.5f, 0.5f)}, 0, 0.8f},
        {"nearer centre wins",
         {0.3f, 0.3f},
         {sb(0.9f, 0, 0, 1, 1), sb(0.1f, 0.2f, 0.2f, 0.4f, 0.4f)},
         1,
         0.1f},
        {"equal distance keeps the earlier",
         {0.5f, 0.5f},
         {sb(0.3f, 0.2f, 0.2f, 0.8f, 0.8f), sb(0.7f, 0.3f, 0.3f, 0.7f, 0.7f)},
         0,
         0.3f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = best_match_roi_by_point(c.p, c.boxes);
        EXPECT_EQ(got.first, c.index);
        EXPECT_FLOAT_EQ(got.second, c.score);
    }
}

// The per-type overload answers (type, index, score). With no usable hit it gives (0, -1, 0.0), a
// score of 0.0 rather than the -1.0 of the one-list form. A holding box whose score is 0 does not
// count as a hit.
TEST_F(MixTest, PointMatchAcrossTypesNeverReturnsAZeroScore) {
    MapCate2Rois rois{{1, {sb(0.0f, 0, 0, 1, 1)}}, {4, {}}};
    EXPECT_EQ(best_match_roi_by_point({0.5f, 0.5f}, rois), std::make_tuple(0ull, -1, 0.0f));
    // Types 2 and 8 both hold the point and are centred on it; the expected answer is type 2,
    // index 0, score 0.6.
    rois[2] = {sb(0.6f, 0.4f, 0.4f, 0.6f, 0.6f)};
    rois[8] = {sb(0.4f, 0.3f, 0.3f, 0.7f, 0.7f)};
    EXPECT_EQ(best_match_roi_by_point({0.5f, 0.5f}, rois), std::make_tuple(2ull, 0, 0.6f));
}

// The face distances are zero for the two faces fully inside, 0.075 for the offset one, and
// FLT_MAX for the face whose right side (0.75) passes the body's (0.7).
TEST_F(MixTest, FaceToBodyDistanceAndMatch) {
    const BoundBox<float> body(0.3f, 0.1f, 0.7f, 0.9f);
    struct Case {
        const char* name;
        BoundBox<float> face;
        float distance;
    };
    const Case cases[] = {
        {"offset face", {0.55f, 0.15f, 0.65f, 0.25f}, 0.075f},
        {"centred, low", {0.45f, 0.6f, 0.55f, 0.7f}, 0.0f},
        {"top at the body's top", {0.6f, 0.1f, 0.7f, 0.2f}, 0.0f},
        {"half outside", {0.65f, 0.2f, 0.75f, 0.3f}, kFar},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(distance_face2body(c.face, body), c.distance, 1e-6);
    }
    // With no bodies the match is (-1, infinity).
    EXPECT_EQ(best_match_bodyroi_by_face(cases[0].face, {}), std::make_pair(-1, kInf));
    // The first body (0 to 0.2) does not hold the face, so the second is chosen with the same
    // 0.075 that distance_face2body gave.
    const auto hit = best_match_bodyroi_by_face(cases[0].face, {{0.0f, 0.0f, 0.2f, 0.2f}, body});
    EXPECT_EQ(hit.first, 1);
    EXPECT_NEAR(hit.second, 0.075f, 1e-6);
    // A FLT_MAX distance is a miss even with a single body: the answer is (-1, infinity), not (0,
    // FLT_MAX).
    EXPECT_EQ(best_match_bodyroi_by_face(cases[3].face, {body}), std::make_pair(-1, kInf));
}

// A box matched against itself scores 0.0 and is chosen, while a box with no overlap leaves the
// result at (-1, infinity), so a lower value is the better match.
TEST_F(MixTest, BoxToBoxMatch) {
    const BoundBox<float> a(0.1f, 0.1f, 0.5f, 0.5f);
    EXPECT_EQ(best_match_roi_by_roi(a, {{0.6f, 0.6f, 0.9f, 0.9f}, a}), std::make_pair(1, 0.0f));
    EXPECT_EQ(best_match_roi_by_roi(a, {{0.6f, 0.6f, 0.9f, 0.9f}}), std::make_pair(-1, kInf));
}

// The customised matcher keeps the box the comparator prefers and reports the value function on
// it. Boxes of area 0.01 and 0.5 x 0.4 = 0.2 give index 1 and 0.2. An empty list gives FLT_MIN,
// the smallest positive normal float, not a negative number.
TEST_F(MixTest, CustomisedMatch) {
    const auto larger = [](const ScoredBBox<float>& a, const ScoredBBox<float>& b) {
        return a.box.area() > b.box.area();
    };
    const auto area = [](const ScoredBBox<float>& a) { return a.box.area(); };
    EXPECT_EQ(best_match_roi_with_customized_method(std::vector<ScoredBBox<float>>{}, larger, area),
              std::make_pair(-1, FLT_MIN));
    const auto got = best_match_roi_with_customized_method(
        std::vector<ScoredBBox<float>>{sb(1, 0, 0, 0.1f, 0.1f), sb(1, 0, 0, 0.5f, 0.4f)}, larger, area);
    EXPECT_EQ(got.first, 1);
    EXPECT_NEAR(got.second, 0.2f, 1e-6);
    // Across types a zero-area box never wins.
    MapCate2Rois rois{{1, {sb(1, 0.2f, 0.2f, 0.2f, 0.6f)}}};
    EXPECT_EQ(best_match_roi_with_customized_method(rois, larger, area), std::make_tuple(0ull, -1, FLT_MIN));
    rois[2] = {sb(1, 0, 0, 0.5f, 0.4f)};
    rois[4] = {sb(1, 0, 0, 0.5f, 0.2f)};
    EXPECT_EQ(std::get<0>(best_match_roi_with_customized_method(rois, larger, area)), 2ull);
}

// Each get_square_box_* keeps one side of the roi and sets the other from it through the factor
// 1.7778 in landscape or 0.5625 in portrait. The square is placed at the roi's centre, top or
// bottom.
TEST_F(MixTest, SquareBoxes) {
    struct Case {
        const char* name;
        BoundBox<float> roi;
        bool landscape;
        BoundBox<float> centre, top, bottom;
    };
    // Tall in pixels: width 0.2, height 0.8; the square is 0.2 x 0.35556.
    const float sq = 1.7778f * 0.2f;
    // Tall landscape keeps x 0.4 to 0.6 with a height of 0.2 x 1.7778 = 0.3556, so the centred
    // square spans y 0.3222 to 0.6778. Wide landscape keeps y with a width of 0.2 / 1.7778 =
    // 0.1125 around x 0.5, the same for all three anchors, since they differ only in y. Tall
    // portrait gets a height of 0.6 x 0.5625 = 0.3375.
    const Case cases[] = {
        {"tall, landscape",
         {0.4f, 0.1f, 0.6f, 0.9f},
         true,
         {0.4f, 0.5f - sq / 2, 0.6f, 0.5f + sq / 2},
         {0.4f, 0.1f, 0.6f, 0.1f + sq},
         {0.4f, 0.9f - sq, 0.6f, 0.9f}},
        {"wide, landscape",
         {0.1f, 0.4f, 0.9f, 0.6f},
         true,
         {0.5f - 0.1f / 1.7778f, 0.4f, 0.5f + 0.1f / 1.7778f, 0.6f},
         {0.5f - 0.1f / 1.7778f, 0.4f, 0.5f + 0.1f / 1.7778f, 0.6f},
         {0.5f - 0.1f / 1.7778f, 0.4f, 0.5f + 0.1f / 1.7778f, 0.6f}},
        {"tall, portrait",
         {0.2f, 0.1f, 0.8f, 0.9f},
         false,
         {0.2f, 0.5f - 0.5625f * 0.6f / 2, 0.8f, 0.5f + 0.5625f * 0.6f / 2},
         {0.2f, 0.1f, 0.8f, 0.1f + 0.5625f * 0.6f},
         {0.2f, 0.9f - 0.5625f * 0.6f, 0.8f, 0.9f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectBox(get_square_box_of_center(c.roi, c.landscape), c.centre);
        expectBox(get_square_box_of_top(c.roi, c.landscape), c.top);
        expectBox(get_square_box_of_bottom(c.roi, c.landscape), c.bottom);
    }
}

// Published: type 1 with boxes of area 0.04 and 0.25, type 2 with one box of 0.36, type 4 empty,
// and part type 1024 with one box. The plain read returns all three class types, the empty one
// included; type 8 was never published and reads empty.
TEST_F(MixTest, ReadsOfTheNewestFrameAndTheLargestBox) {
    publish({{1, {sb(0.9f, 0, 0, 0.2f, 0.2f), sb(0.8f, 0.5f, 0.5f, 1, 1)}},
             {2, {sb(0.7f, 0, 0, 0.6f, 0.6f)}},
             {4, {}}},
            {{1024, {sb(0.6f, 0.1f, 0.1f, 0.2f, 0.2f)}}});
    const MapCate2Rois all = fetch_classRois();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all.at(1).size(), 2u);
    EXPECT_TRUE(all.at(4).empty());
    EXPECT_TRUE(fetch_classRois(8).empty());
    EXPECT_EQ(fetch_partRois(1024).size(), 1u);
    EXPECT_TRUE(fetch_classRois_largeImage().second);

    // With no type given, the largest box over all types is chosen: type 2 at 0.36, score 0.7. For
    // type 1 it is the 0.25 box with score 0.8, not the 0.9 one, so area decides, not score. An
    // empty or absent type gives null.
    const auto largest = fetch_classMaxRoi();
    EXPECT_EQ(largest.first, 2u);
    ASSERT_TRUE(largest.second);
    EXPECT_FLOAT_EQ(largest.second->score, 0.7f);
    EXPECT_FLOAT_EQ(fetch_classMaxRoi(1)->score, 0.8f);
    EXPECT_FALSE(fetch_classMaxRoi(4));
    EXPECT_FALSE(fetch_classMaxRoi(16));

    // A newer frame with only empty lists replaces the old one for every read, giving type 0 and
    // no box.
    publish({{1, {}}, {2, {}}});
    EXPECT_EQ(fetch_classMaxRoi().first, 0u);
    EXPECT_FALSE(fetch_classMaxRoi().second);
}

// No image comes back: the index is -1, the pointer is null, and the miss is logged at warning
// severity.
TEST_F(MixTest, ImageReadsWithoutAFrameWarn) {
    LogCapture log;
    const auto got = fetch_small_image();
    EXPECT_EQ(got.first, -1);
    EXPECT_FALSE(got.second);
    EXPECT_TRUE(log.contains("can not fetch_byunion for small image", google::GLOG_WARNING));
}

// Detection runs again on the crop and maps results back to frame fractions, so the person box
// returns near (0.5, 0.2, 0.7, 0.9). The second subject spans x 0 to 0.2, left of the crop's 0.4,
// so type 2 is absent or empty.
TEST_F(MixTest, CropReDetectionGivesFrameCoordinates) {
    AnnotatedObject person = subject(1, {0.5f, 0.2f, 0.7f, 0.9f});
    person.hasFace = true;
    person.face = {0.56f, 0.22f, 0.64f, 0.34f};
    // A cat outside the crop is not found.
    publish({}, {}, annotated_image(1920, 1080, {person, subject(2, {0.0f, 0.0f, 0.2f, 0.3f})}));
    const BoundBox<float> crop(0.4f, 0.1f, 0.8f, 1.0f);
    // Half a network input pixel of the crop, plus the decoder's step.
    const float tolerance = 0.4f / 512 + 1e-3f;

    const MapCate2Rois classes = fetch_classRois_by_crop(crop);
    ASSERT_EQ(classes.at(1).size(), 1u);
    EXPECT_TRUE(classes.count(2) == 0 || classes.at(2).empty());
    const BoundBox<float> body = classes.at(1)[0].box;
    EXPECT_NEAR(body.x0, 0.5f, tolerance);
    EXPECT_NEAR(body.y0, 0.2f, tolerance);
    EXPECT_NEAR(body.x1, 0.7f, tolerance);
    EXPECT_NEAR(body.y1, 0.9f, tolerance);
    EXPECT_TRUE(fetch_classRois_by_crop(crop, 8).empty());

    // The face set on the person is reported as part type 1024, also in frame coordinates; only
    // its left and bottom sides are checked.
    const auto faces = fetch_partRois_by_crop(crop, 1024);
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_NEAR(faces[0].box.x0, 0.56f, tolerance);
    EXPECT_NEAR(faces[0].box.y1, 0.34f, tolerance);
}

// Outlines are coloured by type: 1 in red, 1024 in blue, 4096 in green. Only the luma plane is
// compared against to_yuv of each colour; lumaAt reads one byte at row y * height and column x *
// width, going through the stride.
TEST_F(MixTest, DrawingPaintsOutlinesInTheColourOfTheType) {
    const auto image = std::make_shared<ImageBase>(200, 100);
    const auto lumaAt = [&](float x, float y) {
        return image->luma()[int(y * image->height()) * image->stride() + int(x * image->width())];
    };
    draw_rois(image, MapCate2Rois{{1, {sb(1, 0.1f, 0.1f, 0.4f, 0.5f)}},
                                  {1024, {sb(1, 0.6f, 0.1f, 0.9f, 0.5f)}},
                                  {4096, {sb(1, 0.1f, 0.6f, 0.4f, 0.9f)}}});
    // x 0.1 lies on the left edge of the type 1 box, x 0.6 on that of the 1024 box, and y 0.6 on
    // the top edge of the 4096 box.
    EXPECT_EQ(lumaAt(0.1f, 0.3f), to_yuv({255, 0, 0}).y);
    EXPECT_EQ(lumaAt(0.6f, 0.3f), to_yuv({0, 0, 255}).y);
    EXPECT_EQ(lumaAt(0.25f, 0.6f), to_yuv({0, 255, 0}).y);
    EXPECT_EQ(lumaAt(0.25f, 0.3f), 0) << "inside stays untouched";

    MarkedFaceRois faces;
    faces.faces.resize(1);
    faces.faces[0].box = {0.45f, 0.55f, 0.55f, 0.95f};
    faces.faces[0].landmarks = {{0.5f, 0.75f}};
    // A marked face gets a blue outline and its landmarks are painted yellow: (0.45, 0.7) lies on
    // the face box's left side and (0.5, 0.75) is its one landmark.
    draw_marked_face_rois(image, faces);
    EXPECT_EQ(lumaAt(0.45f, 0.7f), to_yuv({0, 0, 255}).y);
    EXPECT_EQ(lumaAt(0.5f, 0.75f), to_yuv({255, 255, 0}).y);
    // A box reaching outside the image is clipped, not a fault.
    draw_rois(image, std::vector<BoundBox<float>>{{-0.5f, -0.5f, 1.5f, 1.5f}}, 255, 255, 255);
}
