/*
 * Geometry for whiteboard outlines (UNBox: four corners and a score, in coordinates normalised to
 * the unit square), plus the SBD scheme's constant tables, its box decoding and its merging.
 * reorder puts a board's corners in top-left clockwise order, and is_regular relies on that
 * listing. merge combines a group of boxes by score weight. The other methods serve cropping
 * around a board: contains and move_to_nearest find points inside it, and scaled_unbox,
 * scale_to_area and shot_on_point size windows from it. padding lengthens the shorter pair of
 * edges within the image, and is_reasonable tests placement against stored limits.
 */
#include "Networks/SBDFunc.h"

#include <glog/logging.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "kelo_util/ParamStore.h"

namespace {

float distance(const Point<float>& a, const Point<float>& b) {
    return std::hypot(a.x - b.x, a.y - b.y);
}

Point<float> lerp(const Point<float>& from, const Point<float>& to, float w) {
    return {(1 - w) * from.x + w * to.x, (1 - w) * from.y + w * to.y};
}

// P is nearer to `ref` than both neighbours b and d (strict).
bool nearest(const Point<float>& p, const Point<float>& b, const Point<float>& d, const Point<float>& ref) {
    const float dp = distance(p, ref);
    return dp < distance(b, ref) && dp < distance(d, ref);
}

// A component of a direction below this counts as no movement along its axis.
constexpr float kNoMovement = 0.001f;
// Reported for an axis that the direction does not move along; it lies far beyond any distance in
// the unit square, so the other axis decides.
constexpr float kUnlimitedRoom = 1000.0f;

// The distance from `p` along the unit direction `u` to the border of the
// unit square.
float roomAlong(const Point<float>& p, float ux, float uy) {
    const auto axis = [](float v, float du) {
        if (std::fabs(du) < kNoMovement) return kUnlimitedRoom;
        // Moving up an axis the border is at 1, moving down it is at 0; e.g. v = 0.2 and du = -0.5
        // give 0.2 / 0.5 = 0.4.
        return du > 0 ? (1 - v) / du : v / -du;
    };
    return std::min(axis(p.x, ux), axis(p.y, uy));
}

// One edge from P to Q that grows beyond both ends.
struct Edge {
    Point<float>* p;
    Point<float>* q;
    float ux = 0, uy = 0;
    Edge(Point<float>* from, Point<float>* to) : p(from), q(to) {
        // The direction is fixed here, so grow keeps moving both ends along the original line even
        // after P or Q has moved.
        const float len = distance(*from, *to);
        ux = (to->x - from->x) / len;
        uy = (to->y - from->y) / len;
    }
    float roomBeyondP() const { return roomAlong(*p, -ux, -uy); }
    float roomBeyondQ() const { return roomAlong(*q, ux, uy); }
    // atP pushes P away from Q and atQ pushes Q away from P, writing through the pointers into the
    // box being padded.
    void grow(float atP, float atQ) {
        *p = {p->x - ux * atP, p->y - uy * atP};
        *q = {q->x + ux * atQ, q->y + uy * atQ};
    }
};

// Lengthens `one` by a and `two` by b, sharing each between the ends so that
// the end with less room gets at most half.
void lengthen(Edge one, Edge two, float a, float b) {
    // f1 and f2 are the shares of the requested lengths that fit beyond the P ends and beyond the
    // Q ends of both edges; e.g. a = 0.2 with 0.05 of room beyond one's P caps f1 at 0.25.
    const float f1 = std::min(one.roomBeyondP() / a, two.roomBeyondP() / b);
    const float f2 = std::min(one.roomBeyondQ() / a, two.roomBeyondQ() / b);
    float firstA, firstB, secondA, secondB;
    // The tighter side is filled first, capped at half, and the other side takes the rest as far
    // as its room allows. E.g. a = 0.2, f1 = 0.25 and f2 = 5 give firstA = 0.05 and secondA =
    // min(1.0, 0.15) = 0.15, the full 0.2.
    if (f1 < f2) {
        firstA = std::min(a * f1, a / 2);
        firstB = std::min(b * f1, b / 2);
        secondA = std::min(a * f2, a - firstA);
        secondB = std::min(b * f2, b - firstB);
    } else {
        secondA = std::min(a * f2, a / 2);
        secondB = std::min(b * f2, b / 2);
        firstA = std::min(a * f1, a - secondA);
        firstB = std::min(b * f1, b - secondB);
    }
    one.grow(firstA, secondA);
    two.grow(firstB, secondB);
}

}  // namespace

