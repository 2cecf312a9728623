// The whiteboard search's two decisions on the pipeline thread (aim: under
// 50 us each): the board vote over three gathered frames of four boards,
// and the laser decision over two foreground frames of four spots each
// against three background clusters.
#include <benchmark/benchmark.h>

#include <vector>

#include "Tasks/TaskWhiteBoard.h"

namespace {

TypedUnbox board(float x0, float y0, float x1, float y1, float score) {
    TypedUnbox b;
    b.unbox.p0 = {x0, y0};
    b.unbox.p1 = {x1, y0};
    b.unbox.p2 = {x1, y1};
    b.unbox.p3 = {x0, y1};
    b.unbox.score = score;
    return b;
}

ScoredBBox<float> spot(float cx, float cy, float score) {
    const float r = 0.006f;
    return {score, BoundBox<float>(cx - r, cy - r, cx + r, cy + r)};
}

// Four boards apart from each other, each frame moved a little.
std::vector<std::vector<TypedUnbox>> gatheredFrames() {
    std::vector<std::vector<TypedUnbox>> frames;
    for (int f = 0; f < 3; ++f) {
        const float d = 0.004f * static_cast<float>(f);
        frames.push_back(
            {board(0.05f + d, 0.05f, 0.40f + d, 0.40f, 0.9f), board(0.55f, 0.05f + d, 0.95f, 0.45f + d, 0.8f),
             board(0.05f, 0.55f, 0.45f - d, 0.95f, 0.7f), board(0.60f + d, 0.60f + d, 0.90f, 0.90f, 0.6f)});
    }
    return frames;
}

void BM_AnalyzeBoard(benchmark::State& state) {
    const auto frames = gatheredFrames();
    for (auto _ : state) {
        SBDFrame voted = TaskWhiteBoard::analyze_board(frames);
        benchmark::DoNotOptimize(voted);
    }
}
BENCHMARK(BM_AnalyzeBoard);

void BM_AnalyzeLaser(benchmark::State& state) {
    // Three lamps in both background frames; the pointer only in front.
    const std::vector<ScoredBBox<float>> lamps = {spot(0.1f, 0.1f, 0.7f), spot(0.9f, 0.2f, 0.6f),
                                                  spot(0.2f, 0.8f, 0.5f)};
    const std::vector<LaserCluster> background = TaskWhiteBoard::analyze_laser_pre({lamps, lamps});
    std::vector<ScoredBBox<float>> front = lamps;
    front.push_back(spot(0.45f, 0.5f, 0.8f));
    const std::vector<std::vector<ScoredBBox<float>>> foreground = {front, front};
    for (auto _ : state) {
        SBDFrame decided = TaskWhiteBoard::analyze_laser(foreground, background);
        benchmark::DoNotOptimize(decided);
    }
}
BENCHMARK(BM_AnalyzeLaser);

}  // namespace
