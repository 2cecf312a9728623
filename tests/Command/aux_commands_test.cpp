// The target actions, the aux, user and aging-test commands and the host's
// direct camera commands as real packets from the simulator.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "Device/Camera.h"
#include "Device/Gimbal.h"
#include "OptionCommandFixture.h"
#include "support/LogCapture.h"

namespace {

using namespace optiontest;

constexpr int kGimbalSpeedAngles = 6;  // a speed move to angles

using AuxCommandTest = OptionCommandTest;

TEST_F(AuxCommandTest, TargetSelectionsAreNotSupported) {
    struct Case {
        int cmdid;
        std::string payload;
        int code;
    };
    // A payload of the wrong size is refused first, an empty one with 10 and a short one with 11
    // (command 17 needs 16 bytes); otherwise the answer is code -1 with a reason.
    const Case kCases[] = {
        {16, std::string(8, 'z'), -1},
        {16, "", 10},
        {17, std::string(15, 'z'), 11},
        {17, std::string(16, 'z'), -1},
        {18, "", -1},
        {19, "z", -1},
        {20, "", -1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.cmdid);
        const devsim::SimPacket a = ask(c.cmdid, c.payload);
        EXPECT_EQ(a.descriptor(), kFailed);
        EXPECT_EQ(errorCode(a), c.code);
        const devsim::SimOption* reason = a.findOption(devsim::kOptReason);
        EXPECT_EQ(reason != nullptr, c.code == -1);
        // The reason is 12 bytes: the 11 letters and the closing NUL.
        if (reason) { EXPECT_EQ(reason->value, std::string("not support", 12)); }
    }
}

TEST_F(AuxCommandTest, MoveViewByPointTurnsTheGimbalTowardsThePoint) {
    // Clears earlier traffic so that only this test's gimbal commands are counted.
    h.drainAndClear();
    // Seven bytes, one short of the two floats x and y, are refused with 11.
    EXPECT_EQ(errorCode(ask(21, (f32(1.0f) + f32(0.5f)).substr(0, 7))), 11);
    LogCapture log;
    EXPECT_EQ(ask(21, f32(1.0f) + f32(0.5f)).descriptor(), kOk);
    EXPECT_TRUE(log.contains("Call Data: x=1, y=0.5"));
    EXPECT_TRUE(h.waitCommands(kGimbalSpeedAngles, 1));
    EXPECT_EQ(distinctCount(h.sim().commands(kGimbalSpeedAngles)), 1u);
}

// This fixture's parameter store has no aging tunables, so the test refuses
// to start: the refusal is answered. (Starts are run against the service.)
TEST_F(AuxCommandTest, AgingTestRefusalStopAndResultWord) {
    // Type 1 for 60 seconds as two 32-bit words is eight bytes; seven bytes are refused with 11.
    const std::string start = i32(1) + i32(60);
    EXPECT_EQ(errorCode(ask(384, start.substr(0, 7))), 11);
    LogCapture log;
    EXPECT_EQ(errorCode(ask(384, start)), 12);
    EXPECT_TRUE(log.contains("Call Data: type=1, seconds=60"));
    EXPECT_FALSE(log.contains("AI_TEST_GIMBAL_START, from"));
    // 0x18000 keeps 0x8000 in its low 16 bits, answered little-endian as 00 80.
    Gimbal::Instance()->aging_result.store(0x18000);
    EXPECT_EQ(hexOf(ask(386).payload), "00 80");  // the low 16 bits
    // Cleared so that the shared gimbal does not carry the value into other tests.
    Gimbal::Instance()->aging_result.store(0);
    EXPECT_EQ(ask(385).descriptor(), kOk);  // also without a test
}

TEST_F(AuxCommandTest, UserCommandIsAnsweredAndAcknowledgeCheckersRefuseRequests) {
    EXPECT_EQ(ask(288, "anything").descriptor(), kOk);
    // Sent as requests that want an answer, these acknowledge checkers log a complaint and, as
    // tell checks, answer nothing.
    for (const int id : {256, 387}) {
        LogCapture log;
        tell(id, "", devsim::kSyncCon);
        EXPECT_TRUE(log.contains("should be ack."));
    }
}

TEST_F(AuxCommandTest, CameraCommandsArePassedOn) {
    struct Case {
        int cmdid;
        std::string payload;
        int cameraCmd;
        std::string sent;
        const char* line;
    };
    // Speed 20 goes out as 14 00, and ratio 0.5 as e8 03 00 00 (1000). Ratio 9 is limited to 4 and
    // goes out as a0 0f 00 00 (4000), with the extra bytes not passed on. A nonzero byte goes out
    // as 01.
    const Case kCases[] = {
        {418, i32(20) + f32(0.5f), 460, "14 00 e8 03 00 00", "Call data: speed=20, ratio=0.5"},
        {418, i32(20) + f32(9.0f) + "zzzz", 460, "14 00 a0 0f 00 00", nullptr},  // limited to the range, 4
        {419, "zz", 461, "", nullptr},
        {420, "\x02", 457, "01", "Call Data: true"},
        {421, std::string(1, '\0'), 458, "00", "Call Data: false"},
        {422, std::string("\x00\x01", 2), 459, "00 01", "Call Data: mirror=false, flip=true"},
        {423, "\xb4", 456, "b4", "Call Data: 180"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.cmdid);
        h.cameraSim().clearCommands();
        LogCapture log;
        EXPECT_EQ(ask(c.cmdid, c.payload).descriptor(), kOk);
        if (c.line) { EXPECT_TRUE(log.contains(c.line)); }
        ASSERT_TRUE(eventually([&] { return !h.cameraSim().commands(c.cameraCmd).empty(); }));
        EXPECT_EQ(hexOf(h.cameraSim().commands(c.cameraCmd).at(0).payload), c.sent);
    }
    // The same zoom again at once is sent again.
    h.cameraSim().clearCommands();
    ask(418, i32(20) + f32(0.5f));
    ask(418, i32(20) + f32(0.5f));
    // Two distinct entries show that an identical zoom repeated at once is not dropped.
    EXPECT_TRUE(eventually([&] { return distinctCount(h.cameraSim().commands(460)) == 2; }));
}

TEST_F(AuxCommandTest, RefusedCameraCommandsSendNothing) {
    struct Case {
        int cmdid;
        std::string payload;
        int code;
    };
    // NaN or infinite ratios, a seven-byte zoom, a one-byte mirror/flip and an empty 420 are each
    // refused before anything reaches the camera.
    const Case kCases[] = {
        {418, i32(20) + f32(std::numeric_limits<float>::quiet_NaN()), 11},
        {418, i32(20) + f32(std::numeric_limits<float>::infinity()), 11},
        {418, std::string(7, '\0'), 11},
        {422, "\x01", 11},
        {420, "", 10},
    };
    h.cameraSim().clearCommands();
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.cmdid);
        EXPECT_EQ(errorCode(ask(c.cmdid, c.payload)), c.code);
    }
    // A marker the camera receives after anything the refusals could have sent.
    ask(421, "\x01");
    ASSERT_TRUE(eventually([&] { return !h.cameraSim().commands(458).empty(); }));
    // None of the camera commands the refused requests map to was sent before the marker.
    for (const int sent : {460, 459, 457}) EXPECT_TRUE(h.cameraSim().commands(sent).empty()) << sent;
}

TEST_F(AuxCommandTest, ZoomReadsAnswerTheCamerasLastReport) {
    // The camera's last stored zoom status, read before asking, is what both answers must equal as
    // 4-byte floats.
    const CameraZoomStatus zoom = Camera::Instance()->get_zoomStatus();
    // The payload is ignored, and the answer carries data.
    const devsim::SimPacket ratio = ask(416, "ignored");
    EXPECT_EQ(ratio.descriptor(), kOkWithData);
    EXPECT_EQ(ratio.payload, f32(zoom.ratio));
    EXPECT_EQ(ask(417).payload, f32(zoom.range));
}

}  // namespace
