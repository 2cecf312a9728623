// The pieces of re-identification that need no network: feature distance,
// size buckets, action names, the similarity scale, and the IoU of boxes
// whose corners come in any order.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Tasks/CallbackReId.h"

namespace {

// Builds a 1×1×1×N feature blob and copies `values` straight into its storage, so the blob's count
// equals the number of values given.
std::shared_ptr<BlobGeneral<float>> feature(std::vector<float> values) {
    auto blob =
        std::make_shared<BlobGeneral<float>>(std::vector<int>{1, 1, 1, static_cast<int>(values.size())});
    std::copy(values.begin(), values.end(), blob->data());
    return blob;
}

// Euclidean length of the whole blob, summed in double over count() elements and narrowed to float
// at the end.
float lengthOf(const BlobGeneral<float>& b) {
    double s = 0;
    for (int i = 0; i < b.count(); ++i) s += double(b.data()[i]) * b.data()[i];
    return static_cast<float>(std::sqrt(s));
}

// Each distance follows from both features being rescaled to length 20 first: {3,4,0} and
// {0.6,0.8,0} both become {12,16,0}, giving 0; {20,0,0} against {-20,0,0} gives 40; {20,0,0}
// against {0,20,0} gives 20·√2.
TEST(ReidFeatures, DistanceOfRescaledFeatures) {
    // A missing feature gives exactly float max, so those cases are compared with zero tolerance.
    constexpr float kMissing = std::numeric_limits<float>::max();
    struct Case {
        const char* name;
        std::shared_ptr<BlobGeneral<float>> a, b;
        float distance;
    };
    const Case cases[] = {
        {"same direction, other lengths", feature({3, 4, 0}), feature({0.6f, 0.8f, 0}), 0.0f},
        {"opposite directions", feature({1, 0, 0}), feature({-5, 0, 0}), 40.0f},
        {"orthogonal", feature({1, 0, 0}), feature({0, 2, 0}), 20.0f * std::sqrt(2.0f)},
        {"first missing", nullptr, feature({1, 0, 0}), kMissing},
        {"second missing", feature({1, 0, 0}), nullptr, kMissing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(reid_feature_distance(c.a, c.b), c.distance, c.distance == kMissing ? 0.0f : 1e-4f);
        // Both are left rescaled to length 20, the direction kept; a
        // missing one leaves the other as it was.
        for (const auto& f : {c.a, c.b}) {
            if (f) {
                // When one side is null, nothing is rescaled, and every such case uses a unit
                // vector, so its length stays 1.
                EXPECT_NEAR(lengthOf(*f), c.a && c.b ? 20.0f : 1.0f, 1e-4f);
            }
        }
    }
    // The same blob passed as both arguments gives exactly 0, and the blob ends at length 20:
    // element 0 is 3·20/5 = 12.
    const auto once = feature({3, 4});
    EXPECT_EQ(reid_feature_distance(once, once), 0.0f);
    EXPECT_NEAR(once->data()[0], 12.0f, 1e-5f);
}

// The threadsafe style re-runs the test binary for each death check; the regexes escape the
// parentheses of the check's text.
TEST(ReidFeaturesDeathTest, FeaturesOfDifferentLengthsAreABrokenContract) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(reid_feature_distance(feature({1, 0}), feature({1, 0, 0})),
                 "Check failed: feat_1->count\\(\\) && feat_1->count\\(\\) == feat_2->count\\(\\) ");
    // Two empty features fail the first half of the check, a count of zero, before their lengths
    // are compared.
    EXPECT_DEATH(reid_feature_distance(feature({}), feature({})), "Check failed: feat_1->count\\(\\)");
}

// The bucket is the table index nearest the box's area: 0.0625·0.125 = 0.0078125 lies 0.0022 from
// 0.01 and 0.0078 from 0, giving 1; 0.375 lies 0.125 from 0.5 and 0.175 from 0.2, giving 4.
TEST(ReidFeatures, SizeBucketIsTheNearerTableValueAroundTheArea) {
    // Table 0, 0.01, 0.04, 0.2, 0.5, 1.0; areas chosen exact in binary.
    struct Case {
        const char* name;
        BoundBox<float> box;
        // Stands for the empty optional, which a zero area, an area above 1 or swapped corners
        // produce.
        int bucket;  // -1: none
    };
    const Case cases[] = {
        {"0.0039 is nearer 0", {0, 0, 0.0625f, 0.0625f}, 0},
        {"0.0078 is nearer 0.01", {0, 0, 0.0625f, 0.125f}, 1},
        {"0.0625 is nearer 0.04", {0, 0, 0.25f, 0.25f}, 2},
        {"0.25 is nearer 0.2", {0, 0, 0.5f, 0.5f}, 3},
        {"0.375 is nearer 0.5", {0, 0, 0.75f, 0.5f}, 4},
        {"the whole picture", {0, 0, 1, 1}, 5},
        {"larger than the picture", {0, 0, 1, 1.25f}, -1},
        {"no area", {0.5f, 0.5f, 0.5f, 0.9f}, -1},
        {"corners swapped", {0.5f, 0.5f, 0.25f, 0.75f}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bucket = reid_size_bucket(c.box);
        EXPECT_EQ(bucket ? static_cast<int>(*bucket) : -1, c.bucket);
    }
}

// Each action value 0 to 4 maps to its name exactly as spelled here; any other value, negative
// ones included, prints UNKNOWN.
TEST(ReidFeatures, ActionNamesAndSimilarityScale) {
    const std::pair<int, const char*> names[] = {
        {0, "REID_IDLE"},      {1, "REID_UPDAET"}, {2, "REID_CORRECTION"}, {3, "REID_RESET"},
        {4, "REID_RETRIEVAL"}, {5, "UNKNOWN"},     {-1, "UNKNOWN"}};
    for (const auto& [value, name] : names)
        EXPECT_EQ(print_action(static_cast<ReIDAction>(value)), name) << value;

    // Similarity is 1 up to distance 5, 0 from 25 on, and linear between: 10 gives 1 − (10 − 5)/20
    // = 0.75.
    const std::pair<float, float> scale[] = {
        {4.9f, 1.0f}, {5.0f, 1.0f}, {10.0f, 0.75f}, {25.0f, 0.0f}, {25.1f, 0.0f}};
    for (const auto& [distance, similarity] : scale) {
        EXPECT_NEAR(TrackerStatusIndicator::convertDis2Simi(distance), similarity, 1e-6f) << distance;
    }
}

TEST(ReidFeatures, IouOfBoxesWithCornersInAnyOrder) {
    const BoundBox<float> a(0, 0, 0.5f, 0.5f);
    struct Case {
        const char* name;
        BoundBox<float> a, b;
        float iou;
    };
    const Case cases[] = {
        {"ordered, half overlap", a, {0.25f, 0, 0.75f, 0.5f}, 1.0f / 3},
        {"the second with its corners swapped", a, {0.75f, 0.5f, 0.25f, 0}, 1.0f / 3},
        {"both swapped, the same box", {0.5f, 0.5f, 0, 0}, {0.5f, 0.5f, 0, 0}, 1.0f},
        {"apart", a, {0.6f, 0.6f, 0.9f, 0.9f}, 0.0f},
        {"both without area: empty union", {0.2f, 0.2f, 0.2f, 0.4f}, {0.2f, 0.2f, 0.2f, 0.4f}, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both argument orders are checked, so normalising the corners of only one side would not
        // pass.
        EXPECT_NEAR(c.a.compute_iou_general(c.b), c.iou, 1e-6f);
        EXPECT_NEAR(c.b.compute_iou_general(c.a), c.iou, 1e-6f);
    }
    // The ordinary IoU sees no overlap in a box with swapped corners.
    EXPECT_EQ(a.compute_iou({0.75f, 0.5f, 0.25f, 0}), 0.0f);
}

}  // namespace
