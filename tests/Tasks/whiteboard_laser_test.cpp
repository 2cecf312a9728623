// The laser stage of the whiteboard search: background and foreground frames
// on the frame time stamps, the spot clusters and the decision, and the
// stored frames that must outlive the frame's own images.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "WhiteBoardFixture.h"
#include "kelo_core/ImageYuv420sp.h"
#include "support/LogCapture.h"

namespace {

// The spot's decoded box lies within a few input pixels of the truth.
constexpr float kSpotTol = 0.01f;
// The background window of a laser search, microseconds of frame time.
constexpr int64_t kWindowUs = 550000;
// Passes a search may take before a test gives up on it.
constexpr int kMaxPasses = 40;

ScoredBBox<float> spot(float cx, float cy, float w, float h, float score) {
    return {score, BoundBox<float>(cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2)};
}

}  // namespace

TEST(LaserSpots, TheSameSpotTest) {
    // Side 0.02: the mean side length of two such spots is 0.02.
    struct Case {
        const char* name;
        ScoredBBox<float> a, b;
        bool same;
    };
    const Case cases[] = {
        {"one place", spot(0.5f, 0.5f, 0.02f, 0.02f, 0.8f), spot(0.5f, 0.5f, 0.02f, 0.02f, 0.8f), true},
        {"centres a side apart", spot(0.5f, 0.5f, 0.02f, 0.02f, 0.8f), spot(0.519f, 0.5f, 0.02f, 0.02f, 0.8f),
         true},
        {"centres farther than a side", spot(0.5f, 0.5f, 0.02f, 0.02f, 0.8f),
         spot(0.515f, 0.515f, 0.02f, 0.02f, 0.8f), false},
        {"areas differing by 1.4", spot(0.5f, 0.5f, 0.02f, 0.028f, 0.8f),
         spot(0.5f, 0.5f, 0.02f, 0.02f, 0.8f), true},
        {"areas differing by 1.6", spot(0.5f, 0.5f, 0.02f, 0.032f, 0.8f),
         spot(0.5f, 0.5f, 0.02f, 0.02f, 0.8f), false},
        {"areas differing by 1/1.6", spot(0.5f, 0.5f, 0.02f, 0.02f, 0.8f),
         spot(0.5f, 0.5f, 0.02f, 0.032f, 0.8f), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(same_laser_spot(c.a, c.b), c.same);
    }
}

TEST(LaserSpots, ClustersOfTheDetectionsOfAllFrames) {
    struct Cluster {
        int32_t count;
        float score;
        BoundBox<float> box;
    };
    struct Case {
        const char* name;
        std::vector<std::vector<ScoredBBox<float>>> frames;
        std::vector<Cluster> clusters;
    };
    const Case cases[] = {
        {"no detections", {{}, {}}, {}},
        // Means weighted 0.75 and 0.25; the mean score.
        {"one spot in two frames",
         {{spot(0.50f, 0.50f, 0.02f, 0.02f, 0.6f)}, {spot(0.51f, 0.50f, 0.02f, 0.02f, 0.2f)}},
         {{2, 0.4f, BoundBox<float>(0.4925f, 0.49f, 0.5125f, 0.51f)}}},
        // Centres closer than their mean side, but not the same spot.
        {"two detections whose areas differ by 1.6",
         {{spot(0.5f, 0.5f, 0.02f, 0.032f, 0.8f)}, {spot(0.5f, 0.5f, 0.02f, 0.02f, 0.7f)}},
         {{1, 0.8f, BoundBox<float>(0.49f, 0.484f, 0.51f, 0.516f)},
          {1, 0.7f, BoundBox<float>(0.49f, 0.49f, 0.51f, 0.51f)}}},
        // The score sum is raised to 1e-6: the means are 0, the score 1e-6 / 2.
        {"zero scores",
         {{spot(0.5f, 0.5f, 0.02f, 0.02f, 0.0f)}, {spot(0.5f, 0.5f, 0.02f, 0.02f, 0.0f)}},
         {{2, 0.5e-6f, BoundBox<float>(0, 0, 0, 0)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<LaserCluster> got = TaskWhiteBoard::analyze_laser_pre(c.frames);
        ASSERT_EQ(got.size(), c.clusters.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].second, c.clusters[i].count);
            EXPECT_FLOAT_EQ(got[i].first.score, c.clusters[i].score);
            EXPECT_NEAR(got[i].first.box.x0, c.clusters[i].box.x0, 1e-6f);
            EXPECT_NEAR(got[i].first.box.y0, c.clusters[i].box.y0, 1e-6f);
            EXPECT_NEAR(got[i].first.box.x1, c.clusters[i].box.x1, 1e-6f);
            EXPECT_NEAR(got[i].first.box.y1, c.clusters[i].box.y1, 1e-6f);
        }
    }
}

TEST(LaserSpots, TheDecisionDiscountsTheBackgroundAndPrefersTheCentre) {
    const ScoredBBox<float> lamp = spot(0.2f, 0.2f, 0.02f, 0.02f, 0.7f);
    const ScoredBBox<float> pointer = spot(0.55f, 0.5f, 0.02f, 0.02f, 0.8f);
    const std::vector<LaserCluster> lampInBoth = TaskWhiteBoard::analyze_laser_pre({{lamp}, {lamp}});
    struct Case {
        const char* name;
        std::vector<std::vector<ScoredBBox<float>>> foreground;
        std::vector<LaserCluster> background;
        bool found;
        Point<float> at;
    };
    const Case cases[] = {
        {"nothing in front", {{}, {}}, {}, false, {-1, -1}},
        {"a spot in both foreground frames", {{pointer}, {pointer}}, {}, true, {0.55f, 0.5f}},
        {"a spot seen once", {{pointer}, {}}, {}, false, {-1, -1}},
        {"the same spot in both background frames", {{lamp}, {lamp}}, lampInBoth, false, {-1, -1}},
        {"two spots of two detections: the one nearer the centre",
         {{lamp, pointer}, {pointer, lamp}},
         {},
         true,
         {0.55f, 0.5f}},
        {"a lamp discounted, the pointer kept",
         {{lamp, pointer}, {lamp, pointer}},
         lampInBoth,
         true,
         {0.55f, 0.5f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SBDFrame got = TaskWhiteBoard::analyze_laser(c.foreground, c.background);
        EXPECT_EQ(got.laser_found, c.found);
        EXPECT_NEAR(got.laser_x, c.at.x, 1e-6f);
        EXPECT_NEAR(got.laser_y, c.at.y, 1e-6f);
        EXPECT_TRUE(got.boards.empty());
    }
}

TEST(StoredFrame, ACopyKeepsItsPictureAfterTheSourceIsReusedOrFreed) {
    auto copy = produce_mmz_ImageYuv420sp(0, 0, nullptr);
    EXPECT_TRUE(copy->empty());
    EXPECT_EQ(copy->width(), 0);
    EXPECT_EQ(copy->luma(), nullptr);
    EXPECT_TRUE(copy->annotations().empty());

    auto source = std::make_shared<ImageBase>(64, 32, 80);
    source->fill(Rgb{200, 60, 60});
    AnnotationRecord truth;
    truth.hasLaserSpot = true;
    truth.laserSpot = {0.25f, 0.75f};
    source->set_annotations(truth);
    const std::vector<uint8_t> lumaRow(source->luma(), source->luma() + 64);

    copy->copy_from(*source);
    ASSERT_EQ(copy->width(), 64);
    ASSERT_EQ(copy->height(), 32);
    EXPECT_EQ(copy->stride(), 64);
    EXPECT_NE(copy->memory(), source->memory());
    // The source's next frame: other pixels, no spot; then it is gone.
    source->fill(Rgb{10, 10, 10});
    source.reset();
    EXPECT_EQ(std::vector<uint8_t>(copy->luma() + 31 * 64, copy->luma() + 32 * 64), lumaRow);
    EXPECT_TRUE(copy->annotations().hasLaserSpot);
    EXPECT_EQ(copy->annotations().laserSpot.x, 0.25f);

    // Another size takes another block; an empty source empties the copy.
    const auto block = copy->memory();
    copy->copy_from(ImageBase(32, 16));
    EXPECT_EQ(copy->width(), 32);
    EXPECT_NE(copy->memory(), block);
    copy->copy_from(ImageYuv420sp());
    EXPECT_TRUE(copy->empty());
}

using LaserStage = WhiteBoardFixture;

// One laser search on frames stamped from `firstUs`: two background frames
// (the second `jumpUs` after the first), idle frames until the window has
// passed, two foreground frames, then board-only frames until the result.
// The large image is one object reused for every frame, as the frame
// reader reuses its images: the stored frames must be copies.
TEST_F(LaserStage, SearchesOnTheFrameTimeStamps) {
    struct Case {
        const char* name;
        Point<float> where;
        bool background[2];  // the spot in background frame 0, 1
        bool foreground[2];
        int64_t firstUs;
        int64_t jumpUs;  // from the first frame to the second
        uint8_t laser, board;
        int storedBackground;
    };
    const Case cases[] = {
        {"a spot on the board in both foreground frames only",
         kSpotOnBoard,
         {false, false},
         {true, true},
         kFramePeriodUs,
         kFramePeriodUs,
         1,
         1,
         2},
        {"a spot off the board",
         kSpotOffBoard,
         {false, false},
         {true, true},
         kFramePeriodUs,
         kFramePeriodUs,
         1,
         0,
         2},
        {"a spot also in the background",
         kSpotOnBoard,
         {true, true},
         {true, true},
         kFramePeriodUs,
         kFramePeriodUs,
         0,
         1,
         2},
        {"a spot in one foreground frame",
         kSpotOnBoard,
         {false, false},
         {true, false},
         kFramePeriodUs,
         kFramePeriodUs,
         0,
         1,
         2},
        // The second frame already ends the background phase and is the
        // first foreground frame; the one background frame is not used.
        {"time stamps jumping past the window after one background frame",
         kSpotOnBoard,
         {true, true},
         {true, true},
         kFramePeriodUs,
         kWindowUs + kFramePeriodUs,
         1,
         1,
         1},
        {"a first background frame stamped 0",
         kSpotOnBoard,
         {false, false},
         {true, true},
         0,
         kFramePeriodUs,
         1,
         1,
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        task->reset(true);
        LogCapture log;
        const size_t before = h.reports(WhiteBoardResult::kCommandId).size();
        const auto large = std::make_shared<ImageBase>(640, 360);
        const auto shot = [&](bool laser) {
            Shot s;
            s.board = true;
            s.corners = kCentredBoard;
            s.laser = laser;
            s.spot = c.where;
            return s;
        };
        nowUs_ = c.firstUs;
        task->run_once(frame(shot(c.background[0]), nowUs_, large));
        nowUs_ += c.jumpUs;
        const bool jumped = c.jumpUs > kWindowUs;
        task->run_once(frame(jumped ? shot(c.foreground[0]) : shot(c.background[1]), nowUs_, large));
        // Idle frames show the spot: only stored frames count.
        int passes = 0;
        while (!log.contains("exit lsd bg images collection") && passes++ < kMaxPasses) {
            nowUs_ += kFramePeriodUs;
            task->run_once(frame(shot(c.foreground[0]), nowUs_, large));
        }
        ASSERT_TRUE(log.contains("exit lsd bg images collection, gather " +
                                 std::to_string(c.storedBackground) + " frames."));
        EXPECT_EQ(log.contains("lsd bg images collection finished"), c.storedBackground == 2);
        if (!log.contains("lsd fg images collection finished")) pass(shot(c.foreground[1]), large);
        ASSERT_TRUE(log.contains("lsd fg images collection finished, gather 2 frames.", google::WARNING));
        EXPECT_EQ(task->laser_done.load(), 1);
        EXPECT_EQ(task->board_tracking.load(), c.laser ? 0 : 1);
        EXPECT_EQ(log.contains("Disable board tracking, because laser is found."), c.laser == 1);
        EXPECT_EQ(log.contains("Laser Not Found."), c.laser == 0);
        if (c.laser) { EXPECT_TRUE(log.contains(" has 2 detections.")); }

        passes = 0;
        while (h.reports(WhiteBoardResult::kCommandId).size() == before && passes++ < kMaxPasses) {
            pass(shot(false), large);
            h.sync();
        }
        const auto payloads = h.reports(WhiteBoardResult::kCommandId);
        ASSERT_EQ(payloads.size(), before + 1);
        const ResultPayload r = decodeResult(payloads.back().payload);
        EXPECT_EQ(r.laser, c.laser);
        EXPECT_EQ(r.board, c.board);
        EXPECT_EQ(r.type, 0);
        if (c.laser) {
            EXPECT_NEAR(r.laserX, c.where.x, kSpotTol);
            EXPECT_NEAR(r.laserY, c.where.y, kSpotTol);
        } else {
            EXPECT_EQ(r.laserX, -1.0f);
            EXPECT_EQ(r.laserY, -1.0f);
        }
        const Corners& want =
            c.board ? kCentredBoard
                    : Corners{Point<float>(0, 0), Point<float>(1, 0), Point<float>(1, 1), Point<float>(0, 1)};
        for (int i = 0; i < 4; ++i) {
            EXPECT_NEAR(r.corners[2 * i], want[size_t(i)].x, 0.005f) << i;
            EXPECT_NEAR(r.corners[2 * i + 1], want[size_t(i)].y, 0.005f) << i;
        }
    }
}

// A spot where the four quadrants of the spot search meet, and one on each
// seam between two of them, is found from every quadrant it reaches into and
// reported at its scripted centre.
TEST_F(LaserStage, SpotsOnTheQuadrantSeamsAreReportedAtTheirCentre) {
    constexpr float kCentreTol = 0.002f;
    struct Case {
        const char* name;
        Point<float> where;
    };
    const Case cases[] = {
        {"where the four quadrants meet", {0.5f, 0.5f}}, {"on the upper vertical seam", {0.5f, 0.3f}},
        {"on the lower vertical seam", {0.5f, 0.7f}},    {"on the left horizontal seam", {0.3f, 0.5f}},
        {"on the right horizontal seam", {0.7f, 0.5f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        task->reset(true);
        LogCapture log;
        const size_t before = h.reports(WhiteBoardResult::kCommandId).size();
        const auto large = std::make_shared<ImageBase>(640, 360);
        const auto shot = [&](bool laser) {
            Shot s;
            s.board = true;
            s.corners = kCentredBoard;
            s.laser = laser;
            s.spot = c.where;
            return s;
        };
        // Two background frames without the spot, then frames with it (the
        // frame that ends the background window is the first foreground
        // one) until both foreground frames are stored.
        pass(shot(false), large);
        pass(shot(false), large);
        int passes = 0;
        while (!log.contains("lsd fg images collection finished") && passes++ < kMaxPasses)
            pass(shot(true), large);
        ASSERT_TRUE(log.contains("lsd fg images collection finished, gather 2 frames.", google::WARNING));
        passes = 0;
        while (h.reports(WhiteBoardResult::kCommandId).size() == before && passes++ < kMaxPasses) {
            pass(shot(false), large);
            h.sync();
        }
        const auto payloads = h.reports(WhiteBoardResult::kCommandId);
        ASSERT_EQ(payloads.size(), before + 1);
        const ResultPayload r = decodeResult(payloads.back().payload);
        EXPECT_EQ(r.laser, 1);
        EXPECT_NEAR(r.laserX, c.where.x, kCentreTol);
        EXPECT_NEAR(r.laserY, c.where.y, kCentreTol);
    }
}
