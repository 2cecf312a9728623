// The simulated camera's zoom, stepped by hand: the same steps give the same
// positions, whatever the machine is doing; and the view box it outputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "kelo_core/LittleEndian.h"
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

SimPacket cameraCommand(int cmdid, const std::vector<float>& floats, std::string tail) {
    SimPacket p = setZoomRatio(0, 0);
    p.cmdid = cmdid;
    p.payload.clear();
    for (float v : floats) le::appendF32(p.payload, v);
    p.payload += tail;
    return p;
}

std::string i32(int32_t v) {
    std::string out;
    le::append32(out, static_cast<uint32_t>(v));
    return out;
}

TEST(CameraModule, TheViewBoxFollowsTheLastZoomOrCropWindow) {
    const BoundBox<float> whole(0, 0, 1, 1), half(0.25f, 0.25f, 0.75f, 0.75f), window(0.1f, 0.2f, 0.5f, 0.6f);
    const float nan = std::nanf("");
    struct Case {
        const char* name;
        std::vector<SimPacket> commands;
        BoundBox<float> view;
    };
    const Case cases[] = {
        {"nothing yet", {}, whole},
        {"hand-pose zoom to 2", {cameraCommand(470, {2.0f}, i32(-1))}, half},
        {"hand-pose zoom stopped at once", {cameraCommand(470, {2.0f}, i32(0))}, whole},
        {"crop window", {cameraCommand(478, {0.1f, 0.2f, 0.5f, 0.6f}, std::string(1, '\1'))}, window},
        {"zoom after a window",
         {cameraCommand(478, {0.1f, 0.2f, 0.5f, 0.6f}, std::string(1, '\0')),
          cameraCommand(470, {2.0f}, i32(60))},
         half},
        {"window outside the picture",
         {cameraCommand(478, {-0.1f, 0.2f, 0.5f, 0.6f}, std::string(1, '\0'))},
         whole},
        {"empty window", {cameraCommand(478, {0.5f, 0.2f, 0.5f, 0.6f}, std::string(1, '\0'))}, whole},
        {"window not a number", {cameraCommand(478, {nan, 0.2f, 0.5f, 0.6f}, std::string(1, '\0'))}, whole},
        {"short window", {cameraCommand(478, {0.1f, 0.2f, 0.5f, 0.6f}, "")}, whole},
    };
    for (const Case& c : cases) {
        PacketLink unused;
        CameraModule camera;
        for (const SimPacket& p : c.commands) camera.handle(p, unused);
        camera.tick(10.0, unused);  // long enough to reach any zoom target
        EXPECT_EQ(camera.viewBox(), c.view) << c.name;
    }
}

}  // namespace
}  // namespace devsim
