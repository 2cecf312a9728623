#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "Networks/GridDecoder.h"
#include "kelo_core/BoundBox.h"

// One detected whiteboard: a quadrilateral by its four corners and the
// detector's score, normalised to the image (x to the right, y downwards,
// 0..1 across; values outside are allowed until clip()). After a successful
// reorder() the corners are clockwise on screen from the top-left. A plain
// value; every operation runs on the caller's thread.
struct UNBox {
    Point<float> p0;  // top-left
    Point<float> p1;  // top-right
    Point<float> p2;  // bottom-right
    Point<float> p3;  // bottom-left
    float score = 0;

    // Binary form: nine float32 in machine order, the score first.
    //   offset 0 score | 4 p0.x | 8 p0.y | 12 p1.x | 16 p1.y
    //          20 p2.x | 24 p2.y | 28 p3.x | 32 p3.y
    static constexpr int kSerializedSize = 36;

    // In canonical order and no edge skewed past 45 degrees; logs the first
    // reason at WARNING when not.
    bool is_regular() const;
    // The box's reference centre: midway between the middles of the top and
    // the right edge, (p0 + 2 p1 + p2) / 4; p3 takes no part.
    Point<float> center() const;
    // Inside (bounds inclusive), within the x-extent of the top and bottom
    // edges and the y-extent of the left and right edges.
    bool contains(const Point<float>& q) const;
    // The first of the points 5 %, 10 %, ... 100 % of the way from q to the
    // centre that lies inside; the centre when none does.
    Point<float> move_to_nearest(const Point<float>& q) const;
    // New boxes (score 1.0); this box is unchanged.
    UNBox move_to_center(const Point<float>& q);
    UNBox scaled_unbox(float k);
    UNBox scale_to_area(float area);
    // A window of `area` inside the box centred as near q as the box allows,
    // never smaller than the box scaled by `minFactor`.
    UNBox shot_on_point(const Point<float>& q, float minFactor, float area);
    void check() const {}
    // Clamps into the image.
    void clip(Point<float>& p);
    void clip();
    // Writes the binary form; a buffer below 36 bytes is a fatal check.
    int serialize(uint8_t* buffer, int size) const;
    // Which rotation of the listing (a, b, c, d) is canonical: 0..3, or -1
    // for none (a mirror image, for one).
    int order(const Point<float>& a, const Point<float>& b, const Point<float>& c, const Point<float>& d);
    // Rotates the corners into canonical order; false (box unchanged) when
    // no rotation fits.
    bool reorder();
    // A random point of the 0.01 grid inside the box. Gives up after
    // kInnerPointDraws draws and returns the centre: a thin box may hold no
    // grid point at all.
    Point<float> random_inner_point() const;
    static constexpr int kInnerPointDraws = 10000;
    // Area of the bounding box.
    float scale() const;
    UNBox padding_inner() const;
    // Lengthens the shorter pair of opposite edges towards a square, within
    // the image; score 1.0.
    UNBox padding() const;
    // "p0: x, y\n" ... "p3: x, y\nscore: s".
    std::string print() const;
    // Whether the corners lie in the plausible region, or the bounding box is
    // near enough the image centre ("Unbox_Reasonable_*" in the landscape
    // parameter store, read once per process).
    bool is_reasonable() const;

    BoundBox<float> extern_bbox() const {
        const float xs[4] = {p0.x, p1.x, p2.x, p3.x};
        const float ys[4] = {p0.y, p1.y, p2.y, p3.y};
        float minX = xs[0], maxX = xs[0], minY = ys[0], maxY = ys[0];
        for (int i = 1; i < 4; ++i) {
            minX = std::min(minX, xs[i]);
            maxX = std::max(maxX, xs[i]);
            minY = std::min(minY, ys[i]);
            maxY = std::max(maxY, ys[i]);
        }
        BoundBox<float> b;
        b.reset(std::vector<float>{minX, minY, maxX, maxY}, true, false);
        return b;
    }
};

// The whiteboard detector's decoding scheme: eight corner offsets per
// detection (x, y of p0, p1, p2, p3 in input pixels from the cell's anchor),
// merged groups keep their leader's score.
struct SBDScheme {
    using Result = UNBox;
    static constexpr int kValues = 8;
    static constexpr int kLayers = 4;
    static const char* const kLayerNames[kLayers];
    static const std::pair<uint64_t, uint64_t> kLayerKeys[kLayers];
    static const char* const kLandscapeLog;
    static const char* const kPortraitLog;
    static const char* const kFindLog;
    static const char* const kLandscapePrefix;
    static const char* const kPortraitPrefix;

    static UNBox decode(float ax, float ay, const float* d, int width, int height, float score);
    static float score(const UNBox& b) { return b.score; }
    static BoundBox<float> bbox(const UNBox& b) { return b.extern_bbox(); }
    static void check_group(const std::vector<UNBox>& unboxVec);
    static UNBox merge(const std::vector<UNBox>& unboxVec);
};

using SBDLayerParam = GridLayerParam<SBDScheme>;
using SBDParam = GridParam<SBDScheme>;
