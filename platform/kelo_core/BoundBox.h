#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

template <typename T>
struct Point {
    T x = 0, y = 0;
    Point() = default;
    Point(T ax, T ay) : x(ax), y(ay) {}
    bool operator==(const Point& o) const { return x == o.x && y == o.y; }
};

// An axis-aligned box as corners (x0, y0) top-left and (x1, y1) bottom-right,
// normalised to the image (0..1) in detection and control code.
template <typename T>
class BoundBox {
public:
    T x0 = 0, y0 = 0, x1 = 0, y1 = 0;

    BoundBox() = default;
    BoundBox(T ax0, T ay0, T ax1, T ay1) : x0(ax0), y0(ay0), x1(ax1), y1(ay1) {}

    void reset(T ax0, T ay0, T ax1, T ay1) {
        x0 = ax0;
        y0 = ay0;
        x1 = ax1;
        y1 = ay1;
    }

    // From four values: corners (x0, y0, x1, y1) when `corners` is true, else
    // centre x, centre y, width, height. The second flag is accepted for the
    // callers' sake; the values are taken as given (no clipping). Fewer than
    // four values leave the box unchanged.
    void reset(const std::vector<T>& v, bool corners, bool /*normalised*/ = true) {
        if (v.size() < 4) return;
        if (corners) {
            reset(v[0], v[1], v[2], v[3]);
        } else {
            reset(v[0] - v[2] / 2, v[1] - v[3] / 2, v[0] + v[2] / 2, v[1] + v[3] / 2);
        }
    }

    // Corners when `corners` is true, else centre x, centre y, width, height.
    std::vector<T> vec(bool corners = true) const {
        if (corners) return {x0, y0, x1, y1};
        return {(x0 + x1) / 2, (y0 + y1) / 2, width(), height()};
    }

    T width() const { return x1 - x0; }
    T height() const { return y1 - y0; }
    T area() const { return std::max<T>(width(), 0) * std::max<T>(height(), 0); }
    T cx() const { return (x0 + x1) / 2; }
    T cy() const { return (y0 + y1) / 2; }

    void clip(T lo, T hi) {
        x0 = std::clamp(x0, lo, hi);
        y0 = std::clamp(y0, lo, hi);
        x1 = std::clamp(x1, lo, hi);
        y1 = std::clamp(y1, lo, hi);
    }

    // Grows the box about its centre to at least minW x minH pixels of a
    // frameW x frameH frame (the box is normalised to that frame). A box
    // already that large is unchanged; the result is not clipped.
    void reserve(T minW, T minH, T frameW, T frameH) {
        const T needW = frameW > 0 ? minW / frameW : 0;
        const T needH = frameH > 0 ? minH / frameH : 0;
        if (width() < needW) {
            const T c = cx();
            x0 = c - needW / 2;
            x1 = c + needW / 2;
        }
        if (height() < needH) {
            const T c = cy();
            y0 = c - needH / 2;
            y1 = c + needH / 2;
        }
    }

    // Re-expresses this box in fractions of `ref`, measured from ref's
    // top-left corner. The result is never clipped, so that a box reaching
    // outside `ref` keeps its true extent and project_onbox_undo gives it
    // back; a caller that needs it inside clips it. The flag is accepted for
    // the callers' sake (as in reset). A ref without area leaves the box
    // unchanged.
    void project_onbox(const BoundBox& ref, bool /*normalised*/ = true) {
        const T w = ref.width(), h = ref.height();
        if (w <= 0 || h <= 0) return;
        reset((x0 - ref.x0) / w, (y0 - ref.y0) / h, (x1 - ref.x0) / w, (y1 - ref.y0) / h);
    }

    // The inverse of project_onbox: a box given in fractions of `ref` back in
    // ref's own coordinates, not clipped either; the flag as there.
    void project_onbox_undo(const BoundBox& ref, bool /*normalised*/ = true) {
        const T w = ref.width(), h = ref.height();
        reset(ref.x0 + x0 * w, ref.y0 + y0 * h, ref.x0 + x1 * w, ref.y0 + y1 * h);
    }

    T intersection(const BoundBox& o) const {
        const T ix = std::min(x1, o.x1) - std::max(x0, o.x0);
        const T iy = std::min(y1, o.y1) - std::max(y0, o.y0);
        return ix > 0 && iy > 0 ? ix * iy : 0;
    }

    // The share of this box that lies in `other` (0 when this box has no area).
    T compute_coverage_onself(const BoundBox& other) const {
        const T a = area();
        return a > 0 ? intersection(other) / a : 0;
    }

    // The share of `peer` that this box covers (0 when peer has no area).
    T compute_coverage_onpeer(const BoundBox& peer) const {
        const T a = peer.area();
        return a > 0 ? intersection(peer) / a : 0;
    }

    T compute_iou(const BoundBox& o) const {
        const T ix = std::min(x1, o.x1) - std::max(x0, o.x0);
        const T iy = std::min(y1, o.y1) - std::max(y0, o.y0);
        if (ix <= 0 || iy <= 0) return 0;
        const T inter = ix * iy;
        const T uni = area() + o.area() - inter;
        return uni > 0 ? inter / uni : 0;
    }

    // Intersection over union of boxes whose corners may come in any order:
    // each box's corners are put in order (smaller x and y first) before the
    // areas are taken. 0 when the union is empty (both boxes without area).
    T compute_iou_general(const BoundBox& o) const {
        const BoundBox a(std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1));
        const BoundBox b(std::min(o.x0, o.x1), std::min(o.y0, o.y1), std::max(o.x0, o.x1),
                         std::max(o.y0, o.y1));
        const T inter = a.intersection(b);
        const T uni = a.area() + b.area() - inter;
        return uni > 0 ? inter / uni : 0;
    }

    // "[x0, y0, x1, y1]", or "[cx, cy, w, h]" when `centre` is true.
    std::string print(bool centre = false) const {
        const auto v = vec(!centre);
        char text[128];
        std::snprintf(text, sizeof text, "[%g, %g, %g, %g]", static_cast<double>(v[0]),
                      static_cast<double>(v[1]), static_cast<double>(v[2]), static_cast<double>(v[3]));
        return text;
    }

    bool operator==(const BoundBox& o) const { return x0 == o.x0 && y0 == o.y0 && x1 == o.x1 && y1 == o.y1; }
};

// A detection: its score (the network's confidence, 0..1) and its box.
template <typename T>
struct ScoredBBox {
    T score = 0;
    BoundBox<T> box;

    ScoredBBox() = default;
    ScoredBBox(T s, const BoundBox<T>& b) : score(s), box(b) {}
};
