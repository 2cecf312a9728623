// The tracker task between frames of a frame store, with the bundled tracker
// following the frames' annotated subjects: which frames it tracks, what it
// writes into the target store and the frame's tracker box, and how it uses
// a corrected box from the identity callbacks.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DetectorEnv.h"
#include "Tasks/TargetRoiUpdater.h"
#include "Tasks/TaskBase.h"
#include "Tasks/TaskTracker.h"
#include "UserInfo/TargetGroup.h"
#include "kelo_core/Benchmark.h"
#include "kelo_core/Clock.h"
#include "kelo_util/FrameResources.h"
#include "support/LogCapture.h"

namespace {

// The landscape tracker runner's timing probe: one count per run.
constexpr int64_t kLandscapeTrackerProbe = 10139;
// The decoded box is the annotated one up to the model's float rounding.
constexpr float kTrackTolerance = 1e-5f;

const char* const kNoPreviousLine = "tracker找不到上一帧的特征";
const char* const kPreemptionLine = "可能出现多线程抢占,需要重新设计并避免!!!";
const char* const kManyTargetsLine = "Check failed: mapObjId2Prop.size() <= 1 ";

// Two people of their own identities walking right; the followed one (1) on
// the left, another (2) on the right.
BoundBox<float> leftPerson(int64_t fid) {
    const float dx = 0.005f * static_cast<float>(fid % 20);
    return {0.10f + dx, 0.30f, 0.20f + dx, 0.80f};
}
BoundBox<float> rightPerson(int64_t fid) {
    const float dx = 0.005f * static_cast<float>(fid % 20);
    return {0.65f + dx, 0.25f, 0.78f + dx, 0.85f};
}

AnnotatedObject person(int identity, const BoundBox<float>& box) {
    AnnotatedObject o = subject(1, box);
    o.identity = identity;
    return o;
}

ImageBase::Ptr picture(int64_t fid, bool portrait = false) {
    const int w = portrait ? 1080 : 1920, h = portrait ? 1920 : 1080;
    return annotated_image(w, h, {person(1, leftPerson(fid)), person(2, rightPerson(fid))});
}

void expectBox(const BoundBox<float>& got, const BoundBox<float>& want) {
    EXPECT_NEAR(got.x0, want.x0, kTrackTolerance);
    EXPECT_NEAR(got.y0, want.y0, kTrackTolerance);
    EXPECT_NEAR(got.x1, want.x1, kTrackTolerance);
    EXPECT_NEAR(got.y1, want.y1, kTrackTolerance);
}

// A frame store of the test's own, and a tracker that reads it.
struct Rig {
    std::shared_ptr<FrameResourceStore> store = std::make_shared<FrameResourceStore>();
    TaskTracker tracker{[store = store](uint64_t in, const FramePredicate& predicate) {
        return store->fetch_byunion(in, 0, predicate, 0);
    }};

    // Frame `fid` with its large image committed, as the frame reader leaves it.
    void commit(int64_t fid, bool portrait = false) {
        const FrameResourceMap in = store->prepare(fid, 2, 1, 1);
        convert<ResourceImage>(in.at(2), "test")->set_image(picture(fid, portrait));
        store->commit(fid, 2);
    }
    // One pass on frame `fid` (committed beforehand); its tracker box.
    TrackerRois::TrackerBox pass(int64_t fid, TaskTracker* task = nullptr) {
        return passOn(fid, task ? *task : tracker);
    }
    TrackerRois::TrackerBox passOn(int64_t fid, TaskTracker& task) {
        CombFidMapResBaseRW entry;
        entry.fid = fid;
        entry.mapIn = store->prepare(fid < 0 ? 0 : fid, 2, 1, 1);
        convert<ResourceImage>(entry.mapIn.at(2), "test")->set_image(picture(fid < 0 ? 0 : fid));
        entry.mapOut = store->prepare(fid < 0 ? 0 : fid, 32, 1, 1);
        TaskDependency depend;
        depend.id8resVec = {entry};
        depend.roi = {0, 0, 1, 1};
        task.run_once(depend);
        return convert<TrackerRois>(entry.mapOut.at(32), "test")->trackerBox;
    }
};

BoundBox<float> storedBox(int position = 0) {
    return singleton_TargetGroup()->fetch_property(targetupdater::kReader, false).at(position).bodyRoi->roi;
}

// The target store holds the left person as it stood at `fid`; no
// correction waits.
void selectLeftPerson(int64_t fid) {
    singleton_TargetGroup()->store_roi(leftPerson(fid), true, POINT, HUMAN, "");
    BoundBox<float> box;
    uint64_t seq = 0;
    if (TargetRoiUpdater::Instance()->peek_roi(box, seq)) TargetRoiUpdater::Instance()->consume(seq);
}

class TrackerTask : public ::testing::Test {
protected:
    static void SetUpTestSuite() { use_deploy_config(); }
    void TearDown() override { singleton_TargetGroup()->clear(); }
};

}  // namespace