bool UNBox::is_regular() const {
    // Expects reorder's listing: p1 right of p0, p2 below p1, p3 left of p2 and p3 below p0, all
    // strict.
    if (!(p1.x > p0.x && p2.y > p1.y && p3.x < p2.x && p3.y > p0.y)) {
        LOG(WARNING) << "cord invalid.";
        return false;
    }
    // Top and bottom edges must run at least as far across as up or down, and side edges at least
    // as far up or down as across; an edge at exactly 45 degrees passes.
    if (std::fabs(p1.x - p0.x) < std::fabs(p1.y - p0.y)) {
        LOG(WARNING) << "p0-p1 skew invalid.";
        return false;
    }
    if (std::fabs(p2.x - p3.x) < std::fabs(p2.y - p3.y)) {
        LOG(WARNING) << "p3-p2 skew invalid.";
        return false;
    }
    if (std::fabs(p3.x - p0.x) > std::fabs(p3.y - p0.y)) {
        LOG(WARNING) << "p0-p3 skew invalid.";
        return false;
    }
    if (std::fabs(p1.x - p2.x) > std::fabs(p1.y - p2.y)) {
        LOG(WARNING) << "p1-p2 skew invalid.";
        return false;
    }
    return true;
}

Point<float> UNBox::center() const {
    return {(p0.x + 2 * p1.x + p2.x) / 4, (p0.y + 2 * p1.y + p2.y) / 4};
}

// Tests q against each edge in turn: q must lie within the edge's span along its main axis and on
// its inner side, with the boundary counting as inside. t, u, v and w interpolate each edge's
// position at q; e.g. t = 1 at p0.x and t = 0 at p1.x.
bool UNBox::contains(const Point<float>& q) const {
    const float X = q.x, Y = q.y;
    if (!(p0.x <= X && X <= p1.x)) return false;
    const float t = 1 - (X - p0.x) / (p1.x - p0.x);
    if (!(Y >= t * p0.y + (1 - t) * p1.y)) return false;
    if (!(p3.x <= X && X <= p2.x)) return false;
    const float u = 1 - (X - p3.x) / (p2.x - p3.x);
    if (!(Y <= u * p3.y + (1 - u) * p2.y)) return false;
    if (!(p0.y <= Y && Y <= p3.y)) return false;
    const float v = 1 - (Y - p0.y) / (p3.y - p0.y);
    if (!(X >= v * p0.x + (1 - v) * p3.x)) return false;
    if (!(p1.y <= Y && Y <= p2.y)) return false;
    const float w = 1 - (Y - p1.y) / (p2.y - p1.y);
    return X <= w * p1.x + (1 - w) * p2.x;
}

Point<float> UNBox::move_to_nearest(const Point<float>& q) const {
    const Point<float> c = center();
    // Walks from q toward the centre in steps of 0.05 and returns the first point inside; q itself
    // is never tested, and the centre is returned if no step lands inside.
    for (int i = 1; i <= 20; ++i) {
        const Point<float> p = lerp(q, c, static_cast<float>(i) * 0.05f);
        if (contains(p)) return p;
    }
    return c;
}

