/*
 * Fills detector network outputs from the annotation record instead of running a network. itemsOf
 * picks the annotated boxes a network id cares about. runDetector clears every grid layer, then
 * places each box whose type has a channel into one cell of the layer whose stride best fits its
 * size, as a score and four edge distances. When that cell is already taken, the box moves to the
 * next-best layer. add_detector_models binds network ids to their lists of channel types.
 */
#include "kelo_model/DetectorModels.h"

#include <glog/logging.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

namespace {

// The score a model gives a subject it sees; every other cell gets 0.
constexpr float kSubjectScore = 0.9f;
// A layer fits subjects of about this many of its strides across.
constexpr float kCellsPerSubject = 8.0f;

using Layer = GridLayer;

// `box` is in fractions of the image and is scaled to input pixels by inW and inH.
struct Item {
    uint64_t type;
    BoundBox<float> box;
};

// Ids 0 and 3 take each object's own box and kind; ids 1 and 4 take face, head and every hand; any
// other id, 34 included, takes faces only.
std::vector<Item> itemsOf(const AnnotationRecord& truth, int networkId) {
    std::vector<Item> items;
    for (const AnnotatedObject& o : truth.objects) {
        switch (networkId) {
            case 0:
            case 3:
                items.push_back({o.kind, o.box});
                break;
            case 1:
            case 4:
                if (o.hasFace) items.push_back({1024, o.face});
                if (o.hasHead) items.push_back({2048, o.head});
                for (const AnnotatedHand& h : o.hands) items.push_back({4096, h.box});
                break;
            default:
                if (o.hasFace) items.push_back({1024, o.face});
                break;
        }
    }
    return items;
}

void runDetector(const ModelCall& call, const std::vector<uint64_t>& channelTypes) {
    const KELO_MODEL_BLOB_INFO_S& input = call.inputs->front();
    const uint32_t inH = input.u32ShapeVec[1], inW = input.u32ShapeVec[2];
    const std::vector<Layer> layers = gridLayersOf(call, inW, inH, "detector model");
    std::vector<NhwcWriter> cls, loc;
    cls.reserve(layers.size());
    loc.reserve(layers.size());
    for (const Layer& l : layers) {
        // Channel c of a class layer scores items whose type is channelTypes[c].
        CHECK_EQ(l.cls->u32ShapeVec[3], channelTypes.size())
            << "detector model " << call.networkId << ": " << l.cls->name << " channels";
        cls.emplace_back(*l.cls);
        loc.emplace_back(*l.loc);
        cls.back().fill(0);
        loc.back().fill(0);
    }
    // For each layer, the cells already used, as row * width + column.
    std::vector<std::set<size_t>> taken(layers.size());
    for (const Item& item : itemsOf(call.truth, call.networkId)) {
        const auto channel = std::find(channelTypes.begin(), channelTypes.end(), item.type);
        if (channel == channelTypes.end()) continue;
        const float x0 = item.box.x0 * inW, y0 = item.box.y0 * inH;
        const float x1 = item.box.x1 * inW, y1 = item.box.y1 * inH;
        const float cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
        // Written in negated form so a NaN centre is skipped as well.
        if (!(cx >= 0 && cx < inW && cy >= 0 && cy < inH)) continue;
        const float size = std::max(x1 - x0, y1 - y0);
        if (!(size > 0)) continue;
        // The best-fitting layer whose cell is still free: one cell holds one box (its
        // distances are shared by the classes), so a subject centred on a cell that is
        // already taken goes to the next-best layer, as a larger or smaller view of it.
        std::vector<size_t> order(layers.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        // Distance in octaves from the ideal size: a 64-pixel box scores 0 at stride 8, and 1 at
        // both 16 and 4; stable_sort breaks such ties in favour of the lower layer index.
        const auto misfit = [&](size_t k) {
            return std::fabs(std::log2(size / (kCellsPerSubject * layers[k].stride)));
        };
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return misfit(a) < misfit(b); });
        size_t best = order.front();
        uint32_t col = 0, row = 0;
        for (const size_t k : order) {
            const float s = layers[k].stride;
            // Clamped so a centre near the right or bottom edge still maps to the last cell when
            // the layer is narrower than inW / s.
            const uint32_t kc = std::min<uint32_t>(uint32_t(cx / s), cls[k].width() - 1);
            const uint32_t kr = std::min<uint32_t>(uint32_t(cy / s), cls[k].height() - 1);
            // insert() reports whether the cell was free and claims it in the same step.
            if (taken[k].insert(size_t(kr) * cls[k].width() + kc).second) {
                best = k;
                col = kc;
                row = kr;
                break;
            }
            if (k ==
                order.back()) {  // every layer taken there: the last subject takes the best fit's cell over
                best = order.front();
                col = std::min<uint32_t>(uint32_t(cx / layers[best].stride), cls[best].width() - 1);
                row = std::min<uint32_t>(uint32_t(cy / layers[best].stride), cls[best].height() - 1);
                for (uint32_t ch = 0; ch < channelTypes.size(); ++ch) cls[best].set(0, row, col, ch, 0);
            }
        }
        const float stride = layers[best].stride;
        NhwcWriter& c = cls[best];
        NhwcWriter& d = loc[best];
        // Anchor at the cell centre: with stride 8 and column 3, ax is 28, so a box from 20 to 36
        // gives left and right distances of 8 each.
        const float ax = (col + 0.5f) * stride, ay = (row + 0.5f) * stride;
        c.set(0, row, col, uint32_t(channel - channelTypes.begin()), kSubjectScore);
        d.set(0, row, col, 0, ax - x0);
        d.set(0, row, col, 1, ay - y0);
        d.set(0, row, col, 2, x1 - ax);
        d.set(0, row, col, 3, y1 - ay);
    }
}

}  // namespace

void add_detector_models(std::map<int, ModelFunction>& functions) {
    const auto classes = [](const ModelCall& call) { runDetector(call, {1, 2, 4, 8}); };
    const auto parts = [](const ModelCall& call) { runDetector(call, {1024, 2048, 4096}); };
    const auto faces = [](const ModelCall& call) { runDetector(call, {1024}); };
    functions[0] = classes;
    functions[3] = classes;
    functions[1] = parts;
    functions[4] = parts;
    functions[34] = faces;
}
