#include "kelo_core/Annotation.h"

namespace {

struct Mapping {
    float sx, sy, ox, oy;  // p' = p * s + o
    Point<float> point(const Point<float>& p) const { return {p.x * sx + ox, p.y * sy + oy}; }
    BoundBox<float> box(const BoundBox<float>& b) const {
        return {b.x0 * sx + ox, b.y0 * sy + oy, b.x1 * sx + ox, b.y1 * sy + oy};
    }
};

bool meetsImage(const BoundBox<float>& b) {
    return b.x1 > 0 && b.y1 > 0 && b.x0 < 1 && b.y0 < 1;
}

}  // namespace

AnnotationRecord AnnotationRecord::transformed(const BoundBox<float>& from,
                                               const BoundBox<float>& onto) const {
    AnnotationRecord out;
    if (from.width() <= 0 || from.height() <= 0) return out;
    const float sx = onto.width() / from.width();
    const float sy = onto.height() / from.height();
    const Mapping m{sx, sy, onto.x0 - from.x0 * sx, onto.y0 - from.y0 * sy};
    for (const AnnotatedObject& o : objects) {
        AnnotatedObject t = o;
        t.box = m.box(o.box);
        if (!meetsImage(t.box)) continue;
        t.head = m.box(o.head);
        t.face = m.box(o.face);
        for (auto& p : t.landmarks) p = m.point(p);
        for (auto& h : t.hands) h.box = m.box(h.box);
        out.objects.push_back(std::move(t));
    }
    out.hasWhiteboard = hasWhiteboard;
    for (int i = 0; i < 4; ++i) out.whiteboard[i] = m.point(whiteboard[i]);
    // The spot keeps its point wherever it falls: one just outside a crop
    // still shows its edge inside, and only the model knows how large it is.
    out.hasLaserSpot = hasLaserSpot;
    out.laserSpot = m.point(laserSpot);
    out.hasCompositionPoint = hasCompositionPoint;
    out.compositionPoint = m.point(compositionPoint);
    return out;
}
