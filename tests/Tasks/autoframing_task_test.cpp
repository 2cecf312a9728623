// The auto-framing task in the pipelines' place: part detections in, traces
// kept, and in the group view the framing window out to the simulated camera.

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "Device/CameraUtil.h"
#include "ResultLinkFixture.h"
#include "Tasks/TaskAutoFraming.h"
#include "kelo_core/LittleEndian.h"
#include "kelo_util/FrameResources.h"

namespace {

// Part-type keys of a DetectorResult.
constexpr uint64_t kFace = 0x400, kHead = 0x800, kHand = 0x1000;

// The face box lies inside the head box; the hand sits to the right of both.
const BoundBox<float> kHeadBox{0.40f, 0.40f, 0.50f, 0.60f};
const BoundBox<float> kFaceBox{0.42f, 0.45f, 0.48f, 0.55f};
const BoundBox<float> kHandBox{0.60f, 0.50f, 0.66f, 0.60f};

// One detection of each part type, as one still person gives on every frame.
DetectorResult onePerson() {
    return {{kFace, {{0.9f, kFaceBox}}}, {kHead, {{0.9f, kHeadBox}}}, {kHand, {{0.8f, kHandBox}}}};
}

// More frames than the shipped tunables need to confirm a trace (3).
constexpr int kFramesToConfirm = 5;

// Keeps only GV_ROI_REF commands, the framing windows, out of everything sent to the camera.
std::vector<devsim::CameraModule::Command> framingWindows(
    const std::vector<devsim::CameraModule::Command>& sent) {
    std::vector<devsim::CameraModule::Command> out;
    for (const auto& c : sent) {
        if (c.cmdid == CameraCmd::GV_ROI_REF) out.push_back(c);
    }
    return out;
}

class AutoFramingTaskTest : public ResultLinkFixture {
protected:
    // The task is a shared singleton, so its traces are cleared, its controller reset to the whole
    // frame and the mode set to NORMAL before each test.
    void SetUp() override {
        ResultLinkFixture::SetUp();
        task->enabled(true);
        task->trace_manager->clear();
        task->controller->reset({0, 0, 1, 1});
        setMode(WorkModeEnum::NORMAL);
    }
    // Restores the enabled flag and mode that tests change, so later tests do not inherit them.
    void TearDown() override {
        task->enabled(true);
        setMode(WorkModeEnum::NORMAL);
    }

    // `n` frames of one still person.
    void run(int n, const DetectorResult& parts = onePerson()) {
        for (int i = 0; i < n; ++i) {
            // Ids start at 1 and stamps are id x 33333 us, so frame 3 is stamped 99999 us, roughly
            // 30 frames a second.
            ++fid;
            task->run_once(frame(fid, fid * 33333, parts));
        }
    }