TEST_F(TrackerTask, TracksOnlyBetweenConsecutiveFrames) {
    struct Case {
        const char* name;
        std::vector<int64_t> committed;  // frames in the store before the pass
        int64_t current;
        const char* line;  // the ERROR line of a skipped frame; null when tracked
    };
    const Case cases[] = {
        {"10 then 11 is tracked", {10}, 11, nullptr},
        {"10 then 12 leaves a gap of 2", {10}, 12, "tracker的前后两帧差距太大: 2, 需要调整并避免!!!"},
        {"the newest earlier frame counts", {7, 10}, 11, nullptr},
        {"no earlier frame", {12}, 11, kNoPreviousLine},
        {"nothing stored yet", {}, 11, kNoPreviousLine},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        for (const int64_t fid : c.committed) rig.commit(fid);
        selectLeftPerson(10);
        LogCapture log;
        const TrackerRois::TrackerBox out = rig.pass(c.current);
        if (c.line == nullptr) {
            EXPECT_TRUE(out.valid);
            EXPECT_EQ(out.kind, 1u);
            EXPECT_EQ(out.score, 1.0f);
            expectBox(out.box, leftPerson(c.current));
            expectBox(storedBox(), leftPerson(c.current));
            EXPECT_TRUE(log.find("", google::GLOG_ERROR).empty());
        } else {
            EXPECT_FALSE(out.valid);
            EXPECT_EQ(storedBox(), leftPerson(10));
            EXPECT_EQ(log.find(c.line, google::GLOG_ERROR).size(), 1u);
        }
    }
}

TEST_F(TrackerTask, FollowsTheSubjectFrameAfterFrame) {
    Rig rig;
    selectLeftPerson(20);
    rig.commit(20);
    for (int64_t fid = 21; fid <= 25; ++fid) {
        SCOPED_TRACE(fid);
        EXPECT_TRUE(rig.pass(fid).valid);
        rig.commit(fid);
        expectBox(storedBox(), leftPerson(fid));
    }
}

TEST_F(TrackerTask, APreviousFrameNewerThanTheCurrentOneIsSkipped) {
    // The frame store's own predicate never yields one; a source that breaks
    // it stands for two pipelines racing on one store.
    Rig rig;
    rig.commit(13);
    TaskTracker racing(
        [&rig](uint64_t in, const FramePredicate&) { return rig.store->fetch_byunion(in, 0, nullptr, 0); });
    selectLeftPerson(10);
    LogCapture log;
    EXPECT_FALSE(rig.pass(11, &racing).valid);
    EXPECT_EQ(log.find(kPreemptionLine, google::GLOG_ERROR).size(), 1u);
    EXPECT_EQ(storedBox(), leftPerson(10));
}

