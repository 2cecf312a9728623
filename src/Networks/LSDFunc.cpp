/*
 * Fills in LSDScheme's layer tables and log and configuration texts, and its three hooks for the
 * grid decoder. decode turns four anchor distances into a box normalised to the input and clipped
 * to [0, 1]. check_group only rejects an empty group, and merge averages a group's corners
 * weighted by score.
 */
#include "Networks/LSDFunc.h"

const char* const LSDScheme::kLayerNames[kLayers] = {"layer1", "layer2"};
// (class-score blob, distance blob): the reverse of the whiteboard's pairs.
const std::pair<uint64_t, uint64_t> LSDScheme::kLayerKeys[kLayers] = {{4, 2}, {16, 8}};
const char* const LSDScheme::kLandscapeLog = "LSD (Landscape) ctor";
const char* const LSDScheme::kPortraitLog = "LSD (Portrait) ctor";
const char* const LSDScheme::kFindLog = "find LSD param: ";
const char* const LSDScheme::kLandscapePrefix = "paramLSDHorizontal";
const char* const LSDScheme::kPortraitPrefix = "paramLSDVertical";

ScoredBBox<float> LSDScheme::decode(float ax, float ay, const float* d, int width, int height, float score) {
    const float w = static_cast<float>(width);
    const float h = static_cast<float>(height);
    BoundBox<float> box;
    // Example: anchor (20, 20), d = (4, 4, 8, 8) and input 320 x 160 give the box (0.05, 0.1,
    // 0.0875, 0.175).
    box.reset((ax - d[0]) / w, (ay - d[1]) / h, (ax + d[2]) / w, (ay + d[3]) / h);
    box.clip(0, 1);
    return {score, box};
}

void LSDScheme::check_group(const std::vector<ScoredBBox<float>>& boxVec) {
    CHECK(boxVec.size());
}

ScoredBBox<float> LSDScheme::merge(const std::vector<ScoredBBox<float>>& boxVec) {
    CHECK(boxVec.size());
    float s = 0, x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    for (const ScoredBBox<float>& b : boxVec) {
        s += b.score;
        x0 += b.score * b.box.x0;
        y0 += b.score * b.box.y0;
        x1 += b.score * b.box.x1;
        y1 += b.score * b.box.y1;
    }
    // The floor keeps the division finite when the scores sum to zero or less. For scores 0.6 and
    // 0.2, D = 0.8 and the merged score is the mean, 0.4.
    const float D = s > 1e-6f ? s : 1e-6f;
    BoundBox<float> box;
    box.reset(x0 / D, y0 / D, x1 / D, y1 / D);
    return {D / static_cast<float>(boxVec.size()), box};
}
