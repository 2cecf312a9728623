#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <vector>

#include "CameraHarness.h"
#include "Device/Camera.h"
#include "kelo_core/Clock.h"
#include "support/LogCapture.h"

namespace {

constexpr int kGetStatus = 449;
constexpr int kGetZoom = 462;
constexpr int kGetView = 464;

class CameraPollingTest : public ::testing::Test {
protected:
    // The queries of `cmdid`, each once: a query whose answer comes late is
    // sent again with the same sequence number, and is still one poll.
    std::vector<devsim::CameraModule::Command> polls(int cmdid) const {
        std::vector<devsim::CameraModule::Command> out;
        std::set<uint16_t> seen;
        for (const auto& c : h.sim().commands(cmdid)) {
            if (seen.insert(c.seq).second) out.push_back(c);
        }
        return out;
    }

    // Waits until `count` distinct queries of `cmdid` have arrived.
    bool waitPolls(int cmdid, size_t count) const {
        return eventually([&] { return polls(cmdid).size() >= count; });
    }

    // Mean gap between consecutive polls of `cmdid`, in ms (0 with fewer than two).
    double meanGapMs(int cmdid) const {
        const auto cmds = polls(cmdid);
        if (cmds.size() < 2) return 0;
        return std::chrono::duration<double, std::milli>(cmds.back().at - cmds.front().at).count() /
               static_cast<double>(cmds.size() - 1);
    }

    // Waits until the poll thread sleeps towards its next poll. A poll that
    // came late on the real clock can otherwise land just after the test
    // cleared the record, and the rhythm starts again from that late poll,
    // a whole step after the test's first advance.
    bool waitParked() const {
        return eventually([&] { return cam->poll_parked(); });
    }

    // Waits until the poll thread sleeps on the manual clock and every query
    // it sent before has reached the simulator, then clears the record: a
    // poll due when the clock stopped is made before the thread sleeps again,
    // and on a busy machine its queries can still be on their way.
    void startCounting() const {
        ASSERT_TRUE(waitParked());
        h.drainAndClear();
    }

    bool statusKnown() const { return cam->get_status().streamStatus != CameraStatus::kNoStatus; }

    CameraHarness& h = CameraHarness::get();
    Camera* cam = h.camera();
};

TEST_F(CameraPollingTest, ZoomEvery100msStatusAndViewEverySecond) {
    ASSERT_TRUE(eventually([&] { return statusKnown(); }));
    timesource::ManualTime time;
    ASSERT_NO_FATAL_FAILURE(startCounting());
    // Three seconds in steps of one period, each step answered by one poll.
    for (size_t step = 1; step <= 30; ++step) {
        time.advance(std::chrono::milliseconds(100));
        ASSERT_TRUE(waitPolls(kGetZoom, step)) << "step " << step;
        ASSERT_TRUE(waitParked()) << "step " << step;
    }
    // The status and view queries follow the zoom query of the same poll.
    const size_t zooms = polls(kGetZoom).size();
    ASSERT_TRUE(waitPolls(kGetStatus, zooms / 10));
    const size_t statuses = polls(kGetStatus).size();
    ASSERT_TRUE(waitPolls(kGetView, statuses));
    const size_t views = polls(kGetView).size();
    EXPECT_EQ(zooms, 30u);
    EXPECT_EQ(statuses, 3u);
    EXPECT_EQ(views, statuses);
    EXPECT_NEAR(meanGapMs(kGetZoom), 100.0, 4.0);
}

// While the camera reports no status (0xAA), only the status is asked for,
// every 100 ms, each time with an ERROR line.
TEST_F(CameraPollingTest, StatusOnlyUntilCameraReportsStatus) {
    ASSERT_TRUE(eventually([&] { return statusKnown(); }));
    h.sim().setStreamStatus(CameraStatus::kNoStatus);
    ASSERT_TRUE(eventually([&] { return !statusKnown(); }));

    timesource::ManualTime time;
    // The poll whose status answer ended the status asked for the view right
    // after: that query too may still be on its way.
    ASSERT_NO_FATAL_FAILURE(startCounting());
    LogCapture log;
    for (size_t step = 1; step <= 10; ++step) {
        time.advance(std::chrono::milliseconds(100));
        ASSERT_TRUE(waitPolls(kGetStatus, step)) << "step " << step;
        ASSERT_TRUE(waitParked()) << "step " << step;
    }
    const size_t statuses = polls(kGetStatus).size();
    EXPECT_EQ(statuses, 10u);
    EXPECT_TRUE(h.sim().commands(kGetZoom).empty());
    EXPECT_TRUE(h.sim().commands(kGetView).empty());
    EXPECT_EQ(log.find("Obtain Camera Status, wait ...", google::GLOG_ERROR).size(), statuses);

    h.sim().setStreamStatus(1);
    time.advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(eventually([&] { return statusKnown(); }));
    time.advance(std::chrono::milliseconds(100));
    EXPECT_TRUE(h.waitCommands(kGetZoom));
    EXPECT_TRUE(log.contains("Camera status obtained. Camera Status:", google::GLOG_WARNING));
}

}  // namespace
