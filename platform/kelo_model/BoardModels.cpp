#include "kelo_model/BoardModels.h"

#include <glog/logging.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

// A layer fits boards of about this many of its strides across.
constexpr float kCellsPerBoard = 8.0f;

using Layer = GridLayer;

// Clears every layer and writes one class-0 detection at the cell holding
// (cx, cy) in layer `k` (a point beyond the right or bottom edge takes the
// last cell): its values relative to the cell's anchor come from
// `values(ax, ay)`.
template <typename Values>
void writeDetection(const std::vector<Layer>& layers, size_t k, float cx, float cy, float score,
                    int valueCount, Values values) {
    std::vector<NhwcWriter> cls, loc;
    for (const Layer& l : layers) {
        cls.emplace_back(*l.cls);
        loc.emplace_back(*l.loc);
        cls.back().fill(0);
        loc.back().fill(0);
    }
    if (k >= layers.size()) return;
    const float s = layers[k].stride;
    if (!(cx >= 0 && cy >= 0)) return;
    const uint32_t col = std::min<uint32_t>(uint32_t(cx / s), cls[k].width() - 1);
    const uint32_t row = std::min<uint32_t>(uint32_t(cy / s), cls[k].height() - 1);
    const float ax = (col + 0.5f) * s, ay = (row + 0.5f) * s;
    cls[k].set(0, row, col, 0, score);
    const std::vector<float> v = values(ax, ay);
    CHECK(loc[k].channels() >= uint32_t(valueCount)) << layers[k].loc->name << " channels";
    for (int j = 0; j < valueCount; ++j) loc[k].set(0, row, col, uint32_t(j), v[size_t(j)]);
}

void runBoard(const ModelCall& call) {
    const KELO_MODEL_BLOB_INFO_S& input = call.inputs->front();
    const uint32_t inH = input.u32ShapeVec[1], inW = input.u32ShapeVec[2];
    const std::vector<Layer> layers = gridLayersOf(call, inW, inH, "board model");
    if (!call.truth.hasWhiteboard) {
        writeDetection(layers, layers.size(), 0, 0, 0, 0, [](float, float) { return std::vector<float>(); });
        return;
    }
    float px[4], py[4];
    for (int i = 0; i < 4; ++i) {
        px[i] = call.truth.whiteboard[i].x * inW;
        py[i] = call.truth.whiteboard[i].y * inH;
    }
    const float x0 = *std::min_element(px, px + 4), x1 = *std::max_element(px, px + 4);
    const float y0 = *std::min_element(py, py + 4), y1 = *std::max_element(py, py + 4);
    const float cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
    const float size = std::max(x1 - x0, y1 - y0);
    size_t best = layers.size();
    if (cx < inW && cy < inH && size > 0) {
        best = 0;
        const auto misfit = [&](size_t k) {
            return std::fabs(std::log2(size / (kCellsPerBoard * layers[k].stride)));
        };
        for (size_t k = 1; k < layers.size(); ++k)
            if (misfit(k) < misfit(best)) best = k;
    }
    writeDetection(layers, best, cx, cy, kBoardScore, 8, [&](float ax, float ay) {
        std::vector<float> v;
        for (int i = 0; i < 4; ++i) {
            v.push_back(px[i] - ax);
            v.push_back(py[i] - ay);
        }
        return v;
    });
}

void runSpot(const ModelCall& call) {
    const KELO_MODEL_BLOB_INFO_S& input = call.inputs->front();
    const uint32_t inH = input.u32ShapeVec[1], inW = input.u32ShapeVec[2];
    const std::vector<Layer> layers = gridLayersOf(call, inW, inH, "board model");
    size_t finest = 0;
    for (size_t k = 1; k < layers.size(); ++k)
        if (layers[k].stride < layers[finest].stride) finest = k;
    const float cx = call.truth.laserSpot.x * inW, cy = call.truth.laserSpot.y * inH;
    // A spot whose centre lies outside the input (across a crop's edge, as
    // where quadrants meet) still shows the part of it that reaches in: it
    // goes on the border cell nearest its centre, its full box measured from
    // that cell's anchor, for the decoder to cut at the edge.
    const bool seen = call.truth.hasLaserSpot && cx + kSpotRadius > 0 && cx - kSpotRadius < float(inW) &&
                      cy + kSpotRadius > 0 && cy - kSpotRadius < float(inH);
    const float cellX = std::clamp(cx, 0.0f, float(inW)), cellY = std::clamp(cy, 0.0f, float(inH));
    writeDetection(layers, seen ? finest : layers.size(), cellX, cellY, kSpotScore, 4,
                   [&](float ax, float ay) {
                       return std::vector<float>{ax - (cx - kSpotRadius), ay - (cy - kSpotRadius),
                                                 cx + kSpotRadius - ax, cy + kSpotRadius - ay};
                   });
}

}  // namespace

void add_board_models(std::map<int, ModelFunction>& functions) {
    functions[26] = runBoard;
    functions[27] = runBoard;
    functions[32] = runSpot;
    functions[33] = runSpot;
}
