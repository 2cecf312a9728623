// The hand-pose task on frames of the frame store: the bundled part-detector
// results it is given, the bundled hand-pose network, and the reports and
// zoom commands the simulated camera receives.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DetectorEnv.h"
#include "Device/Gimbal.h"
#include "HandposeFixture.h"
#include "Modules/Module.h"
#include "Pipelines/PipelineStores.h"
#include "TaskFunc/TargetTraceManager.h"
#include "Tasks/HandposeActionManager.h"
#include "Tasks/TaskHandpose.h"
#include "kelo_util/FrameResources.h"
#include "support/Eventually.h"
#include "support/Hex.h"
#include "support/LogCapture.h"

namespace {

// A person with a raised hand showing `gesture` beside the face.
const BoundBox<float> kFaceBox(0.45f, 0.2f, 0.53f, 0.32f);
// The same box as the engine tests' right hand: inside the static area of kFaceBox.
const BoundBox<float> kHandBox(0.56f, 0.24f, 0.6f, 0.3f);

// Subject 1 with a face and one hand carrying the gesture. The bundled network reads that gesture
// from the annotated image.
AnnotatedObject person(int gesture) {
    AnnotatedObject o = subject(1, {0.38f, 0.15f, 0.6f, 0.95f});
    o.hasFace = true;
    o.face = kFaceBox;
    o.hands.push_back({kHandBox, gesture});
    return o;
}

// Matches the key of zoomOnly's action map and the default gesture of pass.
constexpr int kGestureShown = 4;

// Scored boxes the part detector would give. Leaving out the face gives frames with hands but no
// area.
DetectorResult partsOf(bool hand, bool face) {
    DetectorResult r;
    if (hand) r[TaskHandpose::kHands] = {ScoredBBox<float>(0.9f, kHandBox)};
    if (face) r[TaskHandpose::kFaces] = {ScoredBBox<float>(0.9f, kFaceBox)};
    return r;
}

// A frame entry holding the large image and the part-detector result.
CombFidMapResBaseRW entryOf(int64_t fid, const ImageBase::Ptr& image, const DetectorResult& parts) {
    auto store = singleton_FrameResourceStore();
    CombFidMapResBaseRW entry;
    entry.fid = fid;
    // A negative id is prepared under 0, while the entry keeps its negative id. The mask 2 | 16
    // prepares both slots filled below.
    entry.mapIn = store->prepare(fid < 0 ? 0 : fid, 2 | 16, 1, 1);
    convert<ResourceImage>(entry.mapIn.at(2), "test")->set_image(image);
    convert<DetectorPartRois>(entry.mapIn.at(16), "test")->put(parts);
    return entry;
}

class HandposeTask : public HandposeFixture {
protected:
    static void SetUpTestSuite() {
        prepared();
        // The dynamic mode changes the steps of the configured pipelines:
        // they wait for frames that never come.
        get_PipelineStores();
    }
    // The task is a singleton shared by all tests, so its traces, records and dynamic mode are
    // cleared here, and the base status is reset to 0.
    void SetUp() override {
        HandposeFixture::SetUp();
        task->enabled(true);
        task->trace_manager->clear();
        task->engine->traces.clear();
        task->engine->dynamic_mode.store(false);
        setGimbalBase(0);
    }
    void pass(int64_t fid, bool hand = true, bool face = true, int gesture = 4) {
        TaskDependency depend;
        depend.id8resVec = {entryOf(fid, annotated_image(1280, 720, {person(gesture)}), partsOf(hand, face))};
        task->run_once(depend);
    }
    // Waits until the gimbal service reports the simulated base status, since the task reads it
    // from the service.
    void setGimbalBase(uint8_t base) {
        h.sim().setBaseStatus(base);
        ASSERT_TRUE(eventually([&] { return h.gimbal()->get_status().baseStatus == base; }));
    }
    // Gesture type 4 maps to the zoom action, with a ratio of 2.0.
    static AiHandposeOptionData zoomOnly(bool enable) {
        AiHandposeOptionData d;
        d.enable = enable;
        d.enable_zoom = true;
        d.handpose_zoom_ratio = 2.0f;
        d.action_map = {{4, 2}};
        return d;
    }

    const std::shared_ptr<TaskHandpose> task = singleton_TaskHandpose();
    // Frame ids start at 5000 and only grow, so they stay positive and distinct across the tests.
    int64_t fid = 5000;
};

}  // namespace

TEST_F(HandposeTask, AHeldGestureBesideAFaceZoomsOnce) {
    setOption(zoomOnly(true));
    const size_t zooms = countOf(HandposeActionManager::kZoomCmd);
    const size_t reports = countOf(HandposeActionManager::kReportCmd);
    // Confirmation of the hand and face traces, then the static votes.
    const int frames = 30;
    // Each pass needs its own frame id.
    for (int f = 0; f < frames; ++f) pass(++fid);
    const auto status = task->engine->get_frame_status();
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].current_type, 4) << "the bundled network reads the annotated gesture";
    EXPECT_EQ(status[0].st_type, 4);
    EXPECT_EQ(countOf(HandposeActionManager::kReportCmd), reports + frames) << "one report per pass";
    const auto sent = payloadsOf(HandposeActionManager::kZoomCmd);
    ASSERT_EQ(sent.size(), zooms + 1);
    EXPECT_EQ(hexOf(sent[zooms]), "00 00 00 40 ff ff ff ff");
}