UNBox UNBox::move_to_center(const Point<float>& q) {
    const Point<float> c = center();
    UNBox out;
    // Translates every corner so that the centre lands on q; shape and size are kept and the score
    // becomes 1.
    const auto move = [&](const Point<float>& p) { return Point<float>(p.x - c.x + q.x, p.y - c.y + q.y); };
    out.p0 = move(p0);
    out.p1 = move(p1);
    out.p2 = move(p2);
    out.p3 = move(p3);
    out.score = 1.0f;
    return out;
}

UNBox UNBox::scaled_unbox(float k) {
    const Point<float> c = center();
    UNBox out;
    // Each corner moves toward or away from the centre by factor k, so the bounding area changes
    // by k squared.
    const auto scaled = [&](const Point<float>& p) {
        return Point<float>(c.x + k * (p.x - c.x), c.y + k * (p.y - c.y));
    };
    out.p0 = scaled(p0);
    out.p1 = scaled(p1);
    out.p2 = scaled(p2);
    out.p3 = scaled(p3);
    out.score = 1.0f;
    return out;
}

UNBox UNBox::scale_to_area(float area) {
    const BoundBox<float> b = extern_bbox();
    // E.g. a 0.4 × 0.5 bounding box and an area of 0.05 give k = sqrt(0.05 / 0.2) = 0.5.
    return scaled_unbox(std::sqrt(area / (b.width() * b.height())));
}

UNBox UNBox::shot_on_point(const Point<float>& q, float minFactor, float area) {
    UNBox smallest = scaled_unbox(minFactor);
    // An area below the minFactor-scaled board's area gives that board. An area above 1/1.1 of the
    // board's own gives the whole board with score 1.
    if (area < smallest.scale()) return smallest;
    const float own = scale();
    if (1.1f * area > own) return padding_inner();
    // Otherwise the window is the board scaled by r = sqrt(area / own), centred on q after q is
    // pulled into the board scaled by 1 - r. That keeps the window inside a convex board; e.g. own
    // = 0.4 and area = 0.1 give r = 0.5.
    const float r = std::sqrt(area / own);
    UNBox window = scaled_unbox(r);
    const UNBox region = scaled_unbox(1 - r);
    const Point<float> target = region.contains(q) ? q : region.move_to_nearest(q);
    return window.move_to_center(target);
}

void UNBox::clip(Point<float>& p) {
    p.x = std::min(std::max(p.x, 0.0f), 1.0f);
    p.y = std::min(std::max(p.y, 0.0f), 1.0f);
}

void UNBox::clip() {
    clip(p0);
    clip(p1);
    clip(p2);
    clip(p3);
}

int UNBox::serialize(uint8_t* buffer, int size) const {
    // Writes nine floats: the score first, then p0 to p3 as x, y pairs. The 36-byte floor assumes
    // 4-byte floats, and a smaller buffer ends the process.
    CHECK(size >= 36);
    const float values[9] = {score, p0.x, p0.y, p1.x, p1.y, p2.x, p2.y, p3.x, p3.y};
    std::memcpy(buffer, values, sizeof values);
    return kSerializedSize;
}

int UNBox::order(const Point<float>& a, const Point<float>& b, const Point<float>& c, const Point<float>& d) {
    // References beyond the image's corners.
    const Point<float> topLeft(-1, -1), topRight(2, -1), bottomRight(2, 2), bottomLeft(-1, 2);
    // Returns k when a is the top-left, top-right, bottom-right or bottom-left corner (k = 0 to 3)
    // of a clockwise listing a, b, c, d with c at the opposite corner. Returns -1 when no case
    // fits, as for a counter-clockwise or crossed listing.
    if (a.x < b.x && a.y < d.y && nearest(a, b, d, topLeft) && c.x > d.x && c.y > b.y &&
        nearest(c, b, d, bottomRight)) {
        return 0;
    }
    if (a.x > d.x && a.y < b.y && nearest(a, b, d, topRight) && c.x < b.x && c.y > d.y &&
        nearest(c, b, d, bottomLeft)) {
        return 1;
    }
    if (a.x > b.x && a.y > d.y && nearest(a, b, d, bottomRight) && c.x < d.x && c.y < b.y &&
        nearest(c, b, d, topLeft)) {
        return 2;
    }
    if (a.x < d.x && a.y > b.y && nearest(a, b, d, bottomLeft) && c.x > b.x && c.y < d.y &&
        nearest(c, b, d, topRight)) {
        return 3;
    }
    return -1;
}

