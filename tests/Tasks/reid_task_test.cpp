// The re-identification task: which boxes reach the callback, and when.
#include <gtest/gtest.h>

#include "IdentityEnv.h"
#include "Mix/commif.h"
#include "Tasks/CallbackReId.h"
#include "Tasks/TaskReID.h"
#include "kelo_util/FrameResources.h"
#include "support/LogCapture.h"

namespace {

// kElsewhere spans x 0.7–0.9 and kT spans 0.35–0.55, so the two never overlap and a refound target
// has to come through re-identification.
const BoundBox<float> kT(0.35f, 0.2f, 0.55f, 0.95f), kElsewhere(0.7f, 0.2f, 0.9f, 0.95f);

class ReidTask : public ::testing::Test {
protected:
    static void SetUpTestSuite() { identity_env(); }
    // Drains any tracker box a previous test left pending and allows refinding again, so each test
    // starts from the same callback state.
    void SetUp() override {
        BoundBox<float> stale;
        take_tracker_box(stale);
        set_refound_allowed(true);
    }
    // Restores the enabled flag on the shared singleton, which one case turns off.
    void TearDown() override { singleton_TaskReID()->enabled(true); }

    // A frame whose small image shows the followed person at `at`, detected
    // as class `type`.
    static TaskDependency frame(int64_t fid, uint64_t type, const BoundBox<float>& at,
                                bool roisInPass = false) {
        CombFidMapResBaseRW entry;
        entry.fid = fid;
        // Slot 4 carries the 640×360 small image showing identity 1 at `at`; slot 8 carries the
        // class detections.
        entry.mapIn[4] = std::make_shared<ResourceImage>(frame_of({person(1, at)}, 640, 360), "small");
        auto rois = std::make_shared<DetectorClassRois>();
        DetectorResult r;
        // One detection with score 0.9 of class `type` at the same place as the pictured person.
        r[type].emplace_back(0.9f, at);
        rois->put(r);
        // The class detector may run earlier in the same pipeline: then its
        // result is among the pass's outputs.
        (roisInPass ? entry.mapOut : entry.mapIn)[8] = rois;
        TaskDependency d;
        d.id8resVec = {entry};
        return d;
    }
    // A target on kT with its features, then lost.
    static void lostTarget() {
        // Frame 1 gives the target its first features; only then is it marked not alive, so the
        // next frame goes into retrieval.
        one_target(kT);
        singleton_TaskReID()->run_once(frame(1, 1, kT));
        ASSERT_TRUE(stored_target().reid->featFirst);
        set_alive(false);
    }
};

// Retrieval runs for every class, but only class 1 leads to a refound target, a living target
// again and a pending tracker box.
TEST_F(ReidTask, OnlyHumanDetectionsReachTheCallback) {
    struct Case {
        const char* name;
        uint64_t type;
        bool roisInPass;
        bool refound;
    };
    const Case cases[] = {{"a human where the person came back", 1, false, true},
                          {"the same, detected earlier in the pass", 1, true, true},
                          {"only a cat there: an empty list", 2, false, false},
                          {"only a dog there: an empty list", 4, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lostTarget();
        LogCapture log;
        singleton_TaskReID()->run_once(frame(2, c.type, kElsewhere, c.roisInPass));
        EXPECT_TRUE(log.contains("REIDFEAT_RETRIEVAL"));
        EXPECT_EQ(log.contains("Target Refound by ReID"), c.refound);
        EXPECT_EQ(stored_target().alive->alive, c.refound);
        BoundBox<float> box;
        // take_tracker_box reports whether a box was waiting and also takes it, so the next case
        // starts with none.
        EXPECT_EQ(take_tracker_box(box), c.refound);
    }
}

TEST_F(ReidTask, ADisabledTaskOrANegativeFrameIdReachesNothing) {
    struct Case {
        const char* name;
        bool enabled;
        int64_t fid;
    };
    const Case cases[] = {{"disabled", false, 3}, {"negative frame id", true, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lostTarget();
        // State 2 marks the indicator, so a pass that reaches nothing leaves it unchanged.
        singleton_CallbackReId()->indicator->state = 2;
        singleton_TaskReID()->enabled(c.enabled);
        LogCapture log;
        singleton_TaskReID()->run_once(frame(c.fid, 1, kElsewhere));
        EXPECT_FALSE(log.contains("REIDFEAT_"));
        EXPECT_EQ(singleton_CallbackReId()->indicator->state, 2);
        EXPECT_FALSE(stored_target().alive->alive);
        // Re-enabled inside the loop as well, since the next case builds its lost target with the
        // task running.
        singleton_TaskReID()->enabled(true);
    }
}

}  // namespace
