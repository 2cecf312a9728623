// The face callback and its validator on annotated frames: the identity
// networks run on real tensors; face features have norm 12.
#include <gtest/gtest.h>

#include "IdentityEnv.h"
#include "Mix/commif.h"
#include "Modules/ModuleFaceAlign.h"
#include "Modules/ModuleFaceRecognition.h"
#include "Tasks/CallbackFace.h"
#include "UserInfo/TargetGroup.h"
#include "support/LogCapture.h"

namespace {

using MarkedFaceRoi = MarkedFaceRois::MarkedFaceRoi;

// The followed person A, a stranger B, and a place where A is not.
const BoundBox<float> kBodyA(0.35f, 0.1f, 0.65f, 0.95f), kFaceA(0.45f, 0.2f, 0.55f, 0.3f);
// kBodyB lies left of kBodyA (x 0.0..0.3 against 0.35..0.65), so the two bodies do not overlap;
// kFaceB is inside kBodyB.
const BoundBox<float> kBodyB(0.0f, 0.1f, 0.3f, 0.95f), kFaceB(0.1f, 0.2f, 0.2f, 0.3f);
// kElsewhere (x 0.7..0.95) is disjoint from both bodies, and its face lies inside it.
const BoundBox<float> kElsewhere(0.7f, 0.1f, 0.95f, 0.95f), kFaceElsewhere(0.78f, 0.2f, 0.88f, 0.3f);

// Width times height; for kFaceA this is 0.1 × 0.1 = 0.01.
float areaOf(const BoundBox<float>& b) {
    return (b.x1 - b.x0) * (b.y1 - b.y0);
}

class FaceCallback : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        identity_env();
        use_face_features_of_norm_12();
    }
    void SetUp() override {
        BoundBox<float> stale;
        // Takes and discards any tracker box left by an earlier test, so a later take_tracker_box
        // reports only moves made in this test. Refound permission and the soft-start mark are
        // reset for the same reason.
        take_tracker_box(stale);
        set_refound_allowed(true);
        mark_soft_start();
    }

    static std::shared_ptr<ModuleFaceAlign> align() { return produce_face_align_module(); }
    static std::shared_ptr<ModuleFaceRecognition> recognition() { return produce_face_recognition_module(); }

    // The face feature of `identity` as the recognition network gives it.
    static std::shared_ptr<BlobGeneral<float>> featureOf(int identity) {
        // Identity `identity` stands at A with its face at kFaceA, and the crop is kFaceA. Two
        // calls for the same identity therefore meet the same scene.
        return recognition()->network->run_once(frame_of({person(identity, kBodyA, kFaceA)}), kFaceA);
    }
    // One target at `body` with the face template of `identity`, a latest
    // appearance feature, and the given liveness.
    static void templatedTarget(const BoundBox<float>& body, int identity, bool alive) {
        one_target(body);
        TargetProperty t = commif::fetch_targetprop(targetupdater::kFace).begin()->second;
        t.face->feat = featureOf(identity);
        ASSERT_TRUE(commif::update_face(t));
        TargetProperty r = commif::fetch_targetprop(targetupdater::kReid).begin()->second;
        // A placeholder latest reid feature of shape 1x1x1x256. The refinding test expects it to
        // be gone exactly when the target was moved.
        r.reid->featLast = std::make_shared<BlobGeneral<float>>(std::vector<int>{1, 1, 1, 256});
        ASSERT_TRUE(commif::update_reid(r));
        set_alive(alive);
    }
    static DetectorResult rois(const std::vector<BoundBox<float>>& bodies,
                               const std::vector<BoundBox<float>>& faces) {
        DetectorResult out;
        // Bodies go under category 1 and faces under 1024, with every box scored 0.9.
        for (const auto& b : bodies) out[1].emplace_back(0.9f, b);
        for (const auto& f : faces) out[1024].emplace_back(0.9f, f);
        return out;
    }
    static TargetProperty copyOfTarget() {
        // A copy of the first target's property. The validator calls below work on this copy, and
        // the tests inspect the copy rather than the stored target.
        return commif::fetch_targetprop(targetupdater::kFace).begin()->second;
    }
};

