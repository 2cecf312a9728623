// The simulated camera's zoom, stepped by hand: the same steps give the same
// positions, whatever the machine is doing.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "sim/CameraModule.h"
#include "sim/PacketLink.h"
#include "sim/SimPacket.h"

namespace devsim {
namespace {

// Command 460: speed u16, ratio x 1000 i32, little-endian; sent without
// asking for an answer, so the link is never used.
SimPacket setZoomRatio(uint16_t speed, int32_t ratioTimes1000) {
    SimPacket p;
    p.pktType = kNon;
    p.sender = kDevAi;
    p.receiver = kDevCamera;
    p.cmdset = 4;
    p.cmdid = 460;
    std::string payload;
    for (int i = 0; i < 2; ++i) payload += static_cast<char>((speed >> (8 * i)) & 0xFF);
    for (int i = 0; i < 4; ++i)
        payload += static_cast<char>((static_cast<uint32_t>(ratioTimes1000) >> (8 * i)) & 0xFF);
    p.payload = payload;
    return p;
}

TEST(CameraModule, ZoomMovesByTheStepsItIsGiven) {
    PacketLink unused;
    CameraModule camera;
    // Speed 30 moves one ratio per second; the target is clamped to the range.
    ASSERT_TRUE(camera.handle(setZoomRatio(30, 9000), unused));
    EXPECT_FLOAT_EQ(camera.zoomTarget(), CameraModule::kZoomRange);
    struct Step {
        double dt;
        float ratio;
    };
    const Step kSteps[] = {{0.0, 1.0f}, {0.25, 1.25f}, {0.5, 1.75f}, {1.0, 2.75f}, {10.0, 4.0f}, {1.0, 4.0f}};
    for (const Step& s : kSteps) {
        camera.tick(s.dt, unused);
        EXPECT_FLOAT_EQ(camera.zoomRatio(), s.ratio) << "after a step of " << s.dt << " s";
    }
    // Back down, four times as fast at speed 120, and stopping at the target.
    ASSERT_TRUE(camera.handle(setZoomRatio(120, 2000), unused));
    camera.tick(0.25, unused);
    EXPECT_FLOAT_EQ(camera.zoomRatio(), 3.0f);
    camera.tick(5.0, unused);
    EXPECT_FLOAT_EQ(camera.zoomRatio(), 2.0f);
}

}  // namespace
}  // namespace devsim
