#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ControlFixture.h"
#include "Device/CameraUtil.h"
#include "TaskFunc/AutoFraming.h"
#include "TaskFunc/TargetTraceManager.h"

namespace {

std::string hex(const std::string& bytes) {
    std::string out;
    char b[3];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

// A trace of one box; MinFrames 0 and the motion bands at 0 make a trace
// whose box has moved report moving after one append.
std::shared_ptr<TargetTrace> trace_of(const BoundBox<float>& box, bool moving) {
    auto a = std::make_shared<TargetTraceArgs>();
    a->Target_TraceCapacity = 10;
    a->Scale_Stat_Frames = 2;
    a->Motion_Check_Frames = 2;
    a->Target_Motion_Factor_Min = 0.01f;
    a->Target_Stable_Factor_Max = 0.001f;
    a->Target_ScaleMotion_Var_Min = 10.0f;
    a->Target_ScaleStable_Var_Max = 1.0f;
    auto t = std::make_shared<TargetTrace>(2048, 1, 1, std::weak_ptr<ImageBase>(), box, a);
    if (moving) {
        BoundBox<float> before = box;
        before.reset(box.x0 - 0.1f, box.y0, box.x1 - 0.1f, box.y1);
        t = std::make_shared<TargetTrace>(2048, 1, 1, std::weak_ptr<ImageBase>(), before, a);
        t->append(2, std::weak_ptr<ImageBase>(), box);
    }
    EXPECT_EQ(t->is_moving(), moving);
    return t;
}

class AutoFramingCameraTest : public ControlFixture {};

// The group step sends the reference window and the moving flag; its own
// window stays as it was.
TEST_F(AutoFramingCameraTest, GroupViewSendsItsReferenceToTheCamera) {
    AutoFramingCtrlParam wide{0.25f, 1.51f, 1.0f, true, false, 0.35f, 0.5f, true, false};
    // Padding 0 and the composition point at the centre: the window is the
    // subjects' spread (0.5) around their centre.
    AutoFramingCtrlParam exact{0.25f, 0.0f, 0.0f, true, true, 0.5f, 0.5f, true, false};
    struct Case {
        const char* name;
        std::vector<std::shared_ptr<TargetTrace>> traces;
        AutoFramingCtrlParam param;
        std::string payload;
    };
    const std::vector<Case> cases = {
        {"no traces: the whole frame, not moving", {}, wide, "00000000000000000000803f0000803f00"},
        {"a moving pair",
         {trace_of({0.25f, 0.25f, 0.25f, 0.25f}, true), trace_of({0.75f, 0.75f, 0.75f, 0.75f}, false)},
         exact,
         "0000803e0000803e0000403f0000403f01"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        AutoFramingController c;
        AutoFramingControlArgs args;  // the filter does not run
        BoundBox<float> window;
        auto sent = cameraCommandsOf([&] { window = c.tracking(k.traces, k.param, args); });
        sent.erase(std::remove_if(sent.begin(), sent.end(),
                                  [](const auto& s) { return s.cmdid != CameraCmd::GV_ROI_REF; }),
                   sent.end());
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].cmdid, CameraCmd::GV_ROI_REF);
        EXPECT_EQ(hex(sent[0].payload), k.payload);
        EXPECT_EQ(window, BoundBox<float>(0, 0, 1, 1));
    }
}

TEST_F(AutoFramingCameraTest, OneHeadFramedWithTheTaskParameters) {
    AutoFramingController c;
    const AutoFramingCtrlParam p{0.25f, 1.51f, 1.0f, true, false, 0.35f, 0.5f, true, false};
    const auto t = trace_of({0.4f, 0.4f, 0.5f, 0.6f}, false);
    // The camera's other traffic (its status notices at start-up) may fall
    // in the same window: only the group-view windows count.
    auto sent = cameraCommandsOf([&] { c.tracking({t}, p, AutoFramingControlArgs{}); });
    sent.erase(std::remove_if(sent.begin(), sent.end(), [](const auto& s) { return s.cmdid != 478; }),
               sent.end());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].cmdid, 478);
    ASSERT_EQ(sent[0].payload.size(), 17u);
    float v[4];
    std::memcpy(v, sent[0].payload.data(), sizeof v);
    const float want[4] = {0.148f, 0.2886f, 0.752f, 0.8926f};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(v[i], want[i], 1e-4f) << i;
    EXPECT_EQ(sent[0].payload[16], 0);
}

}  // namespace
