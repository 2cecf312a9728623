#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "CameraHarness.h"
#include "Device/Camera.h"
#include "kelo_core/Clock.h"
#include "support/LogCapture.h"

namespace {

constexpr int kSetZoomRatio = 460;
constexpr int kStopZoom = 461;

class CameraZoomTest : public ::testing::Test {
protected:
    // Ends a sequence with a forced stop and waits for it, so that every
    // command sent before it has arrived (one socket, sent in order).
    std::vector<devsim::CameraModule::Command> zoomCommandsAfterMarker(size_t stopsBefore) {
        cam->stopZoom(true);
        EXPECT_TRUE(h.waitCommands(kStopZoom, stopsBefore + 1));
        std::vector<devsim::CameraModule::Command> out;
        for (const auto& c : h.sim().commands()) {
            if (c.cmdid == kSetZoomRatio || c.cmdid == kStopZoom) out.push_back(c);
        }
        out.pop_back();  // the marker
        return out;
    }

    CameraHarness& h = CameraHarness::get();
    Camera* cam = h.camera();
};

std::string zoomPayload(int speed, int code) {
    std::string p;
    p.push_back(static_cast<char>(speed & 0xff));
    p.push_back(static_cast<char>((speed >> 8) & 0xff));
    for (int shift = 0; shift < 32; shift += 8) p.push_back(static_cast<char>((code >> shift) & 0xff));
    return p;
}

// Identical zoom commands within 100 ms, and repeated stops, are dropped
// unless forced; a stop in between lets the next ratio through.
TEST_F(CameraZoomTest, RepeatSuppressionAndForcing) {
    timesource::ManualTime time;
    cam->stopZoom(true);  // a known start: stopped, stop clock reset
    h.drainAndClear();

    struct Step {
        const char* what;
        double advanceMs;
        bool stop;
        int speed;
        float ratio;
        bool force;
        bool sent;
    };
    const std::vector<Step> steps = {
        {"repeated stop within 100 ms", 10, true, 0, 0, false, false},
        {"repeated stop after exactly 100 ms", 90, true, 0, 0, false, false},
        {"repeated stop after 101 ms", 101, true, 0, 0, false, true},
        {"first ratio while stopped", 0, false, 0, 1.0f, false, true},
        {"same ratio again", 10, false, 0, 1.0f, false, false},
        {"same ratio at exactly 100 ms", 90, false, 0, 1.0f, false, false},
        {"same ratio after 101 ms", 1, false, 0, 1.0f, false, true},
        {"same ratio forced", 0, false, 0, 1.0f, true, true},
        {"other speed", 0, false, 5, 1.0f, false, true},
        {"other ratio", 0, false, 5, 1.5f, false, true},
        {"stop after a ratio", 0, true, 0, 0, false, true},
        {"same ratio after the stop", 0, false, 5, 1.5f, false, true},
        {"same ratio without a stop", 0, false, 5, 1.5f, false, false},
    };
    std::vector<std::string> expected;
    for (const Step& s : steps) {
        time.advance_ms(s.advanceMs);
        if (s.stop) {
            cam->stopZoom(s.force);
        } else {
            cam->setZoomRatio(s.speed, s.ratio, s.force);
        }
        if (s.sent) {
            expected.push_back(s.stop ? "stop"
                                      : hexOf(zoomPayload(s.speed, static_cast<int>(s.ratio * 1000.0f))));
        }
    }
    const auto stops = static_cast<size_t>(std::count(expected.begin(), expected.end(), "stop"));
    std::vector<std::string> got;
    for (const auto& c : zoomCommandsAfterMarker(stops)) {
        got.push_back(c.cmdid == kStopZoom ? "stop" : hexOf(c.payload));
    }
    EXPECT_EQ(got, expected);
    cam->setZoomRatio(30, 1.0f, true);
}

TEST_F(CameraZoomTest, RatioClampedToOneAndRange) {
    ASSERT_TRUE(eventually([&] { return cam->get_zoomStatus().range == 4.0f; }));
    LogCapture log;
    struct Case {
        float ratio;
        int code;
        std::string logLine;
    };
    const std::vector<Case> cases = {
        {0.5f, 1000, "Set Camera Ratio: 0.5 x."},
        {5.0f, 4000, "Set Camera Ratio: 5 x."},
        {2.3f, 2300, "Set Camera Ratio: 2.3 x."},
        {1.0f, 1000, "Set Camera Ratio: 1 x."},
    };
    int speed = 40;  // one speed per case tells its command from any earlier one
    for (const Case& c : cases) {
        ++speed;
        cam->setZoomRatio(speed, c.ratio, true);
        std::string payload;
        ASSERT_TRUE(eventually([&] {
            for (const auto& got : h.sim().commands(kSetZoomRatio)) {
                if (got.payload.size() == 6 && got.payload[0] == speed) payload = got.payload;
            }
            return !payload.empty();
        })) << c.ratio;
        EXPECT_EQ(hexOf(payload), hexOf(zoomPayload(speed, c.code))) << c.ratio;
        EXPECT_TRUE(log.contains(c.logLine, google::GLOG_WARNING)) << c.logLine;
    }
}

// A ratio that is not a number, or a range still below 1, sends nothing.
TEST_F(CameraZoomTest, RefusesNonFiniteRatioAndRangeBelowOne) {
    LogCapture log;
    h.drainAndClear();
    for (float bad :
         {std::nanf(""), std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}) {
        cam->setZoomRatio(30, bad, true);
    }
    EXPECT_EQ(log.find("is not a finite number", google::GLOG_ERROR).size(), 3u);

    h.sim().overrideZoomRecord(std::array<float, 6>{1.0f, 1.0f, 1.0f, 4.0f, 1.0f, 0.5f});
    ASSERT_TRUE(eventually([&] { return cam->get_zoomStatus().range == 0.5f; }));
    cam->setZoomRatio(30, 2.0f, true);
    EXPECT_TRUE(log.contains("the zoom range 0.5 is below 1.", google::GLOG_ERROR));
    h.sim().overrideZoomRecord(std::nullopt);
    ASSERT_TRUE(eventually([&] { return cam->get_zoomStatus().range == 4.0f; }));

    EXPECT_TRUE(zoomCommandsAfterMarker(0).empty());
    EXPECT_FALSE(log.contains("Set Camera Ratio: ", google::GLOG_WARNING));
}

// The simulated zoom moves to the commanded ratio at the commanded speed and
// the polled zoom status follows it.
TEST_F(CameraZoomTest, PolledZoomFollowsSimulatedCamera) {
    cam->setZoomRatio(120, 1.0f, true);
    ASSERT_TRUE(
        eventually([&] { return h.sim().zoomRatio() == 1.0f && cam->get_zoomStatus().ratio == 1.0f; }));

    // A third of a step per second: slow enough that a loaded machine still
    // sees the zoom on its way.
    cam->setZoomRatio(10, 2.0f, true);
    ASSERT_TRUE(eventually([&] { return h.sim().zoomTarget() == 2.0f; }));
    EXPECT_LT(h.sim().zoomRatio(), 2.0f);  // still on its way

    bool sawBetween = false;
    ASSERT_TRUE(eventually(
        [&] {
            const float r = cam->get_zoomStatus().ratio;
            sawBetween = sawBetween || (r > 1.0f && r < 2.0f);
            return r == 2.0f;
        },
        20000));
    EXPECT_TRUE(sawBetween);
    EXPECT_EQ(cam->get_zoomStatus().dratio, 2.0f);

    cam->setZoomRatio(120, 1.0f, true);
    EXPECT_TRUE(eventually([&] { return cam->get_zoomStatus().ratio == 1.0f; }));
}

}  // namespace
