/*
 * Checks TargetTraceManager, which matches each update's detections, per type key, to existing
 * traces by an L1 box distance, and TargetTrace, which keeps a trace's boxes and computes scale,
 * motion, centre-region and stable-time statistics from them. match_args switches statistics off
 * and sets small values for trace capacity, matching, validity and recycling, so each test walks a
 * trace through its life in a few updates. Later tests cover id counters, lookup by a target box,
 * snapshots read by frame id and concurrent update, clear and read calls.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "TaskFunc/TargetTraceManager.h"
#include "support/LogCapture.h"

namespace {

// Type keys of DetectorResult; each of these has an id counter in the manager, unlike type 1
// below.
constexpr uint64_t kFace = 1024, kHead = 2048, kHand = 4096;
constexpr float kTol = 1e-5f;

// Matching tunables with statistics switched off (MinFrames 100).
std::shared_ptr<TargetTraceArgs> match_args() {
    // As these tests show, a trace becomes valid on its third consecutive match, is removed after
    // two updates without one and keeps at most 10 frames; a detection matches within distance 0.1
    // against the last frame only, and any box of positive area takes part.
    auto a = std::make_shared<TargetTraceArgs>();
    a->MinFrames_Required = 100;
    a->Target_TraceCapacity = 10;
    a->Target_MatchTraceBackFrames = 1;
    a->Target_ToValidFrames = 3;
    a->Target_RecycleFrames = 2;
    a->Target_BoxMatchL1DistanceThreshold = 0.1f;
    a->Target_MinTargetRoi = 0;
    return a;
}

// Every box goes under kHead, each paired with 0.9.
DetectorResult heads(std::vector<BoundBox<float>> boxes) {
    DetectorResult r;
    auto& list = r[kHead];
    for (const auto& b : boxes) list.emplace_back(0.9f, b);
    return r;
}

// Each box is 0.01 right of the previous one; x0, x1 and the centre each move 0.01, so neighbours
// lie 0.03 apart and kB0 to kB2 lie 0.06 apart.
const BoundBox<float> kB0(0.10f, 0.1f, 0.20f, 0.2f), kB1(0.11f, 0.1f, 0.21f, 0.2f),
    kB2(0.12f, 0.1f, 0.22f, 0.2f);

TEST(TargetTraceManager, TraceLifeFromFirstMatchToRecycle) {
    TargetTraceManager m(match_args());
    m.update(nullptr, heads({kB0}));
    auto list = m.get_traces(kHead, false);
    ASSERT_EQ(list.size(), 1u);
    const auto t = list[0];
    EXPECT_EQ(t->id, 1u);
    EXPECT_FALSE(t->valid);
    m.update(nullptr, heads({kB1}));
    // Second match: consecutive counts 2, still short of 3.
    EXPECT_EQ(t->get_consecutive(), 2);
    EXPECT_FALSE(t->valid);
    m.update(nullptr, heads({kB2}));
    // The third match makes it valid.
    EXPECT_TRUE(t->valid);
    EXPECT_EQ(m.get_traces(kHead, true).size(), 1u);
    m.update(nullptr, {});
    // One empty update keeps the trace; the second removes it.
    EXPECT_EQ(m.size(kHead), 1u);
    m.update(nullptr, {});
    EXPECT_EQ(m.size(kHead), 0u);
    m.update(nullptr, heads({kB0}));
    list = m.get_traces(kHead, false);
    ASSERT_EQ(list.size(), 1u);
    // Ids are not reused: the new trace gets 2.
    EXPECT_EQ(list[0]->id, 2u);
}

TEST(TargetTraceManager, MatchAfterAMissedUpdateRestartsConsecutiveAndKeepsValidity) {
    TargetTraceManager m(match_args());
    m.update(nullptr, heads({kB0}));
    m.update(nullptr, heads({kB1}));
    m.update(nullptr, heads({kB2}));
    m.update(nullptr, {});
    m.update(nullptr, heads({kB2}));
    const auto list = m.get_traces(kHead, false);
    ASSERT_EQ(list.size(), 1u);
    // After the gap the count restarts at 0, not 1, while valid stays set; frame ids count
    // updates, empty ones included, so the fifth update is frame 5.
    EXPECT_EQ(list[0]->get_consecutive(), 0);
    EXPECT_TRUE(list[0]->valid);
    EXPECT_EQ(list[0]->latest_frame_id(), 5u);
}

// Boxes on binary fractions, so that distances and areas are exact: the
// second box lies 3/64 from the first (two corners and the centre move 1/64).
TEST(TargetTraceManager, ThresholdAndAreaFilter) {
    struct Case {
        const char* name;
        float threshold, min_roi;
        size_t traces;
    };
    const BoundBox<float> first(0.25f, 0.25f, 0.5f, 0.5f), second(0.265625f, 0.25f, 0.515625f, 0.5f);
    // The second box moves 1/64 in x0, x1 and centre, 3/64 = 0.046875 in all. Each box has area
    // 0.25 × 0.25 = 0.0625, so a minimum of 0.0625 drops both and 0.0624 lets them match.
    const Case kCases[] = {
        {"distance equal to the threshold matches", 0.046875f, 0, 1},
        {"distance just above the threshold starts a trace", 0.0468f, 0, 2},
        {"area equal to the minimum is ignored", 0.1f, 0.0625f, 0},
        {"area just above the minimum takes part", 0.1f, 0.0624f, 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto a = match_args();
        a->Target_BoxMatchL1DistanceThreshold = c.threshold;
        a->Target_MinTargetRoi = c.min_roi;
        TargetTraceManager m(a);
        m.update(nullptr, heads({first}));
        m.update(nullptr, heads({second}));
        EXPECT_EQ(m.size(kHead), c.traces);
    }
}

TEST(TargetTraceManager, NearerDetectionWinsAndTheOtherTakesTheNextFreeTrace) {
    TargetTraceManager m(match_args());
    const BoundBox<float> far(0.5f, 0.1f, 0.6f, 0.2f);
    m.update(nullptr, heads({kB0, far}));
    const auto before = m.get_traces(kHead, false);
    ASSERT_EQ(before.size(), 2u);
    // Both are nearer to trace 1 than to trace 2; the second one (at 0.03)
    // wins it and the first (0.06) falls back to nothing within 0.1 of its
    // own: it starts trace 3.
    m.update(nullptr, heads({BoundBox<float>(0.12f, 0.1f, 0.22f, 0.2f), kB1}));
    // Trace 2 keeps far, about 1.14 or more from both new boxes, so it is not matched.
    std::map<uint32_t, BoundBox<float>> by_id;
    for (const auto& t : m.get_traces(kHead, false)) by_id[t->id] = t->latest_box();
    ASSERT_EQ(by_id.size(), 3u);
    EXPECT_EQ(by_id[1], kB1);
    EXPECT_EQ(by_id[2], far);
    EXPECT_EQ(by_id[3], BoundBox<float>(0.12f, 0.1f, 0.22f, 0.2f));
}

TEST(TargetTraceManager, CapacityValidityAndZeroBackFrames) {
    {
        auto a = match_args();
        a->Target_TraceCapacity = 1;
        a->Target_ToValidFrames = 1;
        TargetTraceManager m(a);
        m.update(nullptr, heads({kB0}));
        const auto t = m.get_traces(kHead, true);
        ASSERT_EQ(t.size(), 1u);  // valid at once
        m.update(nullptr, heads({kB1}));
        // Capacity 1 keeps only the newest frame: the matched kB1 replaces kB0.
        EXPECT_EQ(t[0]->frames_copy().size(), 1u);
        EXPECT_EQ(t[0]->latest_box(), kB1);
    }
    {
        auto a = match_args();
        // With back frames 0 no earlier frame is compared, so every detection starts a trace.
        a->Target_MatchTraceBackFrames = 0;
        TargetTraceManager m(a);
        m.update(nullptr, heads({kB0}));
        m.update(nullptr, heads({kB0}));
        EXPECT_EQ(m.size(kHead), 2u);  // no distance passes, even an exact repeat
    }
}

TEST(TargetTraceManager, IdsGrowAcrossClearAndPerType) {
    TargetTraceManager m(match_args());
    DetectorResult r = heads({kB0});
    r[kFace].emplace_back(0.9f, kB0);
    m.update(nullptr, r);
    // Face and head counters are separate, each starting at 1.
    EXPECT_EQ(m.get_traces(kFace, false)[0]->id, 1u);
    EXPECT_EQ(m.get_traces(kHead, false)[0]->id, 1u);
    m.clear(kHead);
    EXPECT_EQ(m.size(kHead), 0u);
    EXPECT_EQ(m.size(kFace), 1u);
    EXPECT_EQ(m.get_traces(false).count(kHead), 1u);  // the type stays
    m.clear();
    EXPECT_EQ(m.size(), 0u);
    m.update(nullptr, heads({kB0}));
    // clear leaves the counters: the next head trace gets 2.
    EXPECT_EQ(m.get_traces(kHead, false)[0]->id, 2u);
    // get_new_target_id on kHand returns 1 and creates no trace.
    EXPECT_EQ(m.get_new_target_id(kHand), 1u);
    EXPECT_EQ(m.size(kHand), 0u);
}

TEST(TargetTraceManager, TypeWithoutIdCounterIsLeftOutWithOneWarning) {
    LogCapture log;
    TargetTraceManager m(match_args());
    DetectorResult r = heads({kB0});
    // Type 1 has no id counter: its detections are left out and the warning appears once over two
    // updates.
    r[1].emplace_back(0.9f, kB0);
    m.update(nullptr, r);
    m.update(nullptr, r);
    EXPECT_EQ(m.size(1), 0u);
    EXPECT_EQ(m.size(kHead), 1u);
    EXPECT_EQ(log.find("detections of type 1 have no id counter", google::GLOG_WARNING).size(), 1u);
}

TEST(TargetTraceManager, TraceByTargetNeedsMoreThanSeventyPercentAndPrefersTheLarger) {
    auto a = match_args();
    a->Target_ToValidFrames = 1;
    {
        TargetTraceManager m(a);
        m.update(nullptr, heads({BoundBox<float>(0.0f, 0.0f, 1.0f, 0.5f)}));
        // Exactly 70% of the trace's box lies in the target: not enough.
        EXPECT_EQ(m.get_trace_by_target(kHead, BoundBox<float>(0.0f, 0.0f, 0.7f, 1.0f)), nullptr);
        EXPECT_NE(m.get_trace_by_target(kHead, BoundBox<float>(0.0f, 0.0f, 0.71f, 1.0f)), nullptr);
        // No face traces exist, so any target gives nullptr.
        EXPECT_EQ(m.get_trace_by_target(kFace, BoundBox<float>(0.0f, 0.0f, 1.0f, 1.0f)), nullptr);
    }
    TargetTraceManager m(a);
    const BoundBox<float> small(0.1f, 0.1f, 0.2f, 0.2f), large(0.4f, 0.1f, 0.6f, 0.3f);
    m.update(nullptr, heads({small, large}));
    // Both traces lie wholly inside; the larger, area 0.04 against 0.01, wins.
    const auto t = m.get_trace_by_target(kHead, BoundBox<float>(0.0f, 0.0f, 1.0f, 1.0f));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->latest_box(), large);
    // This target contains only small; large starts at x 0.4.
    const auto s = m.get_trace_by_target(kHead, BoundBox<float>(0.0f, 0.0f, 0.3f, 0.3f));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->latest_box(), small);
}

// A reader on another pipeline sees the traces as the update of an earlier
// frame left them, whether or not its own frame's update has run.
TEST(TargetTraceManager, SnapshotBeforeAFrameIsTheNewestEarlierUpdate) {
    auto a = match_args();
    a->Target_ToValidFrames = 1;
    TargetTraceManager m(a);
    const BoundBox<float> all(0.0f, 0.0f, 1.0f, 1.0f);
    EXPECT_EQ(m.snapshot_before(10).frame_id, -1);
    m.update_frame(10, 0, nullptr, heads({kB0}));
    m.update_frame(11, 33333, nullptr, heads({kB1}));
    struct Case {
        int64_t reader;
        int64_t seen;  // -1: nothing
    };
    // A reader at frame n sees the newest update with a frame id below n: 10 sees nothing, 11 sees
    // 10, 12 and 100 see 11.
    const Case cases[] = {{10, -1}, {11, 10}, {12, 11}, {100, 11}};
    for (const auto& c : cases) {
        const TraceSnapshot s = m.snapshot_before(c.reader);
        EXPECT_EQ(s.frame_id, c.seen) << "reader " << c.reader;
        if (c.seen < 0) continue;
        const auto head = s.by_target(kHead, all);
        ASSERT_TRUE(head) << "reader " << c.reader;
        EXPECT_EQ(head->box, c.seen == 10 ? kB0 : kB1);
        // The head trace holds one frame after frame 10 and two after frame 11, since kB1 lies
        // 0.03 from kB0.
        EXPECT_EQ(head->frames, static_cast<size_t>(c.seen - 9));
        EXPECT_FALSE(s.by_target(kFace, all));
    }
    // A clear forgets the kept frames too.
    m.clear();
    EXPECT_EQ(m.snapshot_before(100).frame_id, -1);
}

// Statistics over a trace built from explicit boxes.
TEST(TargetTrace, Statistics) {
    auto a = match_args();
    a->MinFrames_Required = 0;
    a->Scale_Stat_Frames = 2;
    a->Motion_Check_Frames = 3;
    a->CenterRegion_Stat_Frames = 2;
    a->Target_Stable_Factor_Max = 0.05f;
    a->Target_ScaleStable_Var_Max = 0.05f;
    a->Target_Motion_Factor_Min = 0.5f;
    a->Target_ScaleMotion_Var_Min = 0.5f;
    // MinFrames 0 switches statistics on; scale uses the last 2 frames, motion the last 3 and the
    // centre region the last 2.
    TargetTrace t(kHead, 1, 1, {}, BoundBox<float>(0.0f, 0.0f, 0.2f, 0.2f), a);
    t.append(2, {}, BoundBox<float>(0.0f, 0.0f, 0.2f, 0.2f));
    t.append(3, {}, BoundBox<float>(0.3f, 0.4f, 0.7f, 0.8f));
    // Areas 0.04 and 0.16 of the last two: mean 0.1, sd 0.06.
    const auto [m, cv] = t.scale_mean8var();
    EXPECT_NEAR(m, 0.1f, kTol);
    // cv is the population sd over the mean: 0.06 / 0.1 = 0.6.
    EXPECT_NEAR(cv, 0.6f, 1e-4f);
    // Centres (0.1, 0.1) and (0.5, 0.6): offset sqrt(0.16 + 0.25).
    const auto [off, factor] = t.motion_offset8factor();
    EXPECT_NEAR(off, std::sqrt(0.41f), kTol);
    // The factor divides the offset by the square root of the mean area 0.1, about 2.02, above the
    // motion minimum 0.5, hence moving.
    EXPECT_NEAR(factor, std::sqrt(0.41f) / std::sqrt(0.1f), 1e-4f);
    EXPECT_TRUE(t.is_moving());
    // Min x 0.1, max x 0.5, min y 0.1 and max y 0.6 over the last two centres.
    const std::vector<float> area = t.center_trace_area();
    EXPECT_NEAR(area[0], 0.1f, kTol);
    EXPECT_NEAR(area[1], 0.5f, kTol);
    EXPECT_NEAR(area[2], 0.1f, kTol);
    EXPECT_NEAR(area[3], 0.6f, kTol);
    EXPECT_NEAR(t.get_max_scale(), 0.16f, kTol);
    // Over zero frames meric gives float max; over the three x1 values 0.2, 0.2 and 0.7 it gives
    // 0.2.
    EXPECT_EQ(t.meric([](const BoundBox<float>& b) { return b.x0; }, 0), std::numeric_limits<float>::max());
    EXPECT_NEAR(t.meric([](const BoundBox<float>& b) { return b.x1; }, 3), 0.2f, kTol);
}

TEST(TargetTrace, CentresBeyondTheRightEdgeKeepMinimumOne) {
    auto a = match_args();
    a->CenterRegion_Stat_Frames = 5;
    TargetTrace t(kHead, 1, 1, {}, BoundBox<float>(1.1f, 0.2f, 1.3f, 0.4f), a);
    const std::vector<float> area = t.center_trace_area();
    // A single box centred at x 1.2: area[0] reads 1.0, not the centre's 1.2, while area[1] reads
    // 1.2.
    EXPECT_EQ(area[0], 1.0f);
    EXPECT_NEAR(area[1], 1.2f, kTol);
    // The trace reads the shared args when asked, so setting 0 after construction yields four
    // zeros.
    a->CenterRegion_Stat_Frames = 0;
    EXPECT_EQ(t.center_trace_area(), std::vector<float>(4, 0.0f));
}

TEST(TargetTrace, StillTraceComesToRestAfterMoving) {
    auto a = match_args();
    a->MinFrames_Required = 1;
    a->Scale_Stat_Frames = 3;
    a->Motion_Check_Frames = 2;
    a->Target_Stable_Factor_Max = 0.05f;
    a->Target_ScaleStable_Var_Max = 0.05f;
    a->Target_Motion_Factor_Min = 0.5f;
    a->Target_ScaleMotion_Var_Min = 0.5f;
    // Frame times in microseconds: the stable time counts the frames' time
    // from the last moving frame, however late the updates ran.
    TargetTrace t(kHead, 1, 1, {}, BoundBox<float>(0.0f, 0.0f, 0.2f, 0.2f), a, 1000000);
    EXPECT_EQ(t.stable_time(), 0.0f);  // too few frames
    t.append(2, {}, BoundBox<float>(0.4f, 0.0f, 0.6f, 0.2f), 1100000);
    // Frame 2 moved 0.4, so the trace is moving and stable time stays 0.
    EXPECT_TRUE(t.is_moving());
    EXPECT_EQ(t.stable_time(), 0.0f);
    t.append(3, {}, BoundBox<float>(0.4f, 0.0f, 0.6f, 0.2f), 1200000);
    EXPECT_FALSE(t.is_moving());
    // Frame 3 repeats the box, so no motion over the last 2 frames; stable time is 1.2 - 1.1 = 0.1
    // s from the last moving frame.
    EXPECT_NEAR(t.stable_time(), 0.1f, 1e-6f);
    t.append(4, {}, BoundBox<float>(0.4f, 0.0f, 0.6f, 0.2f), 2600000);
    // 2.6 - 1.1 = 1.5 s, from the frame times alone.
    EXPECT_NEAR(t.stable_time(), 1.5f, 1e-6f);
}

// An update, clears and readers on three threads: the trace map, every
// trace and the kept snapshots stay consistent (ThreadSanitizer checks the
// rest).
TEST(TargetTraceManager, UpdateClearAndReadersOnThreeThreads) {
    auto a = match_args();
    // MinFrames 2 switches statistics on so the readers exercise them under contention; ToValid 1
    // makes traces valid at once.
    a->MinFrames_Required = 2;
    a->Scale_Stat_Frames = 3;
    a->Motion_Check_Frames = 3;
    a->Target_ToValidFrames = 1;
    TargetTraceManager m(a);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 300; ++i) {
            // The first head moves by at most 0.009 between frames, well within the 0.1 threshold.
            const float d = 0.001f * static_cast<float>(i % 10);
            m.update_frame(i, i * 33333, nullptr,
                           heads({BoundBox<float>(0.1f + d, 0.1f, 0.2f + d, 0.2f), kB2}));
        }
        done = true;
    });
    std::thread clearer([&] {
        while (!done) {
            // Clears of one type and of all types race the writer's updates.
            m.clear(kHead);
            m.clear();
            std::this_thread::yield();
        }
    });
    size_t seen = 0;
    while (!done) {
        for (const auto& t : m.get_traces(kHead, true)) {
            EXPECT_FALSE(t->frames_copy().empty());
            (void)t->scale_mean8var();
            (void)t->stable_time();
            ++seen;
        }
        (void)m.get_trace_by_target(kHead, BoundBox<float>(0.0f, 0.0f, 1.0f, 1.0f));
        const TraceSnapshot s = m.snapshot_before(1000);
        // Each update carries two heads, so no snapshot may hold more than two head traces.
        EXPECT_LE(s.of_type(kHead).size(), 2u);
    }
    writer.join();
    clearer.join();
    EXPECT_LE(m.size(kHead), 2u);
    (void)seen;
}

}  // namespace
