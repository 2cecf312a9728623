/*
 * Drives a human ZoomController frame by frame against the simulated camera and checks the
 * commands it sends, whether it keeps running and what it logs. The frame helper captures the
 * camera commands of one run call and reduces each to its id and decoded ratio. Tests that change
 * the reported ratio set it back to 1 at their end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ControlFixture.h"
#include "Device/Camera.h"
#include "Device/CameraUtil.h"
#include "Settings/AiOptions.h"
#include "TaskFunc/ZoomController.h"
#include "kelo_core/Clock.h"
#include "support/LogCapture.h"

namespace {

// Put into the option in SetUp and passed to set_scale_ref; the first test shows it gives a
// reference of 0.4, a band of 0.34 to 0.46 and a tolerance of 0.02.
constexpr int kShotSizeMS = 2;

// The camera commands of one frame, as (command id, ratio in thousandths or -1).
struct Sent {
    int cmdid;
    int ratio;
    bool operator==(const Sent& o) const { return cmdid == o.cmdid && ratio == o.ratio; }
};

// Lets gtest print Sent values when a vector comparison fails.
std::ostream& operator<<(std::ostream& os, const Sent& s) {
    return os << "{" << s.cmdid << ", " << s.ratio << "}";
}

class ZoomControllerTest : public ControlFixture {
protected:
    void SetUp() override {
        ControlFixture::SetUp();
        auto option = AiOptions::Instance().controller_option->get();
        option.human_controller.auto_zoom_scale = kShotSizeMS;
        AiOptions::Instance().controller_option->set(option, false, false);
    }

    std::vector<Sent> frame(ZoomController& zoom, float scale) {
        std::vector<Sent> out;
        for (const auto& c : cameraCommandsOf([&] { zoom.run(scale); })) {
            // Stays -1 for every command except a six-byte SET_ZOOM_RATIO.
            int ratio = -1;
            // Speed (u16), then the ratio in thousandths (u32), little-endian.
            if (c.cmdid == CameraCmd::SET_ZOOM_RATIO && c.payload.size() == 6) {
                // The +2 skips the speed; for a ratio of 4.0 the next four bytes are A0 0F 00 00,
                // which give 0x0FA0 = 4000.
                const auto* b = reinterpret_cast<const uint8_t*>(c.payload.data()) + 2;
                ratio =
                    static_cast<int>(b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24));
            }
            out.push_back({c.cmdid, ratio});
        }
        return out;
    }
};

TEST_F(ZoomControllerTest, ShotSizeTwoSetsTheBandAndTolerance) {
    ZoomController zoom(ZoomController::HUMAN);
    zoom.set_scale_ref(kShotSizeMS);
    EXPECT_FLOAT_EQ(zoom.ref.load(), 0.4f);
    EXPECT_FLOAT_EQ(zoom.lo.load(), 0.34f);
    EXPECT_FLOAT_EQ(zoom.hi.load(), 0.46f);
    EXPECT_FLOAT_EQ(zoom.th.load(), 0.02f);
}

TEST_F(ZoomControllerTest, AZoomStartsOutsideTheBandAndEndsWithinTheTolerance) {
    reportZoomRatio(1.0f);
    // The camera drops a repeated zoom command within 100 ms: hold the time.
    timesource::ManualTime time;
    h.settle();
    ZoomController zoom(ZoomController::HUMAN);
    const Sent zoomIn{CameraCmd::SET_ZOOM_RATIO, 4000};
    const Sent stop{CameraCmd::STOP_ZOOM, -1};
    struct Frame {
        float scale;
        std::vector<Sent> sent;
        bool running;
    };
    // 0.33 is below the low edge 0.34, so the zoom heads for ratio 4000; 0.37 is still outside the
    // tolerance and keeps running without a new command; 0.39 is 0.01 from 0.4, inside 0.02, so it
    // stops.
    const Frame kFrames[] = {
        {0.35f, {}, false},       // within the band: nothing starts
        {0.33f, {zoomIn}, true},  // too small: towards the upper ratio
        {0.37f, {}, true},        // a repeat within 100 ms is not sent again
        {0.39f, {stop}, false},   // within 0.02 of the reference
    };
    for (const Frame& f : kFrames) {
        SCOPED_TRACE(f.scale);
        LogCapture log;
        EXPECT_EQ(frame(zoom, f.scale), f.sent);
        EXPECT_EQ(zoom.running.load(), f.running);
        // The stop warning is expected on every frame where the zoom is not running, the first
        // included, and the ratio warning on every frame that sends or keeps a zoom.
        EXPECT_EQ(log.contains("Auto Zoom Stopped.", google::GLOG_WARNING), !f.running);
        EXPECT_EQ(log.contains("AutoZoom: ratio=1, scale=", google::GLOG_WARNING),
                  f.sent.size() > 0 || f.running);
    }
}

TEST_F(ZoomControllerTest, AZoomAtItsLimitStopsAtOnce) {
    struct Case {
        float ratio;
        float scale;
    };
    // 3.99 with a small subject would zoom in at the upper limit and 1.01 with a large one would
    // zoom out at the lower, so each case expects only a stop.
    const Case kCases[] = {{3.99f, 0.2f}, {1.01f, 0.6f}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.ratio);
        reportZoomRatio(c.ratio);
        ZoomController zoom(ZoomController::HUMAN);
        // A zoom command first, so that the stop is not taken for a repeat.
        h.camera()->setZoomRatio(1, 2.0f, true);
        EXPECT_EQ(frame(zoom, c.scale), (std::vector<Sent>{{CameraCmd::STOP_ZOOM, -1}}));
        EXPECT_FALSE(zoom.running.load());
    }
    reportZoomRatio(1.0f);
}

TEST_F(ZoomControllerTest, ATooLargeSubjectZoomsOutAndStopEndsIt) {
    reportZoomRatio(2.0f);
    ZoomController zoom(ZoomController::HUMAN);
    // 0.6 lies above the band's high edge 0.46, so the zoom heads for ratio 1.0, sent as 1000.
    EXPECT_EQ(frame(zoom, 0.6f), (std::vector<Sent>{{CameraCmd::SET_ZOOM_RATIO, 1000}}));
    ASSERT_TRUE(zoom.running.load());
    std::vector<Sent> sent;
    for (const auto& c : cameraCommandsOf([&] { zoom.stop(); })) sent.push_back({c.cmdid, -1});
    EXPECT_EQ(sent, (std::vector<Sent>{{CameraCmd::STOP_ZOOM, -1}}));
    EXPECT_FALSE(zoom.running.load());
    // Nothing to stop any more.
    EXPECT_TRUE(cameraCommandsOf([&] { zoom.stop(); }).empty());
    reportZoomRatio(1.0f);
}

}  // namespace
