/*
 * Checks the gain-and-filter stage of the controller. It covers the scalar and point filters and
 * the hysteresis dead band, the adaptive gain units and the profiles they read from a store, the
 * speed-gain args, and one run of ControllerGainAndFilter. The filters start as null pointers that
 * the helpers create on first use, unless the noise is negative. The adaptive gain adapters are
 * process-wide singletons, so the test that feeds them resets them first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TaskFunc/ControllerFunc.h"
#include "TaskFunc/GimbalController.h"
#include "kelo_util/ParamStore.h"

namespace {

constexpr float kTol = 1e-5f;

// Parses JSON into a private store and reports any load error.
ParamStore storeOf(const std::string& json) {
    ParamStore store;
    std::string error;
    EXPECT_TRUE(store.load_text(json, error)) << error;
    return store;
}

// Starting from a null filter, the first value passes unchanged and later ones move toward the
// measurements: with noise 1, 0 then 1 gives about 0.5, and a second 1 gives about 0.8.
TEST(ScalarFilter, FollowsTheMeasurementsWeightedByNoise) {
    struct Case {
        const char* name;
        float noise;
        std::vector<float> in;
        std::vector<float> out;
    };
    // Noise 0 follows the measurement exactly; negative noise bypasses the filter and creates
    // none.
    const Case kCases[] = {
        {"noise 1", 1.0f, {0, 1, 1}, {0, 0.500250f, 0.800120f}},
        {"noise 0 takes the measurement", 0.0f, {0.3f, 0.9f}, {0.3f, 0.9f}},
        {"negative noise passes through", -1.0f, {0.3f, 0.9f, -2}, {0.3f, 0.9f, -2}},
    };
    for (const Case& c : kCases) {
        std::shared_ptr<KLFScalar> f;
        for (size_t i = 0; i < c.in.size(); ++i) {
            EXPECT_NEAR(ControllerGainAndFilter::get_filter_val(f, c.noise, c.in[i]), c.out[i], kTol)
                << c.name << " #" << i;
        }
        // The filter pointer stays null only when the noise is negative.
        EXPECT_EQ(f == nullptr, c.noise < 0) << c.name;
    }
}

// The point filter moves both axes together, with the same step size for x and for the mirrored
// −x.
TEST(PointFilter, BothAxesFollowTheMeasurements) {
    std::shared_ptr<KLFPoint> f;
    // With noise 1 the point filter moves much closer to the measurement (0.99) than the scalar
    // filter does (0.5).
    const float want[] = {0, 0.990196f, 0.996721f};
    const float in[] = {0, 1, 1};
    for (int i = 0; i < 3; ++i) {
        const auto p = ControllerGainAndFilter::get_filter_val_of_point(f, 1.0f, in[i], -in[i]);
        EXPECT_NEAR(p.first, want[i], kTol) << i;
        EXPECT_NEAR(p.second, -want[i], kTol) << i;
    }
    std::shared_ptr<KLFPoint> off;
    // Negative noise passes the pair through and leaves the pointer null.
    EXPECT_EQ(ControllerGainAndFilter::get_filter_val_of_point(off, -1.0f, 0.4f, 0.6f),
              std::make_pair(0.4f, 0.6f));
    EXPECT_EQ(off, nullptr);
}

// Outside the band the output is the error less the lower gap of 0.05, with its sign: 0.2 gives
// 0.15 and 0.07 gives 0.02. Once the error falls to 0.01 the flag turns on and the band widens to
// the upper gap of 0.1. Then 0.07 gives 0, and −0.2 leaves the band at −0.15.
TEST(DeadBand, WidensToTheUpperGapOnceTheErrorFellBelowTheLower) {
    // The hysteresis state, passed by reference and updated on each call.
    bool inside = false;
    const float in[] = {0.2f, 0.07f, 0.01f, 0.07f, -0.2f};
    const float want[] = {0.15f, 0.02f, 0, 0, -0.15f};
    for (int i = 0; i < 5; ++i) {
        EXPECT_NEAR(ControllerGainAndFilter::th_controller(inside, 0.05f, 0.1f, in[i]).first, want[i], kTol)
            << i;
    }
}

// The gain stays 1 until the window holds `samples` values, then follows the peak absolute value.
// The expectations fit peak·0.5 below 0.2 and peak·(0.5 + 2·(peak − 0.2)) above it, so 0.1 gives
// 0.05, 0.25 gives 0.15 and 0.3 gives 0.21, capped at 1.
TEST(GainAdapterUnit, ReportsOneUntilTheWindowIsFullThenTheScaledPeak) {
    struct Case {
        const char* name;
        int samples;
        float noise;
        std::vector<float> in;
        std::vector<float> gains;
    };
    // Negative noise leaves the values unfiltered; noise 0 with one sample passes 0.3 and gives
    // 0.21.
    const Case kCases[] = {
        {"peak with offset gain", 3, -1, {0.1f, -0.3f, 0.25f}, {1.0f, 1.0f, 0.21f}},
        // Only the last three values count: the peak 0.3 has left the window.
        {"window slides", 3, -1, {0.1f, -0.3f, 0.25f, 0.1f, 0.1f, 0.1f}, {1, 1, 0.21f, 0.21f, 0.15f, 0.05f}},
        {"five samples", 5, -1, {0.1f, 0.1f, 0.1f, 0.1f, 0.1f}, {1, 1, 1, 1, 0.05f}},
        {"filtered with noise 0 takes the value", 1, 0, {0.3f}, {0.21f}},
        {"no window length works as one", 0, -1, {0.3f, 0.1f}, {0.21f, 0.05f}},
        {"capped at 1", 1, -1, {0.9f}, {1.0f}},
    };
    for (const Case& c : kCases) {
        // Arguments after samples and noise are 0.5, 0.2 and 2.0, the constants in the gains
        // above.
        GainAdapterUnit unit(c.samples, c.noise, 0.5f, 0.2f, 2.0f);
        for (size_t i = 0; i < c.in.size(); ++i) {
            unit.update(c.in[i]);
            EXPECT_NEAR(unit.gain.load(), c.gains[i], kTol) << c.name << " #" << i;
        }
    }
}

// One sample with noise 1 brings the gain below 1 by the second update.
TEST(GainAdapterUnit, ResetStartsAfresh) {
    GainAdapterUnit unit(1, 1.0f, 0.5f, 0.2f, 2.0f);
    unit.update(0.3f);
    unit.update(0.3f);
    ASSERT_LT(unit.gain.load(), 1.0f);
    // Reset empties the window, sets the gain back to 1 and restarts the filter at x 1 with P
    // 0.01.
    unit.reset();
    EXPECT_EQ(unit.gain.load(), 1.0f);
    EXPECT_TRUE(unit.window.empty());
    EXPECT_FLOAT_EQ(unit.filter->x, 1.0f);
    EXPECT_FLOAT_EQ(unit.filter->P, 0.01f);
}

// Profile 0 reads the GainAdapter_ keys, and profile 1 reads the GainAdapter_HT_ keys.
TEST(GainAdapter, ReadsTheColumnsOfItsProfile) {
    const ParamStore store = storeOf(R"({
        "GainAdapter_Trace_Samples_X": 3.9, "GainAdapter_Trace_Noise_Y": 0.5, "GainAdapter_Gain_X": 2,
        "GainAdapter_Offset_ThY": 0.1, "GainAdapter_Offset_Gain_CoeffX": 4,
        "GainAdapter_HT_Trace_Samples_Y": 7, "GainAdapter_HT_Gain_X": 2.5, "GainAdapter_HT_Offset_Gain_CoeffY": 6})");
    // Trace samples 3.9 truncate to 3.
    const GainAdapter tracking(store, 0);
    EXPECT_EQ(tracking.x->samples, 3);
    EXPECT_FLOAT_EQ(tracking.y->trace_noise, 0.5f);
    EXPECT_FLOAT_EQ(tracking.x->base_gain, 2.0f);
    EXPECT_FLOAT_EQ(tracking.y->offset_th, 0.1f);
    EXPECT_FLOAT_EQ(tracking.x->offset_gain_coeff, 4.0f);
    const GainAdapter hand(store, 1);
    EXPECT_EQ(hand.y->samples, 7);
    EXPECT_FLOAT_EQ(hand.x->base_gain, 2.5f);
    EXPECT_FLOAT_EQ(hand.y->offset_gain_coeff, 6.0f);
    // A key missing from the store reads as 0.
    EXPECT_EQ(hand.x->samples, 0);
}

TEST(GainAdapterDeathTest, AnUnknownProfileIsFatal) {
    // The threadsafe style re-runs the test binary for the death check, which is safer when other
    // threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const ParamStore store;
    // Only profiles 0 and 1 exist.
    EXPECT_DEATH(GainAdapter(store, 2), "invalid type for gain adapter: 2");
}

TEST(GimbalControllerGainArgsDeathTest, TooFewSpeedGainsAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const ParamStore store = storeOf(R"({"General_Tsm_Gain": [1, 2, 3, 4]})");
    // Four speed gains are too few; six are accepted below.
    EXPECT_DEATH(GimbalControllerGainArgs(store, 4.0f), "General_Tsm_Gain holds 4 entries");
}

TEST(GimbalControllerGainArgs, ReadsTheScaleGainsAndTheTeleZoomSlope) {
    const GimbalControllerGainArgs g(
        storeOf(
            R"({"General_Tsm_Gain": [1, 2, 3, 4, 5, 6], "TeleZoom_Gain_Decay": 0.4, "Scale_Gain_Factor": 2,
                    "Scale_Gain_Min": 0.5, "Scale_Gain_Max": 1.5})"),
        4.0f);
    EXPECT_EQ(g.General_Tsm_Gain, (std::vector<double>{1, 2, 3, 4, 5, 6}));
    EXPECT_FLOAT_EQ(g.tele_zoom_slope, -0.2f);
    EXPECT_FLOAT_EQ(g.Scale_Gain_Factor, 2.0f);
    EXPECT_FLOAT_EQ(g.Scale_Gain_Min, 0.5f);
    EXPECT_FLOAT_EQ(g.Scale_Gain_Max, 1.5f);
}

// Filters off, so that the step shows the dead band, the gains and the sign
// of the vertical error.
std::shared_ptr<ControllerArgs> passThroughArgs() {
    // The scale filter has noise 1, so it exists after a step; the x, y, point filters are off.
    return std::make_shared<ControllerArgs>(storeOf(R"({
        "Com_Dx_KLF_Noise": -1, "Com_Dy_KLF_Noise": -1, "Com_Scale_KLF_Noise": 1, "Com_DxDy_KLF_Noise": -1,
        "Com_DxThyGap_Min": 0.05, "Com_DxThyGap_Max": 0.1, "Com_DyThyGap_Min": 0.05, "Com_DyThyGap_Max": 0.1,
        "Com_Gain_Dx": 2, "Com_Gain_Dy": 4})"));
}

TEST(ControllerGainAndFilter, AppliesDeadBandAndGainsAndTurnsTheVerticalErrorRound) {
    ControllerGainAndFilter stage(true, passThroughArgs());
    CtrlOutput o;
    o.gain_profile = 2;  // no adaptive gain
    o.ex = 0.2f;
    o.ey = 0.3f;
    o.scale = 0.4f;
    o.distance = 3.0f;
    o.motion_source = 4;
    stage.run(o);
    EXPECT_NEAR(o.ex, (0.2f - 0.05f) * 2, kTol);
    EXPECT_NEAR(o.ey, -(0.3f - 0.05f) * 4, kTol);
    // The first scale value starts its filter and comes through unchanged; the distance and motion
    // source pass through as well.
    EXPECT_FLOAT_EQ(o.scale, 0.4f);
    EXPECT_FLOAT_EQ(o.distance, 3.0f);
    EXPECT_EQ(o.motion_source, 4);
}

// Reset drops the scale and point filters and the dead-band flags but keeps the distance filter
// object.
TEST(ControllerGainAndFilter, ResetRestartsEveryFilterButTheDistance) {
    ControllerGainAndFilter stage(true, passThroughArgs());
    CtrlOutput o;
    o.gain_profile = 2;
    o.scale = 0.4f;
    o.distance = 3.0f;
    // The x error is below the lower gap, so the x dead band widens.
    o.ex = 0.01f;  // below the lower gap: the band widens
    stage.run(o);
    ASSERT_TRUE(stage.inside_x);
    ASSERT_NE(stage.klf_scale, nullptr);
    const auto distance = stage.klf_distance;
    ASSERT_NE(distance, nullptr);
    stage.reset();
    EXPECT_EQ(stage.klf_scale, nullptr);
    EXPECT_EQ(stage.klf_point, nullptr);
    EXPECT_FALSE(stage.inside_x);
    EXPECT_FALSE(stage.inside_y);
    // Same pointer: the distance filter survived the reset.
    EXPECT_EQ(stage.klf_distance, distance);
    // The scale restarts at its next value, the distance goes on filtering.
    o.scale = 0.8f;
    o.distance = 5.0f;
    stage.run(o);
    EXPECT_FLOAT_EQ(o.scale, 0.8f);
    EXPECT_GT(o.distance, 3.0f);
    EXPECT_LT(o.distance, 5.0f);
}

// Gain profile 1 feeds the hand-tracker adapter's x unit and leaves the tracking adapter's
// untouched.
TEST(ControllerGainAndFilter, FeedsTheAdaptiveGainsOfTheStepsProfile) {
    ControllerGainAndFilter stage(true, passThroughArgs());
    const auto tracking = singleton_GainAdapter(true);
    const auto hand = singleton_HandTracker_GainAdapter(true);
    // The adapters are process-wide singletons, so their windows are emptied before the step is
    // checked.
    tracking->x->reset();
    hand->x->reset();
    CtrlOutput o;
    o.gain_profile = 1;
    o.ex = 0.25f;
    stage.run(o);
    EXPECT_TRUE(tracking->x->window.empty());
    // The unit's window holds the raw 0.25 error.
    EXPECT_EQ(hand->x->window, std::vector<float>{0.25f});
}

}  // namespace