TEST_F(HandposeTask, GesturesOffOrBaseStatus31OnlyReportZeros) {
    setOption(zoomOnly(true));
    for (int f = 0; f < 10; ++f) pass(++fid);
    // Ten frames build records, so the cases below can show that the records are left untouched.
    ASSERT_FALSE(task->engine->traces.empty());
    struct Case {
        const char* name;
        bool enable;
        uint8_t base;
    };
    // The second case turns gestures back on, so only the base status of 31 stops the work.
    const Case cases[] = {{"gestures off", false, 0}, {"base status 31", true, 31}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setOption(zoomOnly(c.enable));
        setGimbalBase(c.base);
        const auto before = task->engine->get_frame_status();
        const uint64_t updates = task->trace_manager->update_count.load();
        const size_t reports = countOf(HandposeActionManager::kReportCmd);
        pass(++fid);
        const auto sent = payloadsOf(HandposeActionManager::kReportCmd);
        ASSERT_EQ(sent.size(), reports + 1);
        EXPECT_EQ(hexOf(sent[reports]), "00 00 00 00 00");
        EXPECT_EQ(task->trace_manager->update_count.load(), updates) << "no trace update";
        const auto after = task->engine->get_frame_status();
        ASSERT_EQ(after.size(), before.size());
        EXPECT_EQ(after[0].st_count, before[0].st_count) << "traces untouched";
    }
}

TEST_F(HandposeTask, NegativeFrameIdsAndMissingFacesDoNothingVisible) {
    setOption(zoomOnly(true));
    const size_t reports = countOf(HandposeActionManager::kReportCmd);
    // A negative frame id sends nothing, not even the all-zero report.
    pass(-1);
    EXPECT_EQ(countOf(HandposeActionManager::kReportCmd), reports) << "not even a report";
    // Without a face there is no area and so no record, though each frame still sends a report.
    for (int f = 0; f < 10; ++f) pass(++fid, true, false);
    EXPECT_TRUE(task->engine->traces.empty()) << "no face, no area, no trace";
    EXPECT_EQ(countOf(HandposeActionManager::kReportCmd), reports + 10);
    // Switched off (the hand-tracking mode does so): nothing is sent.
    task->enabled(false);
    pass(++fid);
    EXPECT_EQ(countOf(HandposeActionManager::kReportCmd), reports + 10);
}

TEST_F(HandposeTask, AloneItDetectsAndReportsEachTrace) {
    setOption(zoomOnly(true));
    // The part detector reads its input in place: an image of its input size.
    const auto [height, width] = produce_part_detector_module()->network->getImageDim();
    const auto image = annotated_image(int(width), int(height), {person(kGestureShown)});
    std::vector<HandposeTrace::FrameStatus> status;
    // Up to twelve frames until any status appears, then three more so the type can settle.
    for (int f = 0; f < 12 && status.empty(); ++f) status = task->run_once_alone(image);
    for (int f = 0; f < 3; ++f) status = task->run_once_alone(image);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].current_type, kGestureShown);
    EXPECT_NEAR(status[0].box.cx(), kHandBox.cx(), 0.01f);
}

TEST_F(HandposeTask, TheDynamicModeNeverOutlivesTheEarlyPaths) {
    struct Case {
        const char* name;
        bool enable;
        uint8_t base;
        bool disabled;
        bool left;  // left as a gesture ends: steps and tasks restored
    };
    const Case cases[] = {
        {"gestures off", false, 0, false, true},
        {"base status 31", true, 31, false, true},
        {"task switched off by a work mode", true, 0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setOption(zoomOnly(c.enable));
        setGimbalBase(c.base);
        // Enters the dynamic mode directly; a gap of 1 on PipeHP confirms it.
        task->engine->execute_or_exit_dynamic_handpose(true);
        ASSERT_EQ(get_frame_gap_of_pipe("PipeHP"), 1);
        task->enabled(!c.disabled);
        const size_t zooms = countOf(HandposeActionManager::kZoomCmd);
        LogCapture log;
        pass(++fid);
        EXPECT_FALSE(task->engine->dynamic_mode.load());
        EXPECT_EQ(log.contains("(handpose) Exit dynamic handpose action."), c.left);
        const auto sent = payloadsOf(HandposeActionManager::kZoomCmd);
        // Each early path sends one stop command and clears the dynamic mode.
        ASSERT_EQ(sent.size(), zooms + 1) << "one stop";
        EXPECT_EQ(hexOf(sent[zooms]), "00 00 00 00 00 00 00 00");
        task->enabled(true);
        // A switched-off task clears the mode without leaving it as a gesture would, so the test
        // leaves it here to restore the steps and tasks for the next case.
        if (!c.left) task->engine->execute_or_exit_dynamic_handpose(false);
    }
}

TEST_F(HandposeTask, AnEmptyDependencyIsFatal) {
    // The threadsafe style starts the child process afresh instead of forking the running process
    // with its threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(task->run_once(TaskDependency()), "Check failed: not depend.id8resVec.empty\\(\\) ");
}
