#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "TaskFunc/AutoFraming.h"
#include "TaskFunc/CropController.h"
#include "TaskFunc/TargetTraceManager.h"
#include "kelo_util/ParamStore.h"

namespace {

constexpr float kTol = 1e-4f;
// Frame times, microseconds of camera time: one frame at 30 per second, a
// second, and a frame stamp that is not the stopwatch's zero.
constexpr int64_t kFrameUs = 33333;
constexpr int64_t kSecondUs = 1000000;
constexpr int64_t kStartUs = 5 * kSecondUs;
using Action = AutoFramingController::ActionEnum;

// The parameters the auto-framing task passes on every step.
AutoFramingCtrlParam task_param() {
    return AutoFramingCtrlParam{0.25f, 1.51f, 1.0f, true, false, 0.35f, 0.5f, true, false};
}

// Move thresholds: settled below 0.04, a move beyond 0.2 (size) or 0.15 (centre).
AutoFramingControlArgs move_args() {
    AutoFramingControlArgs a;
    a.th_alpha_towide_action = 0.2f;
    a.th_alpha_towide_stable = 0.04f;
    a.th_alpha_totele_action = 0.2f;
    a.th_alpha_totele_stable = 0.04f;
    a.th_x_action = 0.15f;
    a.th_x_stable = 0.04f;
    a.th_y_action = 0.15f;
    a.th_y_stable = 0.04f;
    a.th_r_action = 0.25f;
    return a;
}

void expect_box(const BoundBox<float>& b, float x0, float y0, float x1, float y1) {
    EXPECT_NEAR(b.x0, x0, kTol);
    EXPECT_NEAR(b.y0, y0, kTol);
    EXPECT_NEAR(b.x1, x1, kTol);
    EXPECT_NEAR(b.y1, y1, kTol);
}

const BoundBox<float> kOne(0.4f, 0.4f, 0.5f, 0.6f);

TEST(AutoFramingReference, OneBoxWithTheTaskParametersNeedsNoFitting) {
    AutoFramingController c;
    const auto ref = c.computeContextRoiRef({kOne}, task_param());
    ASSERT_EQ(ref.size(), 3u);
    EXPECT_NEAR(ref[0], 0.604f, kTol);
    EXPECT_NEAR(ref[1], 0.45f, kTol);
    EXPECT_NEAR(ref[2], 0.5906f, kTol);

    auto p = task_param();
    p.jump_to_ref = true;
    expect_box(c.tracking(kOne, p, move_args(), 0), 0.148f, 0.2886f, 0.752f, 0.8926f);
}

TEST(AutoFramingReference, SizeAndCentreCases) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<BoundBox<float>> boxes;
        bool priority;
        float a_lo, a_hi, x, y;
    };
    const std::vector<Case> cases = {
        {"no boxes: whole frame", {}, false, 1.0f, 1.0f, 0.5f, 0.5f},
        {"spread beyond the frame",
         {{0.0f, 0.3f, 0.1f, 0.7f}, {0.9f, 0.3f, 1.0f, 0.7f}},
         false,
         1.0f,
         1.0f,
         0.5f,
         0.5f},
        // Near the left edge the size shrinks in 0.01 steps to the tight size + 0.01.
        {"edge subject is fitted", {{0.0f, 0.4f, 0.1f, 0.6f}}, false, 0.40f, 0.411f, -1, 0.5f},
        {"priority keeps the size", {{0.0f, 0.4f, 0.1f, 0.6f}}, true, 0.604f, 0.604f, 0.302f, 0.5906f},
        {"a non-finite box is left out",
         {{nan, 0.4f, 0.5f, 0.6f}, kOne},
         false,
         0.604f,
         0.604f,
         0.45f,
         0.5906f},
        {"only non-finite boxes: whole frame", {{nan, nan, nan, nan}}, false, 1.0f, 1.0f, 0.5f, 0.5f},
    };
    AutoFramingController c;
    for (const auto& k : cases) {
        auto p = task_param();
        p.alpha_has_composition_priority = k.priority;
        const auto ref = c.computeContextRoiRef(k.boxes, p);
        EXPECT_GE(ref[0], k.a_lo - kTol) << k.name;
        EXPECT_LE(ref[0], k.a_hi + kTol) << k.name;
        // The window lies in the frame; the fitted centre is the left limit.
        EXPECT_NEAR(ref[1], k.x < 0 ? ref[0] / 2 : k.x, kTol) << k.name;
        if (k.priority || k.x >= 0) {
            EXPECT_NEAR(ref[2], k.y, kTol) << k.name;
        }
    }
}