TEST_F(TrackerTask, FramesLeftAloneSilently) {
    struct Case {
        const char* name;
        std::function<void()> target;
        bool enabled;
        int64_t current;
    };
    const Case cases[] = {
        {"no target", [] { singleton_TargetGroup()->clear(); }, true, 31},
        {"a target no longer alive", [] { singleton_TargetGroup()->generate_non_alive_target(HUMAN); }, true,
         31},
        {"a box the tracker must leave alone",
         [] { singleton_TargetGroup()->store_fake_target(leftPerson(30)); }, true, 31},
        {"the task disabled", [] { selectLeftPerson(30); }, false, 31},
        {"a negative frame id", [] { selectLeftPerson(30); }, true, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.commit(30);
        c.target();
        const auto before = singleton_TargetGroup()->fetch_roi();
        rig.tracker.enabled(c.enabled);
        LogCapture log;
        EXPECT_FALSE(rig.pass(c.current).valid);
        EXPECT_EQ(singleton_TargetGroup()->fetch_roi(), before);
        EXPECT_TRUE(log.find("", google::GLOG_ERROR).empty());
    }
}

TEST_F(TrackerTask, ACorrectionStartsTheNextTrackedSearchOnce) {
    // The correction points at the other person: the tracker follows them
    // from the frame it is used on.
    struct Case {
        const char* name;
        std::vector<int64_t> skippedBefore;  // passes that do not track, correction pending
    };
    const Case cases[] = {
        {"used on the next frame", {}},
        {"kept across a frame skipped for a gap", {42}},
        {"kept across a frame without an earlier one", {39}},
        {"kept across a negative frame id", {-1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.commit(40);
        selectLeftPerson(40);
        TargetRoiUpdater::Instance()->set_roi(rightPerson(40));
        for (const int64_t fid : c.skippedBefore) {
            EXPECT_FALSE(rig.pass(fid).valid);
            EXPECT_TRUE(TargetRoiUpdater::Instance()->pending());
        }
        const TrackerRois::TrackerBox used = rig.pass(41);
        ASSERT_TRUE(used.valid);
        expectBox(used.box, rightPerson(41));
        EXPECT_FALSE(TargetRoiUpdater::Instance()->pending());
        // Only once: the next frame starts from the tracked box, which
        // stays on the other person.
        rig.commit(41);
        expectBox(rig.pass(42).box, rightPerson(42));
    }
}

TEST_F(TrackerTask, ACorrectionNewerThanTheTrackedOneStaysPending) {
    // A callback corrects again while a frame is tracked from the first
    // correction: consuming the first must not drop the second.
    Rig rig;
    rig.commit(50);
    selectLeftPerson(50);
    TargetRoiUpdater::Instance()->set_roi(rightPerson(50));
    TaskTracker correctingMeanwhile([&rig](uint64_t in, const FramePredicate& predicate) {
        TargetRoiUpdater::Instance()->set_roi(leftPerson(50));
        return rig.store->fetch_byunion(in, 0, predicate, 0);
    });
    expectBox(rig.pass(51, &correctingMeanwhile).box, rightPerson(51));
    EXPECT_TRUE(TargetRoiUpdater::Instance()->pending());
    rig.commit(51);
    expectBox(rig.pass(52).box, leftPerson(52));
    EXPECT_FALSE(TargetRoiUpdater::Instance()->pending());
}

TEST_F(TrackerTask, APortraitFrameTakesTheVerticalNetwork) {
    struct Case {
        const char* name;
        bool portrait;
        int landscapeRuns;
    };
    const Case cases[] = {{"landscape", false, 1}, {"portrait", true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.commit(60, c.portrait);
        selectLeftPerson(60);
        CombFidMapResBaseRW entry;
        entry.fid = 61;
        entry.mapIn = rig.store->prepare(61, 2, 1, 1);
        convert<ResourceImage>(entry.mapIn.at(2), "test")->set_image(picture(61, c.portrait));
        entry.mapOut = rig.store->prepare(61, 32, 1, 1);
        TaskDependency depend;
        depend.id8resVec = {entry};
        const int64_t before = Benchmark::figures(kLandscapeTrackerProbe).count;
        rig.tracker.run_once(depend);
        EXPECT_EQ(Benchmark::figures(kLandscapeTrackerProbe).count - before, c.landscapeRuns);
        const auto out = convert<TrackerRois>(entry.mapOut.at(32), "test")->trackerBox;
        ASSERT_TRUE(out.valid);
        expectBox(out.box, leftPerson(61));
    }
}

TEST_F(TrackerTask, MoreThanOneTargetFollowsTheOldestAndSaysSoOnceASecond) {
    timesource::ManualTime time;
    Rig rig;
    rig.commit(70);
    singleton_TargetGroup()->store_roi(std::vector<BoundBox<float>>{leftPerson(70), rightPerson(70)}, true,
                                       POINT, HUMAN);
    LogCapture log;
    // The store takes a box only from data fresher than the one it holds:
    // frames come a frame period apart.
    constexpr double kFramePeriodMs = 1000.0 / 30;
    for (int64_t fid = 71; fid <= 73; ++fid) {
        time.advance_ms(kFramePeriodMs);
        EXPECT_TRUE(rig.pass(fid).valid);
        rig.commit(fid);
    }
    expectBox(storedBox(0), leftPerson(73));
    EXPECT_EQ(storedBox(1), rightPerson(70));
    EXPECT_EQ(log.find(kManyTargetsLine, google::GLOG_ERROR).size(), 1u);
    time.advance_ms(1000);
    EXPECT_TRUE(rig.pass(74).valid);
    EXPECT_EQ(log.find(kManyTargetsLine, google::GLOG_ERROR).size(), 2u);
    EXPECT_EQ(log.find("suppressed 2 similar lines", google::GLOG_ERROR).size(), 1u);
}

TEST_F(TrackerTask, TheProcessTrackerReadsTheFrameResourceStore) {
    const auto task = singleton_TaskTracker();
    EXPECT_EQ(std::static_pointer_cast<TaskBase>(task), produceTask(3));
    auto store = singleton_FrameResourceStore();
    const FrameResourceMap previous = store->prepare(80, 2, 1, 1);
    convert<ResourceImage>(previous.at(2), "test")->set_image(picture(80));
    store->commit(80, 2);
    selectLeftPerson(80);
    CombFidMapResBaseRW entry;
    entry.fid = 81;
    entry.mapIn = store->prepare(81, 2, 1, 1);
    convert<ResourceImage>(entry.mapIn.at(2), "test")->set_image(picture(81));
    entry.mapOut = store->prepare(81, 32, 1, 1);
    TaskDependency depend;
    depend.id8resVec = {entry};
    task->run_once(depend);
    EXPECT_TRUE(convert<TrackerRois>(entry.mapOut.at(32), "test")->trackerBox.valid);
    expectBox(storedBox(), leftPerson(81));
}

TEST_F(TrackerTask, BrokenContractsAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    selectLeftPerson(90);
    EXPECT_DEATH(Rig().tracker.run_once(TaskDependency()), "Check failed: not depend.id8resVec.empty\\(\\) ");
    Rig rig;
    rig.commit(91);
    TaskTracker sameFrame(
        [&rig](uint64_t in, const FramePredicate&) { return rig.store->fetch_byunion(in, 0, nullptr, 0); });
    EXPECT_DEATH(rig.pass(91, &sameFrame), "Check failed: combined.frameId != currId ");
}
