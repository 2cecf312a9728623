/*
 * Tests UNBox, a four-corner box with a score. Corners go clockwise in image coordinates from the
 * top-left, p0 to p3. The tests cover the regularity and containment checks, corner reordering,
 * and the functions that derive a new box, which score it 1 and leave the source unchanged. They
 * also cover clipping, the 36-byte serialization, printing, padding towards a square and random
 * inner points. is_reasonable reads its region and thresholds from the parameter store singleton.
 * The suite loads the bundled landscape file once. The store death tests load their own file
 * inside each child process instead.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "DetectorEnv.h"
#include "Networks/SBDFunc.h"
#include "kelo_util/ParamStore.h"
#include "support/Hex.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

// Score 0.5 unless given, so tests that check the score can tell a kept score from a new one.
UNBox box(Point<float> a, Point<float> b, Point<float> c, Point<float> d, float score = 0.5f) {
    UNBox u;
    u.p0 = a;
    u.p1 = b;
    u.p2 = c;
    u.p3 = d;
    u.score = score;
    return u;
}

const UNBox kUnit = box({0, 0}, {1, 0}, {1, 1}, {0, 1});

void expectPoint(const Point<float>& got, const Point<float>& want) {
    EXPECT_NEAR(got.x, want.x, 1e-6);
    EXPECT_NEAR(got.y, want.y, 1e-6);
}

void expectCorners(const UNBox& got, const UNBox& want) {
    expectPoint(got.p0, want.p0);
    expectPoint(got.p1, want.p1);
    expectPoint(got.p2, want.p2);
    expectPoint(got.p3, want.p3);
}

class UNBoxTest : public ::testing::Test {
protected:
    // is_reasonable reads the bundled landscape store: region centre (0.5,
    // 0.5), 0.9 x 0.9, thresholds 0.15.
    static void SetUpTestSuite() {
        const std::string& root = use_deploy_config();
        singleton_ParamStore(root + "/config/common/param_landscape.json", false, 0, true);
    }
};

}  // namespace

TEST_F(UNBoxTest, UnitSquare) {
    EXPECT_TRUE(kUnit.is_regular());
    expectPoint(kUnit.center(), {0.75f, 0.25f});
    for (const Point<float>& q : {Point<float>(0.5f, 0.5f), Point<float>(0, 0), Point<float>(1, 0),
                                  Point<float>(1, 1), Point<float>(0, 1), Point<float>(0.5f, 0),
                                  Point<float>(1, 0.3f), Point<float>(0.2f, 1), Point<float>(0, 0.7f)}) {
        // Points on the edges and corners count as inside.
        EXPECT_TRUE(kUnit.contains(q)) << q.x << ", " << q.y;
    }
    EXPECT_FALSE(kUnit.contains({1.01f, 0.5f}));
    EXPECT_EQ(kUnit.extern_bbox(), BoundBox<float>(0, 0, 1, 1));
    EXPECT_FLOAT_EQ(kUnit.scale(), 1.0f);
}

TEST_F(UNBoxTest, OrderNamesTheRotationAndReorderUndoesIt) {
    struct Case {
        const char* name;
        UNBox listed;
        int order;
    };
    // order gives the index of the canonical corner the list starts from. A counter-clockwise
    // listing gives -1, and reorder then returns false and leaves the corners as listed. The score
    // survives either way.
    const Case cases[] = {
        {"canonical", box({0, 0}, {1, 0}, {1, 1}, {0, 1}, 0.7f), 0},
        {"from top-right", box({1, 0}, {1, 1}, {0, 1}, {0, 0}, 0.7f), 1},
        {"from bottom-right", box({1, 1}, {0, 1}, {0, 0}, {1, 0}, 0.7f), 2},
        {"from bottom-left", box({0, 1}, {0, 0}, {1, 0}, {1, 1}, 0.7f), 3},
        {"mirror image", box({0, 0}, {0, 1}, {1, 1}, {1, 0}, 0.7f), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UNBox b = c.listed;
        EXPECT_EQ(b.order(b.p0, b.p1, b.p2, b.p3), c.order);
        EXPECT_EQ(b.reorder(), c.order >= 0);
        expectCorners(b, c.order >= 0 ? kUnit : c.listed);
        EXPECT_EQ(b.score, 0.7f);
    }
}

TEST_F(UNBoxTest, IsRegularLogsTheFirstFailingTest) {
    struct Case {
        const char* name;
        UNBox b;
        const char* line;  // null: regular
    };
    // The cases expect the checks in this order: coordinates, then the top, bottom, left and right
    // edges. Only the first failure is logged. An edge at exactly 45 degrees passes: the top edge
    // from (0.1, 0.1) to (0.4, 0.4) has dx = dy.
    const Case cases[] = {
        {"p1.x equal to p0.x", box({0.1f, 0.1f}, {0.1f, 0.1f}, {0.9f, 0.9f}, {0.1f, 0.9f}), "cord invalid."},
        {"NaN corner", box({0.1f, 0.1f}, {NAN, 0.1f}, {0.9f, 0.9f}, {0.1f, 0.9f}), "cord invalid."},
        {"top edge steeper than 45", box({0.1f, 0.5f}, {0.2f, 0.1f}, {0.5f, 0.6f}, {0.1f, 0.9f}),
         "p0-p1 skew invalid."},
        {"bottom edge", box({0.1f, 0.1f}, {0.9f, 0.1f}, {0.5f, 0.9f}, {0.4f, 0.2f}), "p3-p2 skew invalid."},
        {"left edge flatter than 45", box({0.1f, 0.1f}, {0.9f, 0.1f}, {0.9f, 0.5f}, {0.5f, 0.3f}),
         "p0-p3 skew invalid."},
        {"right edge", box({0.1f, 0.1f}, {0.5f, 0.1f}, {0.9f, 0.3f}, {0.1f, 0.9f}), "p1-p2 skew invalid."},
        {"top edge at exactly 45", box({0.1f, 0.1f}, {0.4f, 0.4f}, {0.4f, 0.9f}, {0.1f, 0.9f}), nullptr},
        {"parallelogram", box({0.2f, 0.2f}, {0.6f, 0.2f}, {0.8f, 0.6f}, {0.4f, 0.6f}), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_EQ(c.b.is_regular(), c.line == nullptr);
        const auto lines = log.find("invalid.", google::GLOG_WARNING);
        if (c.line) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], c.line);
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

TEST_F(UNBoxTest, ContainsNeedsTheExtentsOfAllFourEdges) {
    const UNBox parallelogram = box({0.2f, 0.2f}, {0.6f, 0.2f}, {0.8f, 0.6f}, {0.4f, 0.6f});
    // (0.5, 0.4) lies between both pairs of edges.
    EXPECT_TRUE(parallelogram.contains({0.5f, 0.4f}));
    // Inside the shape, but beyond the top edge's x-extent.
    EXPECT_FALSE(parallelogram.contains({0.65f, 0.45f}));
}

TEST_F(UNBoxTest, MoveToNearestStartsFivePercentTowardsTheCentre) {
    // Worked example: the first candidate is 5% of the way to centre() (0.75, 0.25), so 0.5 + 0.05
    // * 0.25 = 0.5125.
    expectPoint(kUnit.move_to_nearest({0.5f, 0.5f}), {0.5125f, 0.4875f});
    // From outside: the first step that lands inside.
    expectPoint(kUnit.move_to_nearest({-0.45f, 0.25f}), {0.03f, 0.25f});
    // A box that holds none of the candidates gives its centre.
    const UNBox thin = box({0.1f, 0.1f}, {0.1f, 0.1f}, {0.1f, 0.1f}, {0.1f, 0.1f});
    // A box collapsed to one point holds none of the candidates.
    expectPoint(thin.move_to_nearest({0.9f, 0.9f}), thin.center());
}

TEST_F(UNBoxTest, NewBoxesScoreOneAndLeaveTheBoxAlone) {
    // Centre (0.5, 0.3), bounding-box area 0.16.
    UNBox b = box({0.2f, 0.2f}, {0.6f, 0.2f}, {0.6f, 0.6f}, {0.2f, 0.6f}, 0.4f);
    const UNBox before = b;
    struct Case {
        const char* name;
        UNBox got;
        UNBox want;
    };
    // move_to_center shifts the box by the offset from (0.5, 0.3) to (0.6, 0.4), 0.1 in each axis.
    // scale_to_area(0.04) quarters the 0.16 area, which matches scaled_unbox(0.5). The
    // padding_inner case expects the square back unchanged.
    const Case cases[] = {
        {"move_to_center", b.move_to_center({0.6f, 0.4f}),
         box({0.3f, 0.3f}, {0.7f, 0.3f}, {0.7f, 0.7f}, {0.3f, 0.7f})},
        {"scaled_unbox", b.scaled_unbox(0.5f),
         box({0.35f, 0.25f}, {0.55f, 0.25f}, {0.55f, 0.45f}, {0.35f, 0.45f})},
        {"scale_to_area", b.scale_to_area(0.04f),
         box({0.35f, 0.25f}, {0.55f, 0.25f}, {0.55f, 0.45f}, {0.35f, 0.45f})},
        {"shot_on_point below the smallest window", b.shot_on_point({0.9f, 0.9f}, 0.5f, 0.01f),
         box({0.35f, 0.25f}, {0.55f, 0.25f}, {0.55f, 0.45f}, {0.35f, 0.45f})},
        {"shot_on_point about the board's size", b.shot_on_point({0.9f, 0.9f}, 0.25f, 0.15f), before},
        {"shot_on_point centred on a reachable point", b.shot_on_point({0.4f, 0.3f}, 0.25f, 0.04f),
         box({0.25f, 0.25f}, {0.45f, 0.25f}, {0.45f, 0.45f}, {0.25f, 0.45f})},
        {"padding_inner", b.padding_inner(), before},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectCorners(c.got, c.want);
        EXPECT_EQ(c.got.score, 1.0f);
    }
    // All the calls above returned new boxes, so b keeps its corners and score.
    expectCorners(b, before);
    EXPECT_EQ(b.score, 0.4f);
}

TEST_F(UNBoxTest, ClipClampsEveryCornerIntoTheImage) {
    UNBox b = box({-0.2f, 0.1f}, {1.3f, -0.1f}, {0.9f, 1.5f}, {0.1f, 0.9f}, 0.3f);
    // Each coordinate is clamped to 0 .. 1 on its own, so corners may move along one axis only.
    b.clip();
    expectCorners(b, box({0, 0.1f}, {1, 0}, {0.9f, 1}, {0.1f, 0.9f}));
    EXPECT_EQ(b.score, 0.3f);
}

TEST_F(UNBoxTest, SerializeWritesTheScoreFirst) {
    const UNBox b = box({0.1f, 0.2f}, {0.8f, 0.2f}, {0.8f, 0.7f}, {0.1f, 0.7f}, 0.9f);
    // Four bytes more than needed, filled with 0xee, show where the write stops.
    std::string bytes(40, '\xee');
    // 36 bytes are nine 4-byte floats, the score and eight coordinates. The return value is the
    // count written.
    EXPECT_EQ(b.serialize(reinterpret_cast<uint8_t*>(&bytes[0]), 40), 36);
    EXPECT_EQ(hexOf(bytes),
              "66 66 66 3f cd cc cc 3d cd cc 4c 3e cd cc 4c 3f cd cc 4c 3e cd cc 4c 3f 33 33 33 3f "
              "cd cc cc 3d 33 33 33 3f ee ee ee ee");
}

TEST_F(UNBoxTest, PrintGivesFiveLines) {
    const UNBox b = box({0.1f, 0.2f}, {0.8f, 0.2f}, {0.8f, 0.7f}, {0.1f, 0.7f}, 0.9f);
    // Values are printed in short form, 0.1 and not 0.100000.
    EXPECT_EQ(b.print(), "p0: 0.1, 0.2\np1: 0.8, 0.2\np2: 0.8, 0.7\np3: 0.1, 0.7\nscore: 0.9");
}

TEST_F(UNBoxTest, PaddingExtendsTowardsASquareWithinTheImage) {
    struct Case {
        const char* name;
        UNBox b;
        UNBox want;
    };
    // When width and height are within 5%, the 1.0 x 1.02 box is kept, even though x = -0.1 lies
    // outside the image. A 0.4 x 0.2 box at the top grows only downwards, to 0.4. A 0.2-wide tall
    // box gains 0.1 on each side. Beside the left edge, only 0.05 is free there, so the right side
    // takes the other 0.15.
    const Case cases[] = {
        {"edge sums within 5 %: unchanged, not clipped",
         box({-0.1f, 0}, {0.9f, 0}, {0.9f, 1.02f}, {-0.1f, 1.02f}),
         box({-0.1f, 0}, {0.9f, 0}, {0.9f, 1.02f}, {-0.1f, 1.02f})},
        {"wide box at the top: downwards only", box({0.2f, 0}, {0.6f, 0}, {0.6f, 0.2f}, {0.2f, 0.2f}),
         box({0.2f, 0}, {0.6f, 0}, {0.6f, 0.4f}, {0.2f, 0.4f})},
        {"tall box with room: both sides", box({0.4f, 0.2f}, {0.6f, 0.2f}, {0.6f, 0.6f}, {0.4f, 0.6f}),
         box({0.3f, 0.2f}, {0.7f, 0.2f}, {0.7f, 0.6f}, {0.3f, 0.6f})},
        {"tall box at the left edge: the left end takes what room it has",
         box({0.05f, 0.2f}, {0.25f, 0.2f}, {0.25f, 0.6f}, {0.05f, 0.6f}),
         box({0, 0.2f}, {0.4f, 0.2f}, {0.4f, 0.6f}, {0, 0.6f})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UNBox got = c.b.padding();
        expectCorners(got, c.want);
        EXPECT_EQ(got.score, 1.0f);
    }
}

TEST_F(UNBoxTest, RandomInnerPointLiesInsideOrGivesUp) {
    const UNBox b = box({0.2f, 0.2f}, {0.6f, 0.2f}, {0.6f, 0.6f}, {0.2f, 0.6f});
    // Twenty draws, each expected inside the box.
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(b.contains(b.random_inner_point()));
    // No point of the 0.01 grid lies between x = 0.101 and 0.109.
    const UNBox thin = box({0.101f, 0.1f}, {0.109f, 0.1f}, {0.109f, 0.9f}, {0.101f, 0.9f});
    // With no grid point between the two sides, the box's centre comes back.
    expectPoint(thin.random_inner_point(), thin.center());
}

TEST_F(UNBoxTest, IsReasonableInsideTheRegionOrNearTheCentre) {
    struct Case {
        const char* name;
        UNBox b;
        bool reasonable;
    };
    // The region is 0.05 to 0.95 in both axes. A box past the region still counts when it is
    // centred. The failing cases sit 0.16 off centre along x, y or both, just past 0.15.
    const Case cases[] = {
        {"inside the region", box({0.06f, 0.06f}, {0.94f, 0.06f}, {0.94f, 0.94f}, {0.06f, 0.94f}), true},
        {"outside, centred", box({0, 0.1f}, {1, 0.1f}, {1, 0.9f}, {0, 0.9f}), true},
        {"outside, off in x", box({0.32f, 0}, {1, 0}, {1, 1}, {0.32f, 1}), false},
        {"outside, off in y", box({0.3f, 0.32f}, {0.7f, 0.32f}, {0.7f, 1}, {0.3f, 1}), false},
        {"outside, off in both", box({0.6f, 0}, {1, 0}, {1, 0.4f}, {0.6f, 0.4f}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.b.is_reasonable(), c.reasonable);
    }
}

using UNBoxDeathTest = UNBoxTest;

TEST_F(UNBoxDeathTest, SerializeIntoLessThan36BytesEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    uint8_t buffer[36];
    // One byte short of the 36 needed.
    EXPECT_DEATH(kUnit.serialize(buffer, 35), "Check failed: size >= 36 ");
}

namespace {

// The landscape store is read once per process: these cases load their own
// in the death test's fresh process (the suite loads none beforehand).
void loadLandscapeStore(const std::string& text) {
    // Static, so the directory and its file outlive each call in the process.
    static TempDir dir;
    singleton_ParamStore(dir.write("param_landscape.json", text), false, 0, true);
}

}  // namespace

TEST(UNBoxStoreDeathTest, IsReasonableWithThresholdsZeroOrAMalformedRegion) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const UNBox inside = box({0.3f, 0.3f}, {0.7f, 0.3f}, {0.7f, 0.7f}, {0.3f, 0.7f});
    const UNBox centredOutside = box({0, 0}, {1, 0}, {1, 1}, {0, 1});
    // The store has to be loaded inside the child, so the exit code carries the result back: 0
    // only when both checks come out as expected. With zero thresholds, a box inside the region
    // passes and a centred box outside it fails.
    EXPECT_EXIT(
        {
            loadLandscapeStore(R"({"Unbox_Reasonable_BBox": [0.5, 0.5, 0.8, 0.8],
                "Unbox_Reasonable_dx_th": 0, "Unbox_Reasonable_dy_th": 0})");
            std::exit(inside.is_reasonable() && !centredOutside.is_reasonable() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // A region of three values instead of four ends the process at the size check.
    EXPECT_DEATH(
        {
            loadLandscapeStore(R"({"Unbox_Reasonable_BBox": [0.5, 0.5, 0.8]})");
            inside.is_reasonable();
        },
        "Check failed: unbox_reasonable_bbox_vec.size\\(\\) == 4 ");
}