TEST(AutoFramingMove, VerdictsAndStateMachine) {
    AutoFramingController c;  // whole frame: size 1 at (0.5, 0.5)
    const auto a = move_args();
    float e = -1;
    EXPECT_EQ(c.move_alpha(1.0f, &e, a), 1);  // equal size: widening thresholds, error 0
    EXPECT_EQ(e, 0.0f);

    struct Step {
        float alpha, x, y;
        Action verdict;
        bool moving_after;
    };
    // Narrowing by half starts; a small error holds; all settled stops; a
    // large centre error starts again.
    const std::vector<Step> steps = {{0.5f, 0.5f, 0.5f, Action::MOVE, true},
                                     {0.9f, 0.5f, 0.5f, Action::HOLD, true},
                                     {1.0f, 0.51f, 0.5f, Action::STABLE, false},
                                     {0.9f, 0.5f, 0.5f, Action::HOLD, false},
                                     {1.0f, 0.5f, 0.7f, Action::MOVE, true}};
    for (size_t i = 0; i < steps.size(); ++i) {
        const auto v = c.move(steps[i].alpha, steps[i].x, steps[i].y, a);
        EXPECT_EQ(v, steps[i].verdict) << "step " << i;
        c.do_move(v, kFrameUs * static_cast<int64_t>(i));
        EXPECT_EQ(c.moving.load(), steps[i].moving_after) << "step " << i;
    }
    // The last step started a move at its frame; a second MOVE a second of
    // frames later keeps that start.
    const int64_t started = kFrameUs * static_cast<int64_t>(steps.size() - 1);
    c.do_move(Action::MOVE, started + kSecondUs);
    EXPECT_NEAR(c.move_clock.elapsed_s(started + kSecondUs), 1.0, 1e-6);
}

// The control laws from a window (0.25, 0.25, 0.75, 0.75) of size 0.5.
class AutoFramingLaw : public ::testing::Test {
protected:
    void SetUp() override { c.reset(BoundBox<float>(0.25f, 0.25f, 0.75f, 0.75f)); }
    AutoFramingController c;
};

TEST_F(AutoFramingLaw, SoftStartGivesNoStepAtTheStartOfAMove) {
    for (bool corner : {false, true}) {
        SCOPED_TRACE(corner ? "corner" : "centre");
        SetUp();
        AutoFramingControlArgs a;
        a.use_corner = corner;
        a.gx = a.gy = 0.5f;
        a.dstep = 0.05f;
        a.error_vec_norm_max = 1.0f;
        a.sb_time = 50.0f;
        // The reset starts the move clock on the first frame the law runs for.
        expect_box(c.control(0.3f, 0.4f, 0.4f, a, kStartUs), 0.25f, 0.25f, 0.75f, 0.75f);
        // A second of frames later, f = tanh(25): a full step.
        const auto b = c.control(0.3f, 0.4f, 0.4f, a, kStartUs + kSecondUs);
        EXPECT_LT(b.x1 - b.x0, 0.5f - 0.01f);
    }
}

TEST_F(AutoFramingLaw, CentreLawStepsTheSizePastTheReference) {
    AutoFramingControlArgs a;
    a.gx = a.gy = 1.0f;
    a.dstep = 0.05f;  // reference only 0.01 smaller
    const auto b = c.control(0.49f, 0.5f, 0.5f, a, kStartUs);
    expect_box(b, 0.275f, 0.275f, 0.725f, 0.725f);
}

