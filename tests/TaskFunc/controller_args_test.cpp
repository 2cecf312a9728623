/*
 * Checks how ControllerArgs are read from a parameter store: how each orientation's instance is
 * cached, how stored numbers turn into integer and bool fields, and the text print gives. The
 * cached instances come from the two process stores loaded here; the other tests build args
 * straight from a private store parsed from JSON text.
 */
#include <gtest/gtest.h>

#include <string>

#include "TaskFunc/ControllerFunc.h"
#include "kelo_util/ParamStore.h"
#include "support/TempDir.h"

namespace {

// Parses JSON into a private store, reporting the parse error when loading fails, so that args can
// be built without the process stores.
ParamStore storeOf(const std::string& json) {
    ParamStore store;
    std::string error;
    // The failure adds a test failure but still returns the partly loaded store.
    EXPECT_TRUE(store.load_text(json, error)) << error;
    return store;
}

// The process's two stores, loaded before anything reads them.
void loadProcessStores() {
    // Static, so the files stay on disk for as long as the stores may read them.
    static TempDir dir;
    // The static lambda loads the landscape store (last argument true) and the portrait store once
    // per process.
    static const bool loaded = [] {
        singleton_ParamStore(dir.write("land.json", R"({"Com_Scale_Order": 3, "Gimbal_min_speed": 0.75})"),
                             false, 0, true);
        singleton_ParamStore(dir.write("port.json", R"({"Com_Scale_Order": 5, "Gimbal_min_speed": 0.25})"),
                             false, 0, false);
        return true;
    }();
    (void)loaded;
}

// One portrait call creates both instances; each later call returns the same pointer for its
// orientation.
TEST(ControllerArgs, FirstPortraitCallBuildsBothAndKeepsThem) {
    loadProcessStores();
    const auto portrait = get_ControllerArgs(false);
    const auto landscape = get_ControllerArgs(true);
    EXPECT_EQ(portrait->scaleOrder, 5);
    EXPECT_FLOAT_EQ(portrait->gimbal_min_speed, 0.25f);
    EXPECT_EQ(landscape->scaleOrder, 3);
    EXPECT_FLOAT_EQ(landscape->gimbal_min_speed, 0.75f);
    // Pointer equality, not value equality: the args are built once and shared.
    EXPECT_EQ(get_ControllerArgs(false), portrait);
    EXPECT_EQ(get_ControllerArgs(true), landscape);
}

// Integer fields truncate toward zero and clamp to the int32 range, so 1e12 gives INT32_MAX; the
// bool is true only where that integer is at least 1.
TEST(ControllerArgs, IntFieldsTruncateTowardZeroAndTheBoolNeedsAPositiveInteger) {
    struct Case {
        double stored;
        int32_t scaleOrder;
        bool sendWhenStable;
    };
    // 0.9 truncates to 0 and reads false, even though it is positive.
    const Case kCases[] = {
        {2.7, 2, true}, {-0.5, 0, false},  {0.9, 0, false},
        {1.0, 1, true}, {-1.5, -1, false}, {1e12, INT32_MAX, true},
    };
    for (const Case& c : kCases) {
        // to_string writes six decimals, which the store parses back as the same number.
        const std::string v = std::to_string(c.stored);
        const ControllerArgs args(
            storeOf("{\"Com_Scale_Order\": " + v + ", \"Send_GimbalPacket_When_Stable\": " + v + "}"));
        EXPECT_EQ(args.scaleOrder, c.scaleOrder) << c.stored;
        EXPECT_EQ(args.send_gimbal_packet_when_stable, c.sendWhenStable) << c.stored;
    }
}

TEST(ControllerArgs, PrintsOneLabelledLinePerFieldInOrder) {
    // Every key gets a distinct value so that a wrong field or a wrong order shows up in the text.
    const ControllerArgs args(storeOf(R"({
        "Com_ScoreMap_Scale_Threshold": 0.5, "Com_Scale_Order": 2.7, "Com_Occlusion_Weight": 0.25,
        "Com_VPoints_Min": 4, "Com_SmallBoxNeglect": 0.125, "Com_Area_Skew": 100, "Com_Scale_Cal_Mode": 1,
        "Com_Scale_Statistics_Range": 3, "Com_Dx_KLF_Noise": 2, "Com_Dy_KLF_Noise": 2.5, "Com_Scale_KLF_Noise": -1,
        "Com_DxThyGap_Min": 0.05, "Com_DxThyGap_Max": 0.1, "Com_DyThyGap_Min": 0.06, "Com_DyThyGap_Max": 0.12,
        "Com_Gain_Dx": 1.5, "Com_Gain_Dy": 0.75, "Com_DxDy_KLF_Noise": 1, "YTrim_scale_th": 0.3,
        "YTrim_bias_scale_skew": 0.2, "YTrim_bias_far": 0.05, "YTrim_bias_near": 0.15, "Motion_speed_level": 3,
        "Gimbal_min_speed": 0.5, "Send_GimbalPacket_When_Stable": 1})"));
    // Each field prints as "label: value" on its own line, in a fixed order; scaleOrder shows 2,
    // the truncated 2.7.
    EXPECT_EQ(
        args.print(),
        "scaleThreshold: 0.5\nscaleOrder: 2\noccuWeight: 0.25\nminActivePoints: 4\nneglect4SmallBox: 0.125\n"
        "area2PointsSkew: 100\nscaleComputeMode: 1\nscaleComputeRange: 3\nKLF_Noise_X: 2\nKLF_Noise_Y: 2.5\n"
        "KLF_Noise_S: -1\nTHY_GAP_X_Lower: 0.05\nTHY_GAP_X_Upper: 0.1\nTHY_GAP_Y_Lower: 0.06\n"
        "THY_GAP_Y_Upper: 0.12\nGain_X: 1.5\nGain_Y: 0.75\nKLF_FINAL_Noise_XY: 1\ny_trim_bias_scale_th: 0.3\n"
        "y_trim_bias_scale_skew: 0.2\ny_trim_bias_far: 0.05\ny_trim_bias_near: 0.15\nmotion_speed_level: 3\n"
        "gimbal_min_speed: 0.5\nsend_gimbal_packet_when_stable: 1\n");
}

}  // namespace
