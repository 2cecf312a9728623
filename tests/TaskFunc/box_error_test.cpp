/*
 * Checks how BoxControllerErrorCalc turns a target and a view into centring errors and a scale. In
 * the box form it applies horizontal offsets and clamps the result. When limits are on, it also
 * reads the live gimbal angles from the process-wide harness. In the composition form it measures
 * either the body box or the head trace that the auto-framing task's trace manager holds. When no
 * head trace exists, it falls back to GimbalController's last output. Tests that move the
 * simulated gimbal or change the shared trace manager put that state back, or clear it, for the
 * tests that follow.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "ControlFixture.h"
#include "Device/Gimbal.h"
#include "TaskFunc/BoxControllerErrorCalc.h"
#include "TaskFunc/GimbalController.h"
#include "TaskFunc/TargetTraceManager.h"
#include "Tasks/TaskAutoFraming.h"
#include "support/Eventually.h"

namespace {

constexpr float kTol = 1e-5f;
// The whole frame, used as the view in most cases.
const BoundBox<float> kFull(0, 0, 1, 1);

class BoxErrorTest : public ControlFixture {
protected:
    // Sets the simulated angles and waits until the service's status reports exactly that pitch
    // and yaw.
    void placeGimbal(float pitch, float yaw) {
        h.sim().setAngles({0, pitch, yaw});
        ASSERT_TRUE(eventually([&] {
            const GimbalStatus s = h.gimbal()->get_status();
            return s.pitch_motor_d == pitch && s.yaw_motor_d == yaw;
        }));
    }

    BoxControllerErrorCalc calc{true};
};

TEST_F(BoxErrorTest, BoxFormCentresTheTargetWithOffsetsAndScale) {
    struct Case {
        const char* name;
        BoundBox<float> target, view;
        int offset_mode;
        float offset_x;
        float ex, ey, scale;
    };
    // With the same right-hand target, mode 0 gives -0.15 and mode 1 with offset 0.25 gives 1.5 ×
    // -0.15 = -0.225. The scale follows the box height against the view: a box 4 high in a view
    // 0.5 high is capped at 2.
    const Case kCases[] = {
        {"centred target, no offset", {0.4f, 0.4f, 0.6f, 0.6f}, kFull, 0, 0, 0, 0, 0.2f},
        {"offset 0.25, target right: error x1.5",
         {0.8f, 0.4f, 1.0f, 0.6f},
         kFull,
         1,
         0.25f,
         -0.225f,
         0,
         0.2f},
        {"offset -0.25, target left: error x1.5",
         {0.0f, 0.4f, 0.2f, 0.6f},
         kFull,
         1,
         -0.25f,
         0.225f,
         0,
         0.2f},
        {"offset 0.25, target left: unchanged", {0.0f, 0.4f, 0.2f, 0.6f}, kFull, 1, 0.25f, 0.5f, 0, 0.2f},
        {"offset mode 0: unchanged", {0.8f, 0.4f, 1.0f, 0.6f}, kFull, 0, 0.25f, -0.15f, 0, 0.2f},
        {"offset at the edge: factor 1.5", {1.2f, 0.4f, 1.4f, 0.6f}, kFull, 1, 0.6f, -0.3f, 0, 0.2f},
        {"box beyond twice the view: scale 2, errors clamped",
         {-1.0f, -1.0f, 3.0f, 3.0f},
         {0.25f, 0.25f, 0.75f, 0.75f},
         0,
         0,
         -0.5f,
         -0.5f,
         2.0f},
        {"box without height: scale 0", {0.4f, 0.5f, 0.6f, 0.5f}, kFull, 0, 0, 0, 0, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        BoxCtrlInput in;
        in.target_box = c.target;
        in.view_box = c.view;
        in.offset_mode = c.offset_mode;
        in.offset_x = c.offset_x;
        const CtrlOutput o = calc.run(in);
        EXPECT_NEAR(o.ex, c.ex, kTol);
        EXPECT_NEAR(o.ey, c.ey, kTol);
        EXPECT_NEAR(o.scale, c.scale, kTol);
        EXPECT_EQ(o.valid, 1);
        EXPECT_EQ(o.scale_valid, 1);
        // Without limits, the raw error equals the output error and no limit is reported.
        EXPECT_EQ(o.ex_raw, o.ex);
        EXPECT_EQ(o.limit_reached, 0);
    }
}

TEST_F(BoxErrorTest, PanLimitStopsOnlyTheOutwardError) {
    // Mirror and flip are turned off, so the camera orientation is known before the limit check.
    reportMirrorFlip(false, false);
    // Yaw 10 equals pan_limit_max, so the gimbal sits exactly at the limit.
    placeGimbal(0, 10);
    BoxCtrlInput in;
    in.view_box = kFull;
    in.use_limits = true;
    in.pan_limit_min = -10;
    in.pan_limit_max = 10;
    in.pitch_limit_min = -30;
    in.pitch_limit_max = 30;
    in.target_box = {0.1f, 0.4f, 0.3f, 0.6f};  // left: the pan error points outward
    CtrlOutput o = calc.run(in);
    EXPECT_EQ(o.ex, 0.0f);
    EXPECT_NEAR(o.ex_raw, 0.3f, kTol);
    EXPECT_EQ(o.limit_reached, 1);
    in.target_box = {0.7f, 0.4f, 0.9f, 0.6f};  // right: back inside, not scaled
    o = calc.run(in);
    EXPECT_NEAR(o.ex, -0.3f, kTol);
    EXPECT_EQ(o.limit_reached, 0);
    // The harness is shared by the whole process, so later tests start from zero angles again.
    placeGimbal(0, 0);
}

TEST_F(BoxErrorTest, CompositionFormsMeasureBodyOrHead) {
    // The task is a singleton, so its trace manager is cleared here and again below to keep other
    // tests' traces out.
    const auto tm = singleton_TaskAutoFraming()->trace_manager;
    auto args = std::make_shared<TargetTraceArgs>();
    args->Target_ToValidFrames = 1;
    args->Target_RecycleFrames = 5;
    args->Target_TraceCapacity = 5;
    args->Target_BoxMatchL1DistanceThreshold = 0.1f;
    args->Target_MatchTraceBackFrames = 1;
    tm->clear();
    DetectorResult heads;
    heads[2048].emplace_back(0.9f, BoundBox<float>(0.2f, 0.1f, 0.4f, 0.3f));
    tm->update_frame(1, 0, nullptr, heads, args);  // a frame before the input's

    ComCtrlInput in;
    in.view_box = kFull;
    in.target_box = {0.1f, 0.1f, 0.5f, 0.9f};
    CtrlOutput o = calc.run(in);
    EXPECT_NEAR(o.ex, 0.2f, kTol);
    EXPECT_NEAR(o.ey, 0.0f, kTol);
    EXPECT_NEAR(o.scale, 0.4f, kTol);
    EXPECT_NEAR(calc.last_scale, 0.4f, kTol);

    // With a head trace present, the vertical error and the scale come from the head instead of
    // the body box.
    o = calc.run_with_head(in);
    EXPECT_NEAR(o.ex, 0.2f, kTol);
    EXPECT_NEAR(o.ey, 0.3f, kTol);
    EXPECT_NEAR(o.scale, 0.4f, kTol);  // twice the root of the head's area
    EXPECT_EQ(o.scale_valid, 1);
    EXPECT_EQ(o.ex_raw, 0.0f);
    // The stored scale of 0.9 is replaced by the head-based 0.4.
    calc.last_scale = 0.9f;
    calc.run_with_head(in);
    EXPECT_NEAR(calc.last_scale, 0.4f, kTol);

    tm->clear();
    {
        // The controller's lock is held while its last output is written, because other code may
        // read that output.
        const auto gc = GimbalController::Instance();
        std::lock_guard<std::recursive_mutex> lock(gc->mutex);
        gc->last_output.scale = 2.5f;
    }
    calc.last_scale = 0.9f;
    // No traces are left, so the scale comes from the controller's 2.5, limited to 2. It is marked
    // not valid, and last_scale is left untouched.
    o = calc.run_with_head(in);
    EXPECT_EQ(o.scale, 2.0f);  // the speed controller's, limited
    EXPECT_EQ(o.scale_valid, 0);
    EXPECT_EQ(o.valid, 1);
    EXPECT_NEAR(o.ex, 0.2f, kTol);
    EXPECT_NEAR(o.ey, 0.0f, kTol);
    EXPECT_EQ(calc.last_scale, 0.9f);
}

// A new tracker covers 0 to 1. Its first update takes the values as given and creates the filters,
// whose P no longer equals 0.01 afterwards.
TEST(PartTracker, FirstUpdateKeepsTheValuesAndStartsTheFilters) {
    PartTracker p;
    EXPECT_EQ(p.ymin, 0.0f);
    EXPECT_EQ(p.ymax, 1.0f);
    p.update(0.2f, 0.8f);
    ASSERT_NE(p.ymin_filter, nullptr);
    EXPECT_NEAR(p.ymin, 0.2f, kTol);
    EXPECT_NEAR(p.ymax, 0.8f, kTol);
    EXPECT_NE(p.ymin_filter->P, 0.01f);
}

}  // namespace
