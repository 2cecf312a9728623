// The re-identification callback on annotated frames: the re-identification
// network gives one unit feature per identity.
#include <gtest/gtest.h>

#include "../Device/GimbalHarness.h"
#include "IdentityEnv.h"
#include "Mix/commif.h"
#include "Modules/ModuleReID.h"
#include "Tasks/CallbackReId.h"
#include "UserInfo/TargetGroup.h"
#include "support/LogCapture.h"

namespace {

// The followed person T (identity 1) and a crosser C (identity 2) whose box
// overlaps T's by an IoU of 1/3.
const BoundBox<float> kT(0.35f, 0.2f, 0.55f, 0.95f), kC(0.45f, 0.2f, 0.65f, 0.95f);
// kFar and kFar2 lie at the left and right edges and overlap neither T nor C.
const BoundBox<float> kFar(0.0f, 0.2f, 0.2f, 0.95f), kFar2(0.75f, 0.2f, 0.95f, 0.95f);

class ReidCallback : public ::testing::Test {
protected:
    // identity_env is set up once for the whole suite.
    static void SetUpTestSuite() { identity_env(); }
    void SetUp() override {
        BoundBox<float> stale;
        // Drains any box an earlier test left for the tracker, so a later take_tracker_box reports
        // only this test's correction.
        take_tracker_box(stale);
        set_refound_allowed(true);
        mark_soft_start();
    }
    static std::shared_ptr<ModuleReID> module() { return produce_reid_module(); }
    static ImageBase::Ptr frame(const std::vector<AnnotatedObject>& people) {
        return frame_of(people, 640, 360);
    }
    // A new target on T, alone for one frame: its first and latest features.
    static void learnedTarget(CallbackReId& cb) {
        one_target(kT);
        cb.run({kT}, frame({person(1, kT)}), module());
        ASSERT_TRUE(stored_target().reid->featFirst);
    }
    // The tracker's box as the tracker task would have stored it.
    static void trackerAt(const BoundBox<float>& box) {
        // Takes the first stored target; the callers store exactly one.
        TargetProperty t = commif::fetch_targetprop(targetupdater::kTracker).begin()->second;
        t.bodyRoi->roi = box;
        ASSERT_TRUE(commif::update_bodyroi(t));
    }
};

TEST_F(ReidCallback, IndicatorWaitsTheMergeIntervalAfterACrossing) {
    one_target(kT);
    TargetProperty t = commif::fetch_targetprop(targetupdater::kReid).begin()->second;
    // Giving the target first and latest features keeps the indicator from answering REID_RESET.
    t.reid->featFirst = t.reid->featLast = std::make_shared<BlobGeneral<float>>(std::vector<int>{1, 1, 1, 4});
    ReidArgs args;
    args.Merge_Interval = 2;
    args.MinIOU4StartCorrect = 0.2f;
    TrackerStatusIndicator indicator(args);

    const std::vector<BoundBox<float>> crossing = {kT, kC}, alone = {};
    const std::vector<std::vector<BoundBox<float>>> frames = {crossing, crossing, crossing, alone,
                                                              alone,    alone,    alone};
    // During the crossing, T (IoU 1) and C (IoU 1/3) both pass MinIOU4StartCorrect 0.2. After it,
    // with Merge_Interval 2, the indicator answers 0 for three frames and 1 only on the fourth.
    const int expected[] = {2, 2, 2, 0, 0, 0, 1};
    for (size_t i = 0; i < frames.size(); ++i) {
        // The stale kFar is gone after each call, so candidates are rebuilt rather than appended
        // to.
        std::vector<BoundBox<float>> candidates = {kFar};  // left over from an earlier frame
        int overlapping = -1;
        EXPECT_EQ(indicator.update(t, frames[i], candidates, overlapping), expected[i]) << "frame " << i;
        EXPECT_EQ(overlapping, i < 3 ? 2 : 0);
        ASSERT_EQ(candidates.size(), i < 3 ? 2u : 0u);
        if (i < 3) {
            EXPECT_EQ(candidates[0], kT);  // the best overlap first
            EXPECT_EQ(candidates[1], kC);
        }
    }

    // Lost and featureless targets answer at once and clear the state.
    indicator.state = 1;
    indicator.counter = 1;
    TargetProperty noFeatures = t;
    noFeatures.reid = std::make_shared<TargSubPropReid>(targetupdater::kReid);
    std::vector<BoundBox<float>> candidates;
    int overlapping = 0;
    EXPECT_EQ(indicator.update(noFeatures, crossing, candidates, overlapping), REID_RESET);
    EXPECT_EQ(indicator.state, 0);
    indicator.state = 2;
    TargetProperty lost = t;
    lost.alive = std::make_shared<TargSubPropAlive>(targetupdater::kReid);
    lost.alive->alive = false;
    EXPECT_EQ(indicator.update(lost, crossing, candidates, overlapping), REID_RETRIEVAL);
    EXPECT_EQ(indicator.state, 0);
    EXPECT_EQ(indicator.counter, 0);
}

TEST_F(ReidCallback, ANewHumanTargetTakesItsFeaturesThenItsTemplates) {
    CallbackReId cb;
    one_target(kT);
    LogCapture log;
    // kFar is another person in the frame and is not used as T's look.
    cb.run({kT, kFar}, frame({person(1, kT), person(2, kFar)}), module());
    EXPECT_EQ(log.find("REIDFEAT_RESET", google::GLOG_WARNING).size(), 1u);
    const TargetProperty first = stored_target();
    ASSERT_TRUE(first.reid->featFirst);
    EXPECT_EQ(first.reid->featLast, first.reid->featFirst);
    for (const auto& tmpl : first.reid->tmpls) EXPECT_FALSE(tmpl.valid);

    log.clear();
    // The second run keeps featFirst and adds a new latest feature that is close to the first,
    // because it is the same person.
    cb.run({kT, kFar}, frame({person(1, kT), person(2, kFar)}), module());
    EXPECT_FALSE(log.contains("REIDFEAT_"));
    const TargetProperty second = stored_target();
    EXPECT_EQ(second.reid->featFirst, first.reid->featFirst);
    ASSERT_TRUE(second.reid->featLast);
    EXPECT_NE(second.reid->featLast, first.reid->featFirst);
    EXPECT_NEAR(reid_feature_distance(second.reid->featLast, first.reid->featFirst), 0.0f, 1e-3f);
    // T's area 0.15 lies nearer the bucket 0.2 (the fourth).
    for (size_t i = 0; i < second.reid->tmpls.size(); ++i) {
        EXPECT_EQ(second.reid->tmpls[i].valid, i == 3) << i;
    }
    EXPECT_EQ(second.reid->tmpls[3].feat, second.reid->featLast);
}

TEST_F(ReidCallback, TargetsNotChosenAsHumanDetectionsAreLeftAlone) {
    struct Case {
        const char* name;
        SelectType selectType;
        CstTracklerType kind;
    };
    const Case cases[] = {{"a box from the app", BBOX, HUMAN}, {"a cat", POINT, CAT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CallbackReId cb;
        // A preset state shows that the callback leaves the indicator untouched for these targets.
        cb.indicator->state = 1;
        one_target(kT, c.selectType, c.kind);
        LogCapture log;
        cb.run({kT, kC}, frame({person(1, kT), person(2, kC)}), module());
        cb.run({}, frame({person(1, kT)}), module());
        EXPECT_EQ(cb.indicator->state, 1);
        EXPECT_FALSE(log.contains("REID"));
        EXPECT_FALSE(stored_target().reid->featLast);
    }
}

TEST_F(ReidCallback, TheFakeTargetChangesNothing) {
    CallbackReId cb;
    // Only the fake target is stored, so there is nothing real to learn or correct.
    commif::clear();
    singleton_TargetGroup()->store_fake_target({0.1f, 0.1f, 0.9f, 0.9f});
    LogCapture log;
    for (int i = 0; i < 3; ++i) cb.run({kT}, frame({person(1, kT), person(2, kC)}), module());
    EXPECT_FALSE(log.contains("ROI Updated by ReID"));
    EXPECT_FALSE(log.contains("REIDFEAT_RESET"));
    BoundBox<float> box;
    EXPECT_FALSE(take_tracker_box(box));
    EXPECT_FALSE(stored_target().reid->featLast);
}

TEST_F(ReidCallback, ACrossingSwitchesTheTrackerOnlyToTheFollowedLook) {
    struct Case {
        const char* name;
        BoundBox<float> tracked;  // where the tracker put the target
        std::vector<BoundBox<float>> detections;
        bool corrected;
    };
    const Case cases[] = {
        {"the tracker jumped to the crosser", kC, {kC, kT}, true},
        {"the tracker stayed on the target", kT, {kT, kC}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CallbackReId cb;
        learnedTarget(cb);
        // Detections list C first in the jumped case, so the correction cannot come from order
        // alone.
        trackerAt(c.tracked);
        LogCapture log;
        cb.run(c.detections, frame({person(1, kT), person(2, kC)}), module());
        EXPECT_EQ(log.find("ROI Updated by ReID. ReID dist_1: ", google::GLOG_WARNING).size(),
                  c.corrected ? 1u : 0u);
        BoundBox<float> box;
        EXPECT_EQ(take_tracker_box(box), c.corrected);
        if (c.corrected) { EXPECT_EQ(box, kT); }
        EXPECT_EQ(stored_target().bodyRoi->roi, c.tracked);  // the store waits for the tracker
        EXPECT_EQ(cb.indicator->state, 1);
    }
}

TEST_F(ReidCallback, ALostTargetIsFoundAgainByItsLook) {
    struct Case {
        const char* name;
        bool allowed;
        bool refound;
    };
    const Case cases[] = {{"re-finding allowed", true, true}, {"re-finding not allowed", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CallbackReId cb;
        learnedTarget(cb);
        set_alive(false);
        set_refound_allowed(c.allowed);
        mark_soft_start();
        LogCapture log;
        // T came back elsewhere, beside two others.
        const auto image = frame({person(2, kFar), person(1, kC), person(3, kFar2)});
        for (int i = 0; i < 2; ++i) cb.run({kFar, kC, kFar2}, image, module());

        // When re-finding is allowed, the first run finds T again and the second no longer needs
        // retrieval; when it is not, both runs log retrieval.
        EXPECT_EQ(log.find("REIDFEAT_RETRIEVAL", google::GLOG_WARNING).size(), c.refound ? 1u : 2u);
        EXPECT_EQ(log.find("Target Refound by ReID", google::GLOG_WARNING).size(), c.refound ? 1u : 0u);
        BoundBox<float> box;
        EXPECT_EQ(take_tracker_box(box), c.refound);
        if (c.refound) { EXPECT_EQ(box, kC); }
        EXPECT_EQ(stored_target().alive->alive, c.refound);
        EXPECT_EQ(soft_start_restarted(), c.refound);
    }
}

TEST_F(ReidCallback, MoreThanOneTargetIsReportedOnceASecondAndTheOldestKept) {
    commif::clear();
    singleton_TargetGroup()->store_roi(std::vector<BoundBox<float>>{kT, kFar}, true, POINT, HUMAN);
    CallbackReId cb;
    const std::string text = "Check failed: mapId2Prop.size() <= 1 To many targets: 2";
    // The manual clock lets the test step one second, so the repeated error is logged once per
    // second.
    timesource::ManualTime time;
    GimbalHarness::get().settle();
    LogCapture log;
    cb.run({kT, kFar}, frame({person(1, kT), person(2, kFar)}), module());
    cb.run({kT, kFar}, frame({person(1, kT), person(2, kFar)}), module());
    EXPECT_EQ(log.find(text, google::GLOG_ERROR).size(), 1u);
    time.advance_ms(1000);
    cb.run({kT, kFar}, frame({person(1, kT), person(2, kFar)}), module());
    EXPECT_EQ(log.find(text, google::GLOG_ERROR).size(), 2u);

    // Only the first-stored target, at index 0, receives features.
    const TargetSnapshot targets = commif::fetch_targetprop(targetupdater::kReader);
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_TRUE(targets.at(0).reid->featFirst);
    EXPECT_FALSE(targets.at(1).reid->featFirst);
}

}  // namespace
