// The face task: what it hands the face callback and what it publishes.
#include <gtest/gtest.h>

#include "IdentityEnv.h"
#include "Mix/commif.h"
#include "Networks/DetectorRoisHistory.h"
#include "Tasks/TaskFace.h"
#include "kelo_util/FrameResources.h"

namespace {

const BoundBox<float> kBody(0.35f, 0.1f, 0.65f, 0.95f), kFace(0.45f, 0.2f, 0.55f, 0.3f);

class FaceTask : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        identity_env();
        use_face_features_of_norm_12();
    }
    void TearDown() override { singleton_TaskFace()->enabled(true); }

    // One pass's frame: the large image, the part detector's faces and a
    // face result already holding a stale face.
    struct Pass {
        TaskDependency depend;
        std::shared_ptr<MarkedFaceRois> out = std::make_shared<MarkedFaceRois>();
    };
    static Pass pass(int64_t fid, const std::vector<BoundBox<float>>& faces, bool partInPass = false) {
        Pass p;
        CombFidMapResBaseRW entry;
        entry.fid = fid;
        entry.mapIn[2] = std::make_shared<ResourceImage>(frame_of({person(1, kBody, kFace)}), "large");
        auto part = std::make_shared<DetectorPartRois>();
        DetectorResult rois;
        for (const auto& f : faces) rois[1024].emplace_back(0.9f, f);
        rois[2048].emplace_back(0.9f, BoundBox<float>(0.44f, 0.15f, 0.56f, 0.32f));  // a head, not used
        part->put(rois);
        // The part detector may run earlier in the same pipeline: then its
        // result is among the pass's outputs.
        (partInPass ? entry.mapOut : entry.mapIn)[16] = part;
        MarkedFaceRois::MarkedFaceRoi stale;
        stale.box = {0.0f, 0.0f, 0.1f, 0.1f};
        p.out->faces = {stale};
        entry.mapOut[64] = p.out;
        p.depend.id8resVec = {entry};
        return p;
    }
};

TEST_F(FaceTask, PublishesExactlyWhatTheCallbackReturnedInThisPass) {
    DetectorResult bodies;
    bodies[1].emplace_back(0.9f, kBody);
    DetectorRoisHistory::Instance()->append(1, DetectorRoisHistory::kClassDetectorRois, bodies);
    struct Case {
        const char* name;
        bool target, enabled;
        int64_t fid;
        std::vector<BoundBox<float>> faces;
        bool partInPass;
        size_t published;  // faces in the result afterwards
        bool stale;        // the result left as it was
        bool learned;
    };
    const Case cases[] = {
        {"no target: an empty list", false, true, 7, {kFace}, false, 0, false, false},
        {"a target learns the face under the latest bodies", true, true, 7, {kFace}, false, 1, false, true},
        {"the part result written earlier in the pass", true, true, 7, {kFace}, true, 1, false, true},
        {"no face in the frame: an empty list", true, true, 7, {}, false, 0, false, false},
        {"disabled: nothing", true, false, 7, {kFace}, false, 1, true, false},
        {"negative frame id: nothing", true, true, -1, {kFace}, false, 1, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.target) {
            one_target(kBody);
        } else {
            commif::clear();
        }
        singleton_TaskFace()->enabled(c.enabled);
        Pass p = pass(c.fid, c.faces, c.partInPass);
        singleton_TaskFace()->run_once(p.depend);
        ASSERT_EQ(p.out->faces.size(), c.published);
        if (c.published) { EXPECT_EQ(p.out->faces[0].box == BoundBox<float>(0.0f, 0.0f, 0.1f, 0.1f), c.stale); }
        if (c.target) { EXPECT_EQ(static_cast<bool>(stored_target().face->feat), c.learned); }
    }
}

}  // namespace