TEST_F(AutoFramingLaw, CornerLaws) {
    struct Case {
        const char* name;
        int mode;
        float gain;
        BoundBox<float> want;
    };
    // Target window 0.3 at (0.5, 0.5): corner errors (0.1, 0.1) and (-0.1, -0.1).
    const std::vector<Case> cases = {
        {"proportional", 0, 0.5f, {0.3f, 0.3f, 0.7f, 0.7f}},
        // Equal norms: each corner steps 0.05 / sqrt(2) along its error direction.
        {"normalised step", 1, 0.05f, {0.275f, 0.275f, 0.725f, 0.725f}},
        // Steps of 0.5 would pass each target (0.1 away): the corners stay.
        {"normalised step past the target", 1, 1.0f, {0.25f, 0.25f, 0.75f, 0.75f}},
    };
    for (const auto& k : cases) {
        AutoFramingControlArgs a;
        a.use_corner = true;
        a.dynamic_ctrl_mode = k.mode;
        a.gx = a.gy = a.ga = k.gain;
        a.error_vec_norm_max = 1.0f;
        SCOPED_TRACE(k.name);
        expect_box(c.control(0.3f, 0.5f, 0.5f, a, kStartUs), k.want.x0, k.want.y0, k.want.x1, k.want.y1);
    }
}

TEST(AutoFramingTracking, CornerFilterRunsFromTheSecondFilteredStep) {
    const std::vector<BoundBox<float>> first = {kOne};
    const std::vector<BoundBox<float>> second = {BoundBox<float>(0.3f, 0.4f, 0.4f, 0.6f)};
    for (bool filter : {false, true}) {
        SCOPED_TRACE(filter ? "filter" : "no filter");
        AutoFramingController c;
        AutoFramingControlArgs a = move_args();
        a.skip_ctx_roi_filter = filter;
        a.ctx_roi_filter_factor = 8.0f;
        const auto p = task_param();
        auto traces = [](const BoundBox<float>& b) {
            return std::vector<std::shared_ptr<TargetTrace>>{std::make_shared<TargetTrace>(
                2048, 1, 1, std::weak_ptr<ImageBase>(), b, std::make_shared<TargetTraceArgs>())};
        };
        const auto r1 = c.group_reference(traces(first[0]), p, a).first;
        expect_box(r1, 0.148f, 0.2886f, 0.752f, 0.8926f);
        EXPECT_EQ(c.context_tracker != nullptr, filter);
        const auto r2 = c.group_reference(traces(second[0]), p, a).first;
        // The unfiltered reference moves 0.1 left; the filter takes K = 10.01 / 90.01 of it.
        const float k = filter ? 10.01f / 90.01f : 1.0f;
        EXPECT_NEAR(r2.x0, 0.148f - 0.1f * k, kTol);
        EXPECT_NEAR(r2.y0, 0.2886f, kTol);
        // The group step leaves the window alone.
        EXPECT_EQ(c.get_roi(), BoundBox<float>(0, 0, 1, 1));
    }
}

TEST(AutoFramingTracking, JumpToRefSetsTheWindowOnly) {
    AutoFramingController c;
    AutoFramingControlArgs a = move_args();
    a.skip_ctx_roi_filter = true;
    auto p = task_param();
    p.jump_to_ref = true;
    expect_box(c.tracking(kOne, p, a, 0), 0.148f, 0.2886f, 0.752f, 0.8926f);
    expect_box(c.get_roi(), 0.148f, 0.2886f, 0.752f, 0.8926f);
    EXPECT_FALSE(c.moving);
    EXPECT_EQ(c.context_tracker, nullptr);
}