bool UNBox::reorder() {
    const int k = order(p0, p1, p2, p3);
    // On -1 the corners stay as they were.
    if (k < 0) return false;
    // The corners are copied first because each new corner reads old ones; e.g. k = 1 (old p0 is
    // top-right) makes the new p0 = old[3], the top-left corner.
    const Point<float> old[4] = {p0, p1, p2, p3};
    // Corner i of the new listing is old corner (i - k) mod 4.
    p0 = old[(4 - k) % 4];
    p1 = old[(5 - k) % 4];
    p2 = old[(6 - k) % 4];
    p3 = old[(7 - k) % 4];
    return true;
}

Point<float> UNBox::random_inner_point() const {
    for (int draw = 0; draw < kInnerPointDraws; ++draw) {
        // Candidates lie on a 0.01 grid over [0, 0.99]; after kInnerPointDraws misses the centre
        // is returned.
        const float x = static_cast<float>(std::rand() % 100) * 0.01f;
        const float y = static_cast<float>(std::rand() % 100) * 0.01f;
        if (contains({x, y})) return {x, y};
    }
    return center();
}

float UNBox::scale() const {
    const BoundBox<float> b = extern_bbox();
    return (b.x1 - b.x0) * (b.y1 - b.y0);
}

UNBox UNBox::padding_inner() const {
    UNBox out = *this;
    out.score = 1.0f;
    return out;
}

UNBox UNBox::padding() const {
    UNBox out = padding_inner();
    // H sums top and bottom, and V sums left and right. Within 5% of each other the box is
    // returned as is; otherwise the shorter pair grows by the difference, split in proportion to
    // its edges' lengths. E.g. T = B = 0.4 and L = R = 0.2 give E = 0.4, so each side edge grows
    // by 0.2 to 0.4.
    const float L = distance(p0, p3), R = distance(p1, p2);
    const float T = distance(p0, p1), B = distance(p2, p3);
    const float V = L + R, H = T + B;
    const float ratio = H / V;
    if (std::fabs(ratio - 1) < 0.05f) return out;
    if (!(ratio < 1)) {
        // Wider than tall: the left and right edges grow, upper ends first.
        const float E = H - V;
        lengthen(Edge(&out.p0, &out.p3), Edge(&out.p1, &out.p2), L / V * E, R / V * E);
    } else {
        // Taller than wide: the top and bottom edges grow, left ends first.
        const float E = V - H;
        lengthen(Edge(&out.p0, &out.p1), Edge(&out.p3, &out.p2), T / H * E, B / H * E);
    }
    out.clip();
    return out;
}

std::string UNBox::print() const {
    std::ostringstream os;
    os << "p0: " << p0.x << ", " << p0.y << "\n"
       << "p1: " << p1.x << ", " << p1.y << "\n"
       << "p2: " << p2.x << ", " << p2.y << "\n"
       << "p3: " << p3.x << ", " << p3.y << "\n"
       << "score: " << score;
    return os.str();
}

