/*
 * Tests BoundBox in normalised coordinates: the centre-size and corner forms, IoU and clipping,
 * growing a box to a minimum pixel size with reserve, projecting into and back out of a reference
 * box, and the coverage shares. Empty and inverted boxes are checked throughout, and they must
 * give zero, never a division by zero. ScoredBBox is checked for keeping its own copy of the box,
 * and Point for equality.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelo_core/BoundBox.h"

TEST(BoundBox, CentreAndCornerForms) {
    BoundBox<float> box;
    // With false the four values are read as centre and size: centre (0.5, 0.5), width 0.5 and
    // height 0.25 give corners 0.5 ± 0.25 across and 0.5 ± 0.125 down.
    box.reset({0.5f, 0.5f, 0.5f, 0.25f}, false, true);
    EXPECT_FLOAT_EQ(box.x0, 0.25f);
    EXPECT_FLOAT_EQ(box.y0, 0.375f);
    EXPECT_FLOAT_EQ(box.x1, 0.75f);
    EXPECT_FLOAT_EQ(box.y1, 0.625f);
    // vec(false) returns the centre form, so the centre and the height come back unchanged.
    const auto centre = box.vec(false);
    EXPECT_FLOAT_EQ(centre[0], 0.5f);
    EXPECT_FLOAT_EQ(centre[3], 0.25f);

    // With true the four values are taken as corners, and vec(true) returns them as they are.
    box.reset({0.1f, 0.2f, 0.3f, 0.4f}, true, true);
    EXPECT_EQ(box.vec(true), (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}));
}

TEST(BoundBox, IouAndClip) {
    const BoundBox<float> a(0, 0, 0.5f, 0.5f);
    const BoundBox<float> b(0.25f, 0.25f, 0.75f, 0.75f);
    // The overlap is 0.25 x 0.25 = 0.0625 and each box has area 0.25, so the IoU is 0.0625 /
    // 0.4375, about 0.143.
    EXPECT_NEAR(a.compute_iou(b), 0.0625 / (0.25 + 0.25 - 0.0625), 1e-6);
    EXPECT_EQ(a.compute_iou(BoundBox<float>(0.6f, 0.6f, 0.9f, 0.9f)), 0.0f);
    BoundBox<float> c(-0.2f, 0.1f, 1.3f, 0.9f);
    // Only the coordinates outside [0, 1] move; 0.1 and 0.9 stay.
    c.clip(0, 1);
    EXPECT_EQ(c, BoundBox<float>(0, 0.1f, 1, 0.9f));
}

namespace {

constexpr float kTol = 1e-6f;

void expectBox(const BoundBox<float>& got, const BoundBox<float>& want) {
    EXPECT_NEAR(got.x0, want.x0, kTol);
    EXPECT_NEAR(got.y0, want.y0, kTol);
    EXPECT_NEAR(got.x1, want.x1, kTol);
    EXPECT_NEAR(got.y1, want.y1, kTol);
}

}  // namespace

TEST(BoundBox, ReserveGrowsAboutTheCentreToTheMinimumPixels) {
    // A 512 x 288 frame: 24 pixels are 0.046875 of its width, 1/12 of its height.
    const float w24 = 24.0f / 512, h24 = 24.0f / 288;
    struct Case {
        const char* name;
        BoundBox<float> box;
        BoundBox<float> expected;
    };
    // In the narrow case the width 0.01 is below 24 / 512, about 0.0469, so the box grows about
    // its centre 0.505 to 0.505 ± 0.0234, while its height 0.2 already exceeds 1/12 and stays.
    const Case kCases[] = {
        {"a point grows both ways",
         {0.5f, 0.5f, 0.5f, 0.5f},
         {0.5f - w24 / 2, 0.5f - h24 / 2, 0.5f + w24 / 2, 0.5f + h24 / 2}},
        {"large enough stays", {0.1f, 0.2f, 0.3f, 0.4f}, {0.1f, 0.2f, 0.3f, 0.4f}},
        {"narrow grows in width only",
         {0.5f, 0.2f, 0.51f, 0.4f},
         {0.505f - w24 / 2, 0.2f, 0.505f + w24 / 2, 0.4f}},
        {"low grows in height only",
         {0.1f, 0.5f, 0.3f, 0.52f},
         {0.1f, 0.51f - h24 / 2, 0.3f, 0.51f + h24 / 2}},
        {"exactly the minimum stays",
         {0.25f, 0.25f, 0.25f + w24, 0.25f + h24},
         {0.25f, 0.25f, 0.25f + w24, 0.25f + h24}},
        // Callers clip when they need to: the grown box keeps its centre.
        {"at the corner it leaves the frame",
         {0, 0, 0.01f, 0.01f},
         {0.005f - w24 / 2, 0.005f - h24 / 2, 0.005f + w24 / 2, 0.005f + h24 / 2}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        BoundBox<float> box = c.box;
        // The arguments are the minimum width and height in pixels, then the frame's width and
        // height in pixels.
        box.reserve(24, 24, 512, 288);
        expectBox(box, c.expected);
    }
}

TEST(BoundBox, ReserveOnAFrameWithoutSizeLeavesTheBox) {
    BoundBox<float> box(0.4f, 0.4f, 0.4f, 0.4f);
    // With a frame size of zero, no pixel minimum can be converted to a fraction, and the point
    // stays a point.
    box.reserve(24, 24, 0, 0);
    EXPECT_EQ(box, BoundBox<float>(0.4f, 0.4f, 0.4f, 0.4f));
}

TEST(BoundBox, ProjectionsIntoAndOutOfAReference) {
    struct Case {
        const char* name;
        BoundBox<float> box, ref;
        BoundBox<float> projected;
    };
    // Projection gives the box as fractions of the reference: in the inside case x0 becomes (0.3 -
    // 0.2) / 0.4 = 0.25 and x1 becomes (0.4 - 0.2) / 0.4 = 0.5.
    const Case kCases[] = {
        {"inside the reference",
         {0.3f, 0.3f, 0.4f, 0.4f},
         {0.2f, 0.2f, 0.6f, 0.6f},
         {0.25f, 0.25f, 0.5f, 0.5f}},
        {"the reference itself", {0.2f, 0.1f, 0.6f, 0.5f}, {0.2f, 0.1f, 0.6f, 0.5f}, {0, 0, 1, 1}},
        {"unequal sides", {0.5f, 0.5f, 0.75f, 0.75f}, {0.5f, 0.5f, 1.0f, 0.75f}, {0, 0, 0.5f, 1}},
        {"inside the right half", {0.5f, 0, 0.75f, 0.5f}, {0.5f, 0, 1, 1}, {0, 0, 0.5f, 0.5f}},
        // A person left of a detector's box keeps its width: clipped, it
        // would come back as (0, 0.25, 0, 0.75) and no undo could restore it.
        {"left of the right half", {0.25f, 0.25f, 0.5f, 0.75f}, {0.5f, 0, 1, 1}, {-0.5f, 0.25f, 0, 0.75f}},
        {"reaching out on two sides",
         {0.1f, 0.1f, 0.5f, 0.5f},
         {0.2f, 0.2f, 0.6f, 0.6f},
         {-0.25f, -0.25f, 0.75f, 0.75f}},
        {"reaching out on three sides",
         {0.1f, 0.1f, 0.7f, 0.5f},
         {0.2f, 0.2f, 0.6f, 0.6f},
         {-0.25f, -0.25f, 1.25f, 0.75f}},
    };
    for (const Case& c : kCases) {
        // Both values of the flag must give the same result on these cases.
        for (const bool flag : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (flag ? ", flag true" : ", flag false"));
            BoundBox<float> box = c.box;
            box.project_onbox(c.ref, flag);
            expectBox(box, c.projected);
            // The projection is never clipped, so undoing it gives the box back.
            box.project_onbox_undo(c.ref, flag);
            expectBox(box, c.box);
        }
    }
}

TEST(BoundBox, ProjectionUndoPlacesAFractionOfTheReference) {
    // The right half of a crop window, back in frame coordinates.
    BoundBox<float> half(0.5f, 0, 1, 1);
    // Undo maps a fraction f back to ref.x0 + f x ref width: x0 = 0.2 + 0.5 x 0.4 = 0.4, and y1 =
    // 0.2 + 1 x 0.6 = 0.8.
    half.project_onbox_undo(BoundBox<float>(0.2f, 0.2f, 0.6f, 0.8f), true);
    expectBox(half, {0.4f, 0.2f, 0.6f, 0.8f});
    // A fraction beyond the reference keeps its place outside the frame.
    BoundBox<float> beyond(-1, 0, 2, 1);
    beyond.project_onbox_undo(BoundBox<float>(0.5f, 0, 1, 1), true);
    // x0 = 0.5 + (-1) x 0.5 = 0 and x1 = 0.5 + 2 x 0.5 = 1.5, so the result stays unclipped.
    expectBox(beyond, {0, 0, 1.5f, 1});
}

TEST(BoundBox, ProjectionOntoAReferenceWithoutAreaLeavesTheBox) {
    // The references have zero width, zero height and inverted corners, so none has an area to
    // divide by.
    const BoundBox<float> kEmptyRefs[] = {
        {0.3f, 0.3f, 0.3f, 0.6f}, {0.3f, 0.3f, 0.6f, 0.3f}, {0.6f, 0.6f, 0.3f, 0.3f}};
    for (const auto& ref : kEmptyRefs) {
        SCOPED_TRACE(ref.print());
        BoundBox<float> box(0.1f, 0.2f, 0.3f, 0.4f);
        box.project_onbox(ref, true);
        EXPECT_EQ(box, BoundBox<float>(0.1f, 0.2f, 0.3f, 0.4f));
    }
}

TEST(BoundBox, CoverageOnSelfAndOnPeer) {
    struct Case {
        const char* name;
        BoundBox<float> self, other;
        float onSelf;  // the share of self inside other
        float onPeer;  // the share of other that self covers
    };
    // In the quarter case the overlap of 0.0625 is a quarter of self's area of 0.25, and 0.0625 /
    // 0.5625 of other's area of 0.75 x 0.75.
    const Case kCases[] = {
        {"quarter overlap of unequal boxes",
         {0, 0, 0.5f, 0.5f},
         {0.25f, 0.25f, 1, 1},
         0.25f,
         0.0625f / 0.5625f},
        {"self inside other", {0.4f, 0.4f, 0.6f, 0.6f}, {0, 0, 1, 1}, 1, 0.04f},
        {"other inside self", {0, 0, 1, 1}, {0.4f, 0.4f, 0.6f, 0.6f}, 0.04f, 1},
        {"the same box", {0.1f, 0.2f, 0.3f, 0.4f}, {0.1f, 0.2f, 0.3f, 0.4f}, 1, 1},
        {"sharing an edge only", {0, 0, 0.5f, 1}, {0.5f, 0, 1, 1}, 0, 0},
        {"apart", {0, 0, 0.2f, 0.2f}, {0.5f, 0.5f, 1, 1}, 0, 0},
        // Empty areas give 0, never a division by zero.
        {"self a vertical line inside other", {0.5f, 0.1f, 0.5f, 0.9f}, {0, 0, 1, 1}, 0, 0},
        {"other a point inside self", {0, 0, 1, 1}, {0.5f, 0.5f, 0.5f, 0.5f}, 0, 0},
        {"both points at one place", {0.5f, 0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f, 0.5f}, 0, 0},
        {"self inverted over other", {0.9f, 0.9f, 0.1f, 0.1f}, {0, 0, 1, 1}, 0, 0},
        {"other inverted over self", {0, 0, 1, 1}, {0.9f, 0.9f, 0.1f, 0.1f}, 0, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(c.self.compute_coverage_onself(c.other), c.onSelf, kTol);
        EXPECT_NEAR(c.self.compute_coverage_onpeer(c.other), c.onPeer, kTol);
    }
}

TEST(BoundBox, IouOfEmptyBoxesIsZero) {
    const BoundBox<float> point(0.5f, 0.5f, 0.5f, 0.5f);
    // A point has no area, so even its IoU with itself is 0 and not 0 / 0.
    EXPECT_EQ(point.compute_iou(point), 0.0f);
    EXPECT_EQ(point.compute_iou(BoundBox<float>(0, 0, 1, 1)), 0.0f);
    EXPECT_EQ(BoundBox<float>(0.9f, 0.9f, 0.1f, 0.1f).compute_iou(BoundBox<float>(0, 0, 1, 1)), 0.0f);
}

TEST(ScoredBBox, KeepsItsOwnCopyOfTheBox) {
    const ScoredBBox<float> none;
    EXPECT_EQ(none.score, 0.0f);
    // A default ScoredBBox has score 0 and a box equal to a default BoundBox.
    EXPECT_EQ(none.box, BoundBox<float>());
    BoundBox<float> box(0.1f, 0.2f, 0.3f, 0.4f);
    const ScoredBBox<float> scored(0.75f, box);
    // Changing the source box after construction must not reach the copy the scored box holds.
    box.reset(0, 0, 1, 1);
    EXPECT_EQ(scored.score, 0.75f);
    EXPECT_EQ(scored.box, BoundBox<float>(0.1f, 0.2f, 0.3f, 0.4f));
}

TEST(Point, EqualityComparesEachCoordinate) {
    struct Case {
        Point<float> a, b;
        bool equal;
    };
    // A default Point compares equal to (0, 0).
    const Case kCases[] = {
        {{1, 2}, {1, 2}, true},  {{1, 2}, {2, 1}, false},  // swapped coordinates are another point
        {{1, 2}, {1, 3}, false}, {{1, 2}, {0, 2}, false}, {{}, {0, 0}, true},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(c.a == c.b, c.equal) << c.a.x << "," << c.a.y << " vs " << c.b.x << "," << c.b.y;
}
