#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "Networks/GridDecoder.h"
#include "kelo_core/BoundBox.h"

// The laser-spot detector's decoding scheme: four distances per detection
// (left, top, right, bottom, input pixels from the cell's anchor) give a box
// clipped to the input; overlaps are measured on the boxes themselves and a
// merged group scores its members' mean.
struct LSDScheme {
    using Result = ScoredBBox<float>;
    static constexpr int kValues = 4;
    static constexpr int kLayers = 2;
    static const char* const kLayerNames[kLayers];
    static const std::pair<uint64_t, uint64_t> kLayerKeys[kLayers];
    static const char* const kLandscapeLog;
    static const char* const kPortraitLog;
    static const char* const kFindLog;
    static const char* const kLandscapePrefix;
    static const char* const kPortraitPrefix;

    static ScoredBBox<float> decode(float ax, float ay, const float* d, int width, int height, float score);
    static float score(const ScoredBBox<float>& b) { return b.score; }
    static BoundBox<float> bbox(const ScoredBBox<float>& b) { return b.box; }
    static void check_group(const std::vector<ScoredBBox<float>>& boxVec);
    static ScoredBBox<float> merge(const std::vector<ScoredBBox<float>>& boxVec);
};

using LSDLayerParam = GridLayerParam<LSDScheme>;
using LSDParam = GridParam<LSDScheme>;