TEST_F(FaceCallback, AnAliveTargetLearnsTheTemplateOfTheOneFaceInsideItsBody) {
    one_target(kBodyA);
    LogCapture log;
    // Both faces are detected, but only kFaceA lies inside the target's body kBodyA, so exactly
    // one face is marked.
    DetectorResult r = rois({kBodyA, kBodyB}, {kFaceA, kFaceB});
    const std::vector<MarkedFaceRoi> marked = CallbackFace().run(
        r, frame_of({person(1, kBodyA, kFaceA), person(2, kBodyB, kFaceB)}), align(), recognition());

    ASSERT_EQ(marked.size(), 1u);
    EXPECT_EQ(marked[0].status, MarkedFaceRois::ALIGNED_VALID);
    EXPECT_TRUE(log.contains("Face Tmpl Updated", google::GLOG_WARNING));
    EXPECT_TRUE(log.contains("Face Aligned", google::GLOG_INFO));
    // The reported norm is the norm of 12 set up for the suite.
    EXPECT_TRUE(log.contains("Feat L2 -> 12", google::GLOG_INFO));
    const auto stored = stored_target().face->feat;
    ASSERT_TRUE(stored);
    // Element 0 of a feature's similarity with itself is its norm, 12. Element 2 of the stored
    // template against a fresh identity-1 feature is 1, so the learned template is that
    // identity's.
    EXPECT_NEAR(getFaceSimilarity(stored, stored)[0], 12.0f, 1e-3);
    EXPECT_NEAR(getFaceSimilarity(stored, featureOf(1))[2], 1.0f, 1e-5);
}

TEST_F(FaceCallback, ModelNeedsAFaceLargerThanTheMinimumValidateTakesOneOfExactlyIt) {
    // A copy of the validator, so the thresholds changed below stay local to this test.
    FaceValidator v = *CallbackFace().validator;
    // The minimum is set to exactly kFaceA's area, 0.01.
    v.ActiveMinArea = areaOf(kFaceA);
    const auto frame = frame_of({person(1, kBodyA, kFaceA)});

    std::vector<MarkedFaceRoi> marked;
    one_target(kBodyA);
    TargetProperty fresh = copyOfTarget();
    // model() declines a face of exactly the minimum area: it returns kNothing, marks nothing and
    // learns no feature.
    EXPECT_EQ(v.model(fresh, frame, {kFaceA}, align(), recognition(), &marked), FaceValidator::kNothing);
    EXPECT_TRUE(marked.empty());
    EXPECT_FALSE(fresh.face->feat);

    // A lost target (not alive) at kElsewhere that holds identity 1's template.
    templatedTarget(kElsewhere, 1, false);
    TargetProperty lost = copyOfTarget();
    // validate() still accepts the same face at exactly the minimum area. It moves the body to
    // kBodyA and revives the target.
    EXPECT_EQ(v.validate(lost, frame, {kFaceA}, {kBodyA}, align(), recognition(), &marked),
              FaceValidator::kRefound);
    EXPECT_EQ(lost.bodyRoi->roi, kBodyA);
    EXPECT_TRUE(lost.alive->alive);
}

