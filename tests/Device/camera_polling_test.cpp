#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <thread>
#include <vector>

#include "CameraHarness.h"
#include "Device/Camera.h"
#include "support/LogCapture.h"

namespace {

constexpr int kGetStatus = 449;
constexpr int kGetZoom = 462;
constexpr int kGetView = 464;

class CameraPollingTest : public ::testing::Test {
protected:
    // Mean gap between consecutive queries of `cmdid`, in ms (0 with fewer than two).
    double meanGapMs(int cmdid) const {
        const auto cmds = h.sim().commands(cmdid);
        if (cmds.size() < 2) return 0;
        return std::chrono::duration<double, std::milli>(cmds.back().at - cmds.front().at).count() /
               static_cast<double>(cmds.size() - 1);
    }

    bool statusKnown() const { return cam->get_status().streamStatus != CameraStatus::kNoStatus; }

    CameraHarness& h = CameraHarness::get();
    Camera* cam = h.camera();
};

TEST_F(CameraPollingTest, ZoomEvery100msStatusAndViewEverySecond) {
    ASSERT_TRUE(eventually([&] { return statusKnown(); }));
    h.sim().clearCommands();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const size_t zooms = h.sim().commands(kGetZoom).size();
    const size_t statuses = h.sim().commands(kGetStatus).size();
    const size_t views = h.sim().commands(kGetView).size();
    std::cout << "polled over 3 s: " << zooms << " zoom (mean gap " << meanGapMs(kGetZoom) << " ms), "
              << statuses << " status (mean gap " << meanGapMs(kGetStatus) << " ms), " << views << " view\n";

    // Nominally 30, 3 and 3; a busy machine stretches the sleeps, never shortens them.
    EXPECT_GE(zooms, 15u);
    EXPECT_LE(zooms, 31u);
    EXPECT_GE(meanGapMs(kGetZoom), 95.0);
    EXPECT_LE(meanGapMs(kGetZoom), 200.0);
    EXPECT_GE(statuses, 1u);
    EXPECT_LE(statuses, 4u);
    EXPECT_LE(views, 4u);
    EXPECT_LE(statuses > views ? statuses - views : views - statuses, 1u);
    if (statuses >= 2) {
        EXPECT_GE(meanGapMs(kGetStatus), 950.0);
        EXPECT_LE(meanGapMs(kGetStatus), 2000.0);
    }
}

// While the camera reports no status (0xAA), only the status is asked for,
// every 100 ms, each time with an ERROR line.
TEST_F(CameraPollingTest, StatusOnlyUntilCameraReportsStatus) {
    ASSERT_TRUE(eventually([&] { return statusKnown(); }));
    h.sim().setStreamStatus(CameraStatus::kNoStatus);
    ASSERT_TRUE(eventually([&] { return !statusKnown(); }));

    LogCapture log;
    h.sim().clearCommands();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const size_t statuses = h.sim().commands(kGetStatus).size();
    EXPECT_GE(statuses, 5u);
    EXPECT_LE(statuses, 11u);
    EXPECT_TRUE(h.sim().commands(kGetZoom).empty());
    EXPECT_TRUE(h.sim().commands(kGetView).empty());
    const size_t waits = log.find("Obtain Camera Status, wait ...", google::GLOG_ERROR).size();
    EXPECT_GE(waits + 1, statuses);
    EXPECT_LE(waits, statuses + 1);

    h.sim().setStreamStatus(1);
    ASSERT_TRUE(eventually([&] { return statusKnown(); }));
    EXPECT_TRUE(h.waitCommands(kGetZoom));
    EXPECT_TRUE(log.contains("Camera status obtained. Camera Status:", google::GLOG_WARNING));
}

}  // namespace