bool UNBox::is_reasonable() const {
    // The stored region and both thresholds are each read once per process, when first reached.
    static const std::vector<double> stored =
        singleton_ParamStore(true)->fetch_multi("Unbox_Reasonable_BBox");
    static const BoundBox<float> region = [] {
        BoundBox<float> b;
        b.reset(std::vector<float>(stored.begin(), stored.end()), false, true);
        return b;
    }();
    const std::vector<double>& unbox_reasonable_bbox_vec = stored;
    CHECK(unbox_reasonable_bbox_vec.size() == 4);
    const auto inside = [&](const Point<float>& p) {
        return region.x0 <= p.x && p.x <= region.x1 && region.y0 <= p.y && p.y <= region.y1;
    };
    // Lying inside the region is enough. Otherwise the bounding-box centre must be strictly within
    // dx_th and dy_th of the image centre (0.5, 0.5).
    if (inside(p0) && inside(p1) && inside(p2) && inside(p3)) return true;
    const BoundBox<float> own = extern_bbox();
    // E.g. x0 = 0.3 and x1 = 0.9 give a centre of 0.6, so dx = 0.1.
    const float dx = std::fabs(0.5f - (own.x0 + own.x1) / 2);
    const float dy = std::fabs(0.5f - (own.y0 + own.y1) / 2);
    static const float dxTh =
        static_cast<float>(singleton_ParamStore(true)->fetch_single("Unbox_Reasonable_dx_th", 0.0));
    // With the 0.0 default, a missing threshold fails every board outside the region, since dx is
    // never negative.
    if (!(dxTh > dx)) return false;
    static const float dyTh =
        static_cast<float>(singleton_ParamStore(true)->fetch_single("Unbox_Reasonable_dy_th", 0.0));
    return dyTh > dy;
}

const char* const SBDScheme::kLayerNames[kLayers] = {"layer1", "layer2", "layer3", "layer4"};
const std::pair<uint64_t, uint64_t> SBDScheme::kLayerKeys[kLayers] = {{2, 4}, {8, 16}, {32, 64}, {128, 256}};
const char* const SBDScheme::kLandscapeLog = "SBD (Landscape) ctor";
const char* const SBDScheme::kPortraitLog = "SBD (Portrait) ctor";
const char* const SBDScheme::kFindLog = "find SBD param: ";
const char* const SBDScheme::kLandscapePrefix = "paramSBDHorizontal";
const char* const SBDScheme::kPortraitPrefix = "paramSBDVertical";

UNBox SBDScheme::decode(float ax, float ay, const float* d, int width, int height, float score) {
    const float w = static_cast<float>(width);
    const float h = static_cast<float>(height);
    UNBox b;
    Point<float>* corners[4] = {&b.p0, &b.p1, &b.p2, &b.p3};
    // d holds eight offsets, x then y for p0 to p3, each added to the anchor and divided by the
    // input size; e.g. anchor (100, 50), offset (-20, 10) and a 320 × 240 input give (0.25, 0.25).
    for (int i = 0; i < 4; ++i) *corners[i] = {(ax + d[2 * i]) / w, (ay + d[2 * i + 1]) / h};
    b.score = score;
    return b;
}

void SBDScheme::check_group(const std::vector<UNBox>& unboxVec) {
    // An empty group ends the process.
    CHECK(unboxVec.size());
}

UNBox SBDScheme::merge(const std::vector<UNBox>& unboxVec) {
    CHECK(unboxVec.size());
    // Each coordinate is the score-weighted mean; e.g. scores 0.9 and 0.1 with p0.x at 0.2 and 0.6
    // give 0.24.
    float s = 0;
    float sums[8] = {};
    for (const UNBox& b : unboxVec) {
        s += b.score;
        const float v[8] = {b.p0.x, b.p0.y, b.p1.x, b.p1.y, b.p2.x, b.p2.y, b.p3.x, b.p3.y};
        for (int i = 0; i < 8; ++i) sums[i] += v[i] * b.score;
    }
    // The floor keeps all-zero scores from dividing by zero; the sums are then zero as well.
    const float D = s > 1e-6f ? s : 1e-6f;
    UNBox out;
    out.p0 = {sums[0] / D, sums[1] / D};
    out.p1 = {sums[2] / D, sums[3] / D};
    out.p2 = {sums[4] / D, sums[5] / D};
    out.p3 = {sums[6] / D, sums[7] / D};
    // The merged score is the first box's score, not a mean.
    out.score = unboxVec.front().score;
    return out;
}