TEST_F(FaceCallback, AFeatureNormAtTheMinimumScoresZero) {
    const auto frame = frame_of({person(1, kBodyA, kFaceA)});
    // Element 0 of a feature's self-similarity is its norm, so this measures the norm the networks
    // actually produce.
    const float norm = getFaceSimilarity(featureOf(1), featureOf(1))[0];
    struct Case {
        const char* name;
        float minNorm;
        int result;
    };
    const Case cases[] = {
        {"a norm just above the minimum matches", norm - 0.01f, FaceValidator::kRefound},
        {"a norm at the minimum scores 0", norm, FaceValidator::kNothing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        templatedTarget(kElsewhere, 1, false);
        FaceValidator v = *CallbackFace().validator;
        // With the minimum set 0.01 below the measured norm, the face refinds the target. With the
        // minimum equal to the measured norm, it scores nothing.
        v.L2NormMinForCreateModel = c.minNorm;
        TargetProperty lost = copyOfTarget();
        // A null marked list is accepted by validate().
        EXPECT_EQ(v.validate(lost, frame, {kFaceA}, {kBodyA}, align(), recognition(), nullptr), c.result);
    }
}

TEST_F(FaceCallback, AQualifyingFaceThatDoesNotAlignIsReturnedAndTeachesNothing) {
    one_target(kBodyA);
    LogCapture log;
    // One face inside the target's body, but the frame's person is built with the extra true flag.
    // The face still comes back marked, yet never reaches ALIGNED_VALID.
    DetectorResult r = rois({kBodyA}, {kFaceA});
    const std::vector<MarkedFaceRoi> marked =
        CallbackFace().run(r, frame_of({person(1, kBodyA, kFaceA, true)}), align(), recognition());
    ASSERT_EQ(marked.size(), 1u);
    EXPECT_NE(marked[0].status, MarkedFaceRois::ALIGNED_VALID);
    EXPECT_FALSE(stored_target().face->feat);
    // Neither the template update nor the alignment is logged.
    EXPECT_FALSE(log.contains("Face Tmpl Updated"));
    EXPECT_FALSE(log.contains("Face Aligned"));
}

TEST_F(FaceCallback, TheFakeTargetIsJudgedWithTheExtraFaceAndBody) {
    // A face where the fake target's extra face box lies, and no detections.
    const BoundBox<float> fakeFace(0.4f, 0.4f, 0.6f, 0.6f);
    // The person's face lies inside the box given to both targets, but no detections are passed to
    // the callback.
    const auto frame = frame_of({person(1, {0.3f, 0.3f, 0.7f, 1.0f}, fakeFace)});
    struct Case {
        const char* name;
        bool fake;
        size_t marked;
        bool learned;
    };
    const Case cases[] = {
        {"fake target", true, 1, true},
        {"real target on the same box", false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fake) {
            // Clearing first leaves the fake target as the only target.
            commif::clear();
            singleton_TargetGroup()->store_fake_target({0.1f, 0.1f, 0.9f, 0.9f});
        } else {
            one_target({0.1f, 0.1f, 0.9f, 0.9f});
        }
        DetectorResult none;
        // With no detections, the fake target still gets one aligned face marked and learns it. A
        // real target on the same box gets nothing.
        const auto marked = CallbackFace().run(none, frame, align(), recognition());
        ASSERT_EQ(marked.size(), c.marked);
        if (c.marked) { EXPECT_EQ(marked[0].status, MarkedFaceRois::ALIGNED_VALID); }
        EXPECT_EQ(static_cast<bool>(stored_target().face->feat), c.learned);
    }
}

// The whole-frame search with a template of identity 1.
TEST_F(FaceCallback, TheTemplatesFaceCorrectsOrRefindsTheTarget) {
    // A's body overlapping the current box by an IoU of 1/3, its face outside it.
    const BoundBox<float> kNearCurrent(0.3f, 0.1f, 0.6f, 0.95f), kBodyNear(0.45f, 0.1f, 0.75f, 0.95f),
        kFaceNear(0.6f, 0.2f, 0.7f, 0.3f), kFaceInNear(0.35f, 0.2f, 0.45f, 0.3f);
    struct Case {
        const char* name;
        BoundBox<float> current;
        bool alive, allowed;
        std::vector<AnnotatedObject> people;
        std::vector<BoundBox<float>> bodies, faces;
        const char* log;  // the line expected (nullptr: none of the callback's decisions)
        int severity;
        bool moved;  // the tracker gets the body under the matching face, `to`
        BoundBox<float> to;
        bool aliveAfter;
    };
    // In "two faces match", both people are identity 1, so two faces pass. In "the matching face
    // lies in two bodies", kFaceA (x 0.45..0.55) lies inside both kBodyA and the wider body at x
    // 0.3..0.7, so no single body is chosen. The near-current overlap is 0.15 / (0.3 + 0.3 − 0.15)
    // = 1/3.
    const Case cases[] = {
        {"alive, its own face matches: nothing",
         kBodyA,
         true,
         true,
         {person(1, kBodyA, kFaceA), person(2, kBodyB, kFaceB)},
         {kBodyA, kBodyB},
         {kFaceA, kFaceB},
         nullptr,
         0,
         false,
         {},
         true},
        {"lost, found again under one body",
         kElsewhere,
         false,
         true,
         {person(1, kBodyA, kFaceA), person(2, kBodyB, kFaceB)},
         {kBodyA, kBodyB},
         {kFaceA, kFaceB},
         "Target Refound by Face",
         google::GLOG_WARNING,
         true,
         kBodyA,
         true},
        {"lost, re-finding not allowed",
         kElsewhere,
         false,
         false,
         {person(1, kBodyA, kFaceA)},
         {kBodyA},
         {kFaceA},
         "target is not allowed to refound by face.",
         google::GLOG_ERROR,
         false,
         {},
         false},
        {"alive, a stranger's face in its box, its own face away from it",
         kBodyB,
         true,
         true,
         {person(2, kBodyB, kFaceB), person(1, kElsewhere, kFaceElsewhere)},
         {kBodyB, kElsewhere},
         {kFaceB, kFaceElsewhere},
         "ROI Updated by Face",
         google::GLOG_WARNING,
         true,
         kElsewhere,
         true},
        {"alive, the matching body overlaps the box too much to correct",
         kNearCurrent,
         true,
         true,
         {person(2, kNearCurrent, kFaceInNear), person(1, kBodyNear, kFaceNear)},
         {kNearCurrent, kBodyNear},
         {kFaceInNear, kFaceNear},
         nullptr,
         0,
         false,
         {},
         true},
        {"lost, two faces match",
         kElsewhere,
         false,
         true,
         {person(1, kBodyA, kFaceA), person(1, kBodyB, kFaceB)},
         {kBodyA, kBodyB},
         {kFaceA, kFaceB},
         "Found 2 Faces with similarity > 0.6",
         google::GLOG_ERROR,
         false,
         {},
         false},
        {"lost, the matching face lies in two bodies",
         kElsewhere,
         false,
         true,
         {person(1, kBodyA, kFaceA)},
         {kBodyA, {0.3f, 0.05f, 0.7f, 1.0f}},
         {kFaceA},
         "Found Face with similarity > 0.6, but cannot found matched body roi.",
         google::GLOG_ERROR,
         false,
         {},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case rebuilds the target with identity 1's template, so earlier cases leave nothing
        // behind.
        templatedTarget(c.current, 1, c.alive);
        set_refound_allowed(c.allowed);
        // Re-marked so that soft_start_restarted reflects only this case.
        mark_soft_start();
        LogCapture log;
        DetectorResult r = rois(c.bodies, c.faces);
        CallbackFace().run(r, frame_of(c.people), align(), recognition());

        // The expected line must appear exactly once, at the given severity.
        if (c.log) { EXPECT_EQ(log.find(c.log, c.severity).size(), 1u); }
        // No other decision of the callback was logged.
        const char* const decisions[] = {"Target Refound by Face", "ROI Updated by Face", "Face Corrected",
                                         "target is not allowed to refound", "Found "};
        // "Found " is a prefix that covers both messages about ambiguous matches.
        for (const char* decision : decisions) {
            // A decision may be logged if the case's own line contains it. "Face Corrected" is
            // also allowed when an alive target is moved, as in the "ROI Updated by Face" case.
            const bool expected = (c.log && std::string(c.log).find(decision) != std::string::npos) ||
                                  (c.moved && c.alive && std::string(decision) == "Face Corrected");
            if (!expected) { EXPECT_FALSE(log.contains(decision)) << decision; }
        }
        BoundBox<float> box;
        // True only when the callback handed the tracker a body, which happens only in the moved
        // cases.
        EXPECT_EQ(take_tracker_box(box), c.moved);
        const TargetProperty after = stored_target();
        EXPECT_EQ(after.alive->alive, c.aliveAfter);
        EXPECT_EQ(soft_start_restarted(), c.moved);
        // The placeholder reid feature set by templatedTarget survives exactly when the target was
        // not moved.
        EXPECT_EQ(static_cast<bool>(after.reid->featLast), !c.moved);
        if (c.moved) {
            EXPECT_EQ(box, c.to);
            if (c.alive) {
                // Similarity is 1 because the template and the matching face come from the same
                // identity.
                EXPECT_TRUE(log.contains("Face Corrected with Similarity = 1", google::GLOG_WARNING));
                EXPECT_TRUE(log.contains("ROI Update to " + c.to.print(false), google::GLOG_WARNING));
            }
        }
    }
}

}  // namespace
