/*
 * Implements the tracker, composition, face alignment, feature and hand-pose model functions from
 * the call's annotations rather than from pixels. Each function wraps the call's first output blob
 * in an NhwcWriter and picks its subject, mostly the annotated object nearest the input's centre
 * through nearestObject, then sets a few elements; all but composition zero-fill the blob first,
 * so any early return leaves an all-zero output. Only the tracker reads a second input, resolving
 * that input's memory block to get the search crop's annotations. add_identity_models binds the
 * functions to their network ids.
 */
#include "kelo_model/IdentityModels.h"

#include <glog/logging.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "kelo_core/Mmz.h"

namespace {

// The score written for a hit: a composition cell on a subject, a landmark's cell, the chosen
// gesture class.
constexpr float kConfident = 0.9f;

// Squared distance, with no root, because callers only compare distances.
float centreDistance(const BoundBox<float>& b, float x, float y) {
    const float dx = b.cx() - x, dy = b.cy() - y;
    return dx * dx + dy * dy;
}

// The object whose box (or face box) centre lies nearest (0.5, 0.5), or null.
const AnnotatedObject* nearestObject(const AnnotationRecord& truth, bool byFace) {
    // Starting from the largest float, the first candidate always wins; strict < keeps the earlier
    // object on a tie. With byFace, objects without a face are skipped, so the result is null when
    // none has one.
    const AnnotatedObject* best = nullptr;
    float bestD = std::numeric_limits<float>::max();
    for (const AnnotatedObject& o : truth.objects) {
        if (byFace && !o.hasFace) continue;
        const float d = centreDistance(byFace ? o.face : o.box, 0.5f, 0.5f);
        if (d < bestD) {
            bestD = d;
            best = &o;
        }
    }
    return best;
}

const KELO_MODEL_BLOB_INFO_S& firstOutput(const ModelCall& call) {
    // Every model here writes to the first output, so a network without outputs is fatal.
    CHECK(!call.outputs->empty()) << "model " << call.networkId << " without outputs";
    return call.outputs->front();
}

// ---- tracker --------------------------------------------------------------

void runTracker(const ModelCall& call) {
    NhwcWriter out(firstOutput(call));
    CHECK(out.channels() >= 4) << "tracker model " << call.networkId << ": output of " << out.channels()
                               << " values";
    // Zeroing first makes every early return below give d = 0, which the box coder turns into the
    // search crop itself.
    out.fill(0);
    CHECK(call.inputs->size() >= 2) << "tracker model " << call.networkId << " without a search input";
    // call.truth holds the first input's annotations, so this is the subject in the template crop.
    const AnnotatedObject* followed = nearestObject(call.truth, false);
    if (!followed) return;
    // The search crop's annotations live with the memory block behind the second input's physical
    // address; with no such block the output stays zero.
    const MmzMemory::Ptr searchBlock = mmz::block_at_phy((*call.inputs)[1].u64PhyAddr);
    if (!searchBlock) return;
    const AnnotationRecord search = searchBlock->annotations();
    const AnnotatedObject* found = nullptr;
    float bestD = std::numeric_limits<float>::max();
    for (const AnnotatedObject& o : search.objects) {
        // Only the same identity and kind count; among several matches the one nearest the
        // followed box's centre wins.
        if (o.identity != followed->identity || o.kind != followed->kind) continue;
        const float d = centreDistance(o.box, followed->box.cx(), followed->box.cy());
        if (d < bestD) {
            bestD = d;
            found = &o;
        }
    }
    // log needs positive sizes; the negated form also rejects NaN.
    if (!found || !(found->box.width() > 0) || !(found->box.height() > 0)) return;
    // Inverts the coder: a centre x of 0.6 gives (0.6 - 0.5) / 0.1 = 1; a width of 0.5 gives
    // log(0.5) / 0.2, about -3.47, and a width of 1 gives 0.
    out.set(0, 0, 0, 0, (found->box.cx() - 0.5f) / 0.1f);
    out.set(0, 0, 0, 1, (found->box.cy() - 0.5f) / 0.1f);
    out.set(0, 0, 0, 2, std::log(found->box.width()) / 0.2f);
    out.set(0, 0, 0, 3, std::log(found->box.height()) / 0.2f);
}

// ---- composition ------------------------------------------------------------

void runComposition(const ModelCall& call) {
    // No fill here: the loops below write channels 0 to C-1 of every cell.
    NhwcWriter out(firstOutput(call));
    const uint32_t C = out.channels();
    CHECK(C == 3 || C == 4) << "composition model " << call.networkId << ": " << C << " channels";
    const Point<float> point =
        call.truth.hasCompositionPoint ? call.truth.compositionPoint : Point<float>(0.5f, 0.5f);
    const uint32_t H = out.height(), W = out.width();
    // A handful of values over the whole grid: each encoded once.
    const NhwcWriter::Encoded confident = out.encode(kConfident), zero = out.encode(0.0f),
                              one = out.encode(1.0f), pointX = out.encode(point.x),
                              pointY = out.encode(point.y);
    // Reused across rows so each row collects only the boxes it crosses before the column tests.
    std::vector<const BoundBox<float>*> across;  // the subjects a row crosses
    for (uint32_t i = 0; i < H; ++i) {
        // Cell centres, e.g. with H = 4 the rows sit at y = 0.125, 0.375, 0.625 and 0.875. The
        // half-open test below leaves a centre lying exactly on a box's lower edge off the
        // subject.
        const float y = (i + 0.5f) / H;
        across.clear();
        for (const AnnotatedObject& o : call.truth.objects) {
            if (y >= o.box.y0 && y < o.box.y1) across.push_back(&o.box);
        }
        for (uint32_t j = 0; j < W; ++j) {
            const float x = (j + 0.5f) / W;
            const bool onSubject = std::any_of(across.begin(), across.end(), [x](const BoundBox<float>* b) {
                return x >= b->x0 && x < b->x1;
            });
            out.set(0, i, j, 0, onSubject ? confident : zero);
            out.set(0, i, j, 1, pointX);
            out.set(0, i, j, 2, pointY);
            if (C == 4) out.set(0, i, j, 3, onSubject ? one : zero);
        }
    }
}

// ---- face alignment -----------------------------------------------------------

std::vector<Point<float>> landmarksOf(const AnnotatedObject& o) {
    // Five or more given landmarks are used as they are; the caller reads only the first five.
    if (o.landmarks.size() >= 5) return o.landmarks;
    // Fractions of the face box: a box with x0 = 0.2 and width 0.4 puts the left eye at x = 0.2 +
    // 0.3 * 0.4 = 0.32.
    static const float frontal[5][2] = {
        {0.3f, 0.4f}, {0.7f, 0.4f}, {0.5f, 0.6f}, {0.35f, 0.8f}, {0.65f, 0.8f}};
    std::vector<Point<float>> points;
    for (const auto& p : frontal)
        points.emplace_back(o.face.x0 + p[0] * o.face.width(), o.face.y0 + p[1] * o.face.height());
    return points;
}

void runFaceAlignment(const ModelCall& call) {
    NhwcWriter out(firstOutput(call));
    // Exactly one heat map per landmark.
    CHECK(out.channels() == 5) << "face alignment model: " << out.channels() << " heat maps";
    out.fill(0);
    const AnnotatedObject* face = nearestObject(call.truth, true);
    if (!face) return;
    const std::vector<Point<float>> points = landmarksOf(*face);
    for (uint32_t k = 0; k < 5; ++k) {
        const Point<float>& p = points[k];
        // Points outside [0, 1), or NaN, would index outside the map and are left out.
        if (!(p.x >= 0 && p.x < 1 && p.y >= 0 && p.y < 1)) continue;
        // Truncation picks the cell: x = 0.32 on a 16-wide map gives column 5.
        out.set(0, uint32_t(p.y * out.height()), uint32_t(p.x * out.width()), k, kConfident);
    }
}

// ---- features -------------------------------------------------------------------

// A unit vector of `length` fixed by (salt, identity): a small
// linear-congruential sequence, centred and normalised.
std::vector<float> unitVector(uint32_t salt, int identity, uint32_t length) {
    // Mixes salt and identity into the seed, so each (network, identity) pair gets its own
    // sequence.
    uint32_t state = 2166136261u ^ (salt * 16777619u) ^ (static_cast<uint32_t>(identity) * 2654435761u);
    std::vector<float> v(length);
    double norm = 0;
    for (float& x : v) {
        // The unsigned arithmetic wraps modulo 2^32.
        state = state * 1664525u + 1013904223u;
        // Sixteen bits of the state, scaled to [0, 1] and shifted to [-0.5, 0.5].
        x = float((state >> 8) & 0xFFFF) / 65535.0f - 0.5f;
        norm += double(x) * x;
    }
    // A zero length gives a zero norm; the scale is then 0 rather than a division by zero.
    const float scale = norm > 0 ? float(1.0 / std::sqrt(norm)) : 0.0f;
    for (float& x : v) x *= scale;
    return v;
}

void runFeature(const ModelCall& call, bool byFace) {
    NhwcWriter out(firstOutput(call));
    out.fill(0);
    const AnnotatedObject* o = nearestObject(call.truth, byFace);
    if (!o) return;
    // The vector spans every element, and the loops below walk them in NHWC order, so k uses each
    // value exactly once.
    const uint32_t length = out.height() * out.width() * out.channels();
    // The network id as salt makes networks 7 and 8 give different vectors for the same identity.
    const std::vector<float> v = unitVector(uint32_t(call.networkId), o->identity, length);
    size_t k = 0;
    for (uint32_t y = 0; y < out.height(); ++y)
        for (uint32_t x = 0; x < out.width(); ++x)
            for (uint32_t c = 0; c < out.channels(); ++c) out.set(0, y, x, c, v[k++]);
}

// ---- hand pose --------------------------------------------------------------------

void runHandpose(const ModelCall& call) {
    NhwcWriter out(firstOutput(call));
    out.fill(0);
    const AnnotatedHand* best = nullptr;
    float bestD = std::numeric_limits<float>::max();
    // Hands of every object compete; the nearest hand centre wins regardless of its owner.
    for (const AnnotatedObject& o : call.truth.objects) {
        for (const AnnotatedHand& h : o.hands) {
            const float d = centreDistance(h.box, 0.5f, 0.5f);
            if (d < bestD) {
                bestD = d;
                best = &h;
            }
        }
    }
    // A gesture with no matching channel leaves the output all zero.
    if (!best || best->gesture < 0 || uint32_t(best->gesture) >= out.channels()) return;
    out.set(0, 0, 0, uint32_t(best->gesture), kConfident);
}

}  // namespace

// Overwrites whatever these ids held; 29 and 35 share the tracker, and 2 and 5 share composition.
void add_identity_models(std::map<int, ModelFunction>& functions) {
    functions[29] = runTracker;
    functions[35] = runTracker;
    functions[2] = runComposition;
    functions[5] = runComposition;
    functions[6] = runFaceAlignment;
    functions[7] = [](const ModelCall& call) { runFeature(call, true); };
    functions[8] = [](const ModelCall& call) { runFeature(call, false); };
    functions[9] = runHandpose;
}