    // The same task object serves every test of the suite.
    const std::shared_ptr<TaskAutoFraming> task = singleton_TaskAutoFraming();
    int64_t fid = 0;
};

TEST_F(AutoFramingTaskTest, TracesAreKeptInEveryModeAndTheGroupViewFramesOnlyWhenEnabled) {
    const WorkModeEnum kModes[] = {WorkModeEnum::NORMAL,   WorkModeEnum::GROUP,
                                   WorkModeEnum::TRACKING, WorkModeEnum::HAND_TRACKING,
                                   WorkModeEnum::DESKTOP,  WorkModeEnum::WHITE_BOARD};
    for (const WorkModeEnum mode : kModes) {
        for (const bool enabled : {true, false}) {
            // Names the mode and the enabled state in any failure, since one test covers all
            // twelve combinations.
            SCOPED_TRACE(WorkModeManager::mode_string(mode) + (enabled ? ", enabled" : ", disabled"));
            // Cleared per combination so each one counts exactly one trace per part type.
            task->trace_manager->clear();
            setMode(mode);
            task->enabled(enabled);
            const auto sent = cameraCommandsOf([&] { run(kFramesToConfirm); });
            for (const uint64_t type : {kFace, kHead, kHand}) {
                EXPECT_EQ(task->trace_manager->get_traces(type, false).size(), 1u) << type;
            }
            EXPECT_EQ(task->trace_manager->get_traces(kHead, true).size(), 1u) << "the head is confirmed";
            // Only GROUP mode with the task enabled sends windows, and then one per frame, so five
            // frames give five windows.
            const bool framing = mode == WorkModeEnum::GROUP && enabled;
            EXPECT_EQ(framingWindows(sent).size(), framing ? size_t(kFramesToConfirm) : 0u);
        }
    }
}

TEST_F(AutoFramingTaskTest, TheGroupViewFramesTheWholeViewWithoutAHeadTrace) {
    setMode(WorkModeEnum::GROUP);
    // A frame with no part detections at all, so there is no head trace to frame.
    const auto sent = framingWindows(cameraCommandsOf([&] { run(1, {}); }));
    ASSERT_EQ(sent.size(), 1u);
    std::string whole;
    // Expected payload: the four little-endian floats of the whole view followed by one byte, 17
    // bytes in all.
    for (const float v : {0.0f, 0.0f, 1.0f, 1.0f}) le::appendF32(whole, v);
    le::append8(whole, 0);  // not moving
    EXPECT_EQ(sent[0].payload, whole);
}

// A head confirmed outside the group view, framed with the task's own
// framing parameters on the first group pass (padded below the head, the
// composition point at 0.35 of the window's height).
TEST_F(AutoFramingTaskTest, AConfirmedHeadIsFramedWithTheTasksParameters) {
    // The head is confirmed in NORMAL mode, where traces are kept but nothing is framed.
    run(kFramesToConfirm, {{kHead, {{0.9f, kHeadBox}}}});
    setMode(WorkModeEnum::GROUP);
    const auto sent = framingWindows(cameraCommandsOf([&] { run(1, {{kHead, {{0.9f, kHeadBox}}}}); }));
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].payload.size(), 17u);
    // A square window 0.604 on each side; its x centre (0.148 + 0.752) / 2 = 0.45 is the head's,
    // and 0.2886 + 0.35 x 0.604 = 0.5 puts the composition point on the head's vertical centre.
    const float want[4] = {0.148f, 0.2886f, 0.752f, 0.8926f};
    // The four floats sit at byte offsets 0, 4, 8 and 12; byte 16 is the motion flag.
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(le::getF32(sent[0].payload, 4 * size_t(i)), want[i], 1e-4f) << i;
    EXPECT_EQ(sent[0].payload[16], 0) << "a still head";
}

TEST_F(AutoFramingTaskTest, AFrameWithANegativeIdChangesNothing) {
    run(kFramesToConfirm);
    // Snapshots of the update count and the head trace's last frame id, compared after the
    // negative-id frame.
    const uint64_t updates = task->trace_manager->update_count.load();
    const auto before = task->trace_manager->get_traces(kHead, false);
    ASSERT_EQ(before.size(), 1u);
    const uint64_t lastFrame = before[0]->latest_frame_id();
    setMode(WorkModeEnum::GROUP);
    // Group mode would frame a valid frame, so an absent window shows the frame was rejected.
    const auto sent = cameraCommandsOf([&] { task->run_once(frame(-1, 0, onePerson())); });
    EXPECT_TRUE(framingWindows(sent).empty());
    EXPECT_EQ(task->trace_manager->update_count.load(), updates);
    EXPECT_EQ(task->trace_manager->get_traces(kHead, false)[0]->latest_frame_id(), lastFrame);
}

TEST_F(AutoFramingTaskTest, FacesAndHandsAreTheTypesOfInterest) {
    const struct {
        uint64_t type;
        bool interest;
    } kCases[] = {{kFace, true}, {kHand, true}, {kHead, false}, {0, false}, {0x1, false}};
    for (const auto& c : kCases) EXPECT_EQ(task->is_interest_type(c.type), c.interest) << c.type;
}

TEST_F(AutoFramingTaskTest, AFrameWithoutPartDetectionsThrows) {
    TaskDependency depend = frame(1);
    // Key 16 holds the part detections; without it run_once's lookup throws std::out_of_range.
    depend.id8resVec[0].mapIn.erase(16);
    EXPECT_THROW(task->run_once(depend), std::out_of_range);
}

using AutoFramingTaskDeathTest = AutoFramingTaskTest;

TEST_F(AutoFramingTaskDeathTest, BrokenDependenciesAreFatal) {
    // The threadsafe style re-runs the test binary for the death check, as the process already
    // runs other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An empty dependency fails the task's CHECK on id8resVec.
    EXPECT_DEATH(task->run_once(TaskDependency()), "Check failed: not depend.id8resVec.empty\\(\\) ");
    TaskDependency depend = frame(1);
    // A class-roi resource under the part-detection key is the wrong type and aborts with the
    // registration message.
    depend.id8resVec[0].mapIn[16] = std::make_shared<DetectorClassRois>();
    EXPECT_DEATH(task->run_once(depend),
                 "TaskAutoFraming.cpp:[0-9]+:run_once: not registered or wrong type, src desc = ");
}

}  // namespace
