#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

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

    T compute_iou(const BoundBox& o) const {
        const T ix = std::min(x1, o.x1) - std::max(x0, o.x0);
        const T iy = std::min(y1, o.y1) - std::max(y0, o.y0);
        if (ix <= 0 || iy <= 0) return 0;
        const T inter = ix * iy;
        const T uni = area() + o.area() - inter;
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