TEST(AutoFramingTracking, ControlledWindowMovesUntilSettled) {
    AutoFramingController c;
    AutoFramingControlArgs a = move_args();
    a.gx = a.gy = 0.5f;
    a.dstep = 0.1f;
    const auto p = task_param();
    // Size 1 towards 0.604: a move; each step shrinks the size by 0.1.
    const auto b1 = c.tracking(kOne, p, a, 0);
    EXPECT_TRUE(c.moving);
    EXPECT_NEAR(b1.x1 - b1.x0, 0.9f, kTol);
    BoundBox<float> b = b1;
    for (int i = 1; i < 20 && c.moving; ++i) b = c.tracking(kOne, p, a, kFrameUs * i);
    EXPECT_FALSE(c.moving);
    EXPECT_EQ(c.get_roi(), b);
    c.reset(BoundBox<float>(0, 0, 1, 1));
    EXPECT_FALSE(c.moving);
    EXPECT_EQ(c.get_roi(), BoundBox<float>(0, 0, 1, 1));
}

TEST(TargetTraceTracking, TheTraceOwnsAControllerThatStartsOnTheReference) {
    TargetTrace t(2048, 1, 1, std::weak_ptr<ImageBase>(), kOne, std::make_shared<TargetTraceArgs>());
    EXPECT_EQ(t.get_af_roi(), BoundBox<float>(0, 0, 1, 1));
    auto a = move_args();
    a.gx = a.gy = 1.0f;
    a.dstep = 0.1f;
    expect_box(t.tracking(task_param(), a), 0.148f, 0.2886f, 0.752f, 0.8926f);
    expect_box(t.get_af_roi(), 0.148f, 0.2886f, 0.752f, 0.8926f);
    // Later steps run the controlled window: a settled subject keeps it.
    expect_box(t.tracking(task_param(), a), 0.148f, 0.2886f, 0.752f, 0.8926f);
    // Far away: the window moves.
    t.append(2, std::weak_ptr<ImageBase>(), BoundBox<float>(0.05f, 0.4f, 0.15f, 0.6f));
    const auto moved = t.tracking(task_param(), a);
    EXPECT_LT(moved.x0, 0.148f - kTol);
    EXPECT_EQ(t.get_af_roi(), moved);
}

ParamStore deployed(const char* name) {
    std::ifstream in(std::string(DEPLOY_DIR) + "/config/common/" + name);
    std::stringstream text;
    text << in.rdbuf();
    ParamStore store;
    std::string error;
    EXPECT_TRUE(store.load_text(text.str(), error)) << name << ": " << error;
    return store;
}

// Every shipped family is complete: settled thresholds below the move
// thresholds, a positive filter noise and gains.
TEST(AutoFramingTunables, ShippedFamiliesAreComplete) {
    for (const char* file : {"param_landscape.json", "param_portrait.json"}) {
        const auto store = deployed(file);
        for (const char* prefix : {"AutoFraming_target_", "AutoFraming_trace_", "AutoFraming_group_"}) {
            SCOPED_TRACE(std::string(file) + " " + prefix);
            const auto a = make_AutoFramingControlArgs(store, prefix);
            EXPECT_TRUE(a->skip_ctx_roi_filter);
            EXPECT_GT(a->ctx_roi_filter_factor, 0);
            EXPECT_LT(a->th_alpha_towide_stable, a->th_alpha_towide_action);
            EXPECT_LT(a->th_alpha_totele_stable, a->th_alpha_totele_action);
            EXPECT_LT(a->th_x_stable, a->th_x_action);
            EXPECT_LT(a->th_y_stable, a->th_y_action);
            EXPECT_GT(a->gx * a->gy * a->ga * a->dstep * a->error_vec_norm_max, 0);
        }
    }
    // The crop sets live in the landscape store only.
    const auto store = deployed("param_landscape.json");
    for (const char* prefix : {"CropCtrl_LS_", "CropCtrl_MS_", "CropCtrl_ST_"}) {
        SCOPED_TRACE(prefix);
        const auto c = make_CropControllerArgs(store, prefix);
        EXPECT_LT(c->dx_thgap_min, c->dx_thgap_max);
        EXPECT_LT(c->scale_th_min, c->scale_th_max);
        EXPECT_GT(c->dx_gain * c->dy_gain * c->scale_gain, 0);
    }
}

}  // namespace
