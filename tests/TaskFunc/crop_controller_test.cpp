/*
 * Checks the crop-window controller from its parts up. The window correction keeps cx and cy
 * within the frame, the saturation helpers act as clamps, and the filter applies dead bands and
 * signs to one error step. A CropController then narrows onto a small target step by step, and
 * reset restores it. The crop tunables sit in both process stores, which are loaded once before
 * the first controller reads them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "TaskFunc/CropController.h"
#include "kelo_util/ParamStore.h"
#include "support/TempDir.h"

namespace {

// Tolerance for float comparisons.
constexpr float kTol = 1e-5f;
// Also the expected reference of a GOT controller, which reads this store key.
constexpr float kGotScale = 0.3f;  // reference scale of generic objects

// The landscape store holds the crop tunables of the wide-shot set (mode 0)
// and the generic objects' reference scale; it is installed before the first
// controller reads it.
void prepare_store() {
    // Later fixtures call this again; only the first call writes the files.
    static bool done = false;
    if (done) return;
    done = true;
    static TempDir dir;
    const std::string keys =
        R"("CropCtrl_LS_dx_klf_noise": -1, "CropCtrl_LS_dy_klf_noise": -1, "CropCtrl_LS_dxdy_klf_noise": -1,)"
        R"( "CropCtrl_LS_scale_klf_noise": -1, "CropCtrl_LS_dx_thgap_min": 0.01, "CropCtrl_LS_dx_thgap_max": 0.02,)"
        R"( "CropCtrl_LS_dy_thgap_min": 0.01, "CropCtrl_LS_dy_thgap_max": 0.02, "CropCtrl_LS_dx_gain": 0.2,)"
        R"( "CropCtrl_LS_dy_gain": 0.2, "CropCtrl_LS_scale_th_min": 0.1, "CropCtrl_LS_scale_th_max": 0.2,)"
        R"( "CropCtrl_LS_scale_gain": 0.5, "AutoZoomingGOT_Scale_Default": )" +
        std::to_string(kGotScale);
    // Both stores carry the same keys, so the result does not depend on orientation.
    singleton_ParamStore(dir.write("landscape.json", "{" + keys + "}"), false, 0, true);
    singleton_ParamStore(dir.write("portrait.json", "{" + keys + "}"), false, 0, false);
}

TEST(CropWindow, CorrectionKeepsTheWindowInTheFrame) {
    struct Case {
        CropInfo in, want;
    };
    // In the last case alpha/2 is 0.6 and 1 − alpha/2 is 0.4: cx 0.4 lies below 0.6 and moves up
    // to it, while cy 0.7 goes to 0.4.
    const std::vector<Case> cases = {
        {{0.9f, 0.1f, 0.5f}, {0.75f, 0.25f, 0.5f}},
        {{0.3f, 0.7f, 1.0f}, {0.5f, 0.5f, 1.0f}},
        {{0.6f, 0.4f, 0.4f}, {0.6f, 0.4f, 0.4f}},
        // Above 1 the range is empty: alpha / 2 from below, 1 - alpha / 2 otherwise.
        {{0.4f, 0.7f, 1.2f}, {0.6f, 0.4f, 1.2f}},
    };
    for (const auto& k : cases) {
        CropInfo c = k.in;
        cropinfo_correct_by_alpha(c);
        EXPECT_NEAR(c.cx, k.want.cx, kTol) << k.in.cx;
        EXPECT_NEAR(c.cy, k.want.cy, kTol) << k.in.cy;
        EXPECT_EQ(c.alpha, k.want.alpha);
    }
}

// __satu_bi raises any magnitude under the bound up to the bound, keeps the sign, and maps 0 and
// NaN to 0; __satu clamps to its range and lets NaN through.
TEST(CropWindow, SaturationForms) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float v, want;
    };
    for (const auto& k :
         std::vector<Case>{{0.1f, 0.3f}, {-0.1f, -0.3f}, {0.5f, 0.5f}, {-0.5f, -0.5f}, {0, 0}, {nan, 0}}) {
        EXPECT_EQ(__satu_bi(k.v, 0.3f), k.want) << k.v;
    }
    EXPECT_EQ(__satu(2.0f, 0.0f, 1.0f), 1.0f);
    EXPECT_EQ(__satu(-2.0f, 0.0f, 1.0f), 0.0f);
    EXPECT_TRUE(std::isnan(__satu(nan, 0.0f, 1.0f)));
}

// Filters passing through (negative noise), gaps 0.1 and 0.2 around ref 1.
TEST(CropFilter, ScaleDeadBandOnlyWhenMeasured) {
    // Negative noise turns every filter off, so the run shows the raw dead band and gains.
    auto a = std::make_shared<CropControllerArgs>();
    a->dx_klf_noise = a->dy_klf_noise = a->dxdy_klf_noise = a->scale_klf_noise = -1;
    a->dx_gain = a->dy_gain = 1;
    a->scale_gain = 0.5f;
    // Reference scale 1 with lower and upper gaps of 0.1 and 0.2.
    const ScaleRef sref{1.0f, 0.1f, 0.2f};
    struct Case {
        const char* name;
        float scale;
        bool measured;
        float dscale;
        bool inside_scale;
    };
    // Scale 1.5 lies 0.5 from the reference, past the upper gap of 0.2; the step is (0.5 −
    // 0.1)·0.5 = 0.2, which counts the error beyond the lower gap.
    const std::vector<Case> cases = {
        {"not measured: held", 1.9f, false, 0.0f, true},
        {"larger than the upper gap: widen", 1.5f, true, (0.5f - 0.1f) * 0.5f, false},
        {"within the lower gap: held", 1.05f, true, 0.0f, true},
        {"smaller: narrow", 0.5f, true, -(0.5f - 0.1f) * 0.5f, false},
    };
    for (const auto& k : cases) {
        // A fresh filter per case, so the dead-band state starts outside for each one.
        CropControllerFilter f(true, a);
        CtrlOutput o;
        o.ex = -0.3f;  // the target right of the centre: move right
        o.ey = 0.3f;   // above: move up
        o.scale = k.scale;
        o.scale_valid = k.measured;
        // The horizontal and vertical errors come back negated at gain 1: ex −0.3 gives dx 0.3,
        // and ey 0.3 gives dy −0.3.
        const auto r = f.run(o, sref);
        EXPECT_NEAR(r.dscale, k.dscale, kTol) << k.name;
        EXPECT_EQ(r.inside_scale, k.inside_scale) << k.name;
        EXPECT_EQ(f.inside_scale, k.inside_scale) << k.name;
        EXPECT_NEAR(r.dx, 0.3f, kTol) << k.name;
        EXPECT_NEAR(r.dy, -0.3f, kTol) << k.name;
        EXPECT_FALSE(r.inside_x);
    }
}

class CropControllerTest : public ::testing::Test {
protected:
    void SetUp() override { prepare_store(); }
};

// A GOT controller in mode 0 reads the store's reference of 0.3, with the upper gap 0.2 taken
// relative to it.
TEST_F(CropControllerTest, SmallTargetNarrowsAndFollowsWithinTheFrame) {
    CropController c(ZoomController::GOT, 0, false, nullptr);
    EXPECT_NEAR(c.get_scale_ref().ref, kGotScale, kTol);
    // Upper gap 0.2·0.3 = 0.06.
    EXPECT_NEAR(c.get_scale_ref().upper, kGotScale * 0.2f, kTol);
    ComCtrlInput in;
    in.view_box = BoundBox<float>(0, 0, 1, 1);
    in.target_box = BoundBox<float>(0.8f, 0.45f, 0.9f, 0.55f);
    in.landscape = true;
    // The target, 0.1 wide at x 0.8–0.9, is much smaller than the reference. Over 40 steps the
    // window shrinks to its floor of 0.25 and moves right, and after every step it still lies
    // inside the frame.
    for (int i = 0; i < 40; ++i) {
        c.run_once(in);
        ASSERT_GE(c.crop.alpha, 0.25f) << i;
        ASSERT_LE(c.crop.alpha, 1.0f) << i;
        ASSERT_GE(c.crop.cx - c.crop.alpha / 2, -kTol) << i;
        ASSERT_LE(c.crop.cx + c.crop.alpha / 2, 1 + kTol) << i;
    }
    EXPECT_EQ(c.crop.alpha, 0.25f);
    EXPECT_GT(c.crop.cx, 0.6f);

    // Reset recentres the window at full width, clears the last scale and drops both filters'
    // dead-band flags and point filters.
    c.reset();
    EXPECT_EQ(c.crop.cx, 0.5f);
    EXPECT_EQ(c.crop.cy, 0.5f);
    EXPECT_EQ(c.crop.alpha, 1.0f);
    EXPECT_EQ(c.box_ls->last_scale, 0.0f);
    for (const auto& f : {c.filter_ls, c.filter_pt}) {
        EXPECT_FALSE(f->inside_x || f->inside_y || f->inside_scale);
        EXPECT_EQ(f->klf_point, nullptr);
    }
}

// Modes 2 and 4 build args as mode 0 does; any other mode is fatal.
TEST_F(CropControllerTest, OnlyTheThreeScaleModesAreAccepted) {
    EXPECT_NE(CropController(ZoomController::HUMAN, 2, false, nullptr).args, nullptr);
    EXPECT_NE(CropController(ZoomController::HUMAN, 4, false, nullptr).args, nullptr);
    EXPECT_DEATH(CropController(ZoomController::HUMAN, 1, false, nullptr), "invalid mode: 1");
}

}  // namespace
