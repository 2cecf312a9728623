// The host's direct gimbal commands and the gimbal's acknowledge checkers as
// real packets between the simulator and the service.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "Device/Camera.h"
#include "Device/Gimbal.h"
#include "OptionCommandFixture.h"
#include "support/LogCapture.h"

namespace {

using namespace optiontest;

// Gimbal command ids as the simulator records them. These are distinct from the service request
// ids (402, 403, 406, 412) that make the service send them.
constexpr int kSetSpeed = 4;
constexpr int kSetSpeedTime = 5;
constexpr int kSetTimeEuler = 8;
constexpr int kStop = 7;

// Packs each value as a 16-bit little-endian integer and keeps only its low 16 bits: i16s({100,
// -300}) gives 64 00 d4 fe, since -300 is 0xfed4 in two's complement.
std::string i16s(std::initializer_list<int> values) {
    std::string s;
    for (const int v : values) {
        s.push_back(static_cast<char>(v & 0xff));
        s.push_back(static_cast<char>((v >> 8) & 0xff));
    }
    return s;
}

class GimbalAuxCommandTest : public OptionCommandTest {
protected:
    // Puts back an upright picture, base status 0 and uninverted pan, so the next test's expected
    // signs start from the plain case.
    void TearDown() override {
        setPicture(false, false);
        h.sim().setBaseStatus(0);
        AiOptions::Instance().gimbal_option->update(
            [](AiGimbalOptionData& d) { d.pan_control_inverted = false; }, true, false);
    }
    // The camera mirrors and flips its picture, and the service has seen it.
    void setPicture(bool mirror, bool flip) {
        // Request 422 carries one byte each for mirror and flip. The camera status reaches the
        // service separately, so the wait keeps a speed request from being signed by the old
        // picture.
        ask(422, std::string{static_cast<char>(mirror), static_cast<char>(flip)});
        ASSERT_TRUE(eventually(
            [&] {
                const CameraStatus s = Camera::Instance()->get_status();
                return (s.mirror != 0) == mirror && (s.flip != 0) == flip;
            },
            5000));
    }
    // The payload of the first gimbal command `cmdid` after `request` was asked.
    std::string sentFor(int cmdid, int request, const std::string& payload) {
        // Drops earlier commands so that commands(cmdid)[0] is the one this request caused.
        h.drainAndClear();
        EXPECT_EQ(ask(request, payload).descriptor(), kOk);
        EXPECT_TRUE(h.waitCommands(cmdid, 1));
        const auto commands = h.sim().commands(cmdid);
        // Yields an empty string when nothing arrived, so the hex comparison fails instead of
        // indexing an empty vector.
        return commands.empty() ? std::string() : commands[0].payload;
    }
};

TEST_F(GimbalAuxCommandTest, SpeedSignsFollowThePanOptionAndThePicture) {
    struct Case {
        bool inverted, mirrored, flipped;
        int pitch, yaw;  // hundredths sent for speeds (1, 2, 3)
    };
    // Yaw is -300 when pan inversion and mirroring both hold or both don't, and 300 when just one
    // holds. Only the flip negates pitch, and roll stays at 100.
    const Case kCases[] = {
        {false, false, false, 200, -300}, {true, false, false, 200, 300},   {false, true, false, 200, 300},
        {true, true, false, 200, -300},   {false, false, true, -200, -300}, {true, true, true, -200, -300},
    };
    for (const auto& c : kCases) {
        // Labels a case by its three flags, e.g. "110" for inverted and mirrored.
        SCOPED_TRACE(std::to_string(c.inverted) + std::to_string(c.mirrored) + std::to_string(c.flipped));
        AiOptions::Instance().gimbal_option->update(
            [&](AiGimbalOptionData& d) { d.pan_control_inverted = c.inverted; }, true, false);
        setPicture(c.mirrored, c.flipped);
        EXPECT_EQ(hexOf(sentFor(kSetSpeed, 402, f32(1) + f32(2) + f32(3))),
                  hexOf(i16s({100, c.pitch, c.yaw})));
        // 403 signs its speeds alike and passes its times unchanged.
        const std::string timed =
            sentFor(kSetSpeedTime, 403, f32(1) + f32(2) + f32(3) + i32(10) + i32(20) + i32(30));
        // The first six bytes are the three signed speeds; the times follow them.
        EXPECT_EQ(hexOf(timed.substr(0, 6)), hexOf(i16s({100, c.pitch, c.yaw})));
    }
}

TEST_F(GimbalAuxCommandTest, TheGimbalsOwnInversionIsOnlyLogged) {
    h.sim().setBaseStatus(1);
    // Waits until the service has seen base status 1, or the unchanged signs would prove nothing.
    ASSERT_TRUE(eventually([&] { return Gimbal::Instance()->get_status().baseStatus == 1; }));
    LogCapture log;
    // Same bytes as the upright, uninverted case: the gimbal's own flip changes no sign.
    EXPECT_EQ(hexOf(sentFor(kSetSpeed, 402, f32(1) + f32(2) + f32(3))), hexOf(i16s({100, 200, -300})));
    EXPECT_TRUE(log.contains("gimbal_flip: 1, camera_flip: 0, pitch inv: 0"));
    EXPECT_TRUE(log.contains("camera_mirror: 0, pan inv: 0"));
}

TEST_F(GimbalAuxCommandTest, TimedAnglesPassTheirTimesAndTenthsOfThem) {
    const std::string sent =
        sentFor(kSetTimeEuler, 406, i32(25) + i32(-25) + i32(1000) + f32(0) + f32(0) + f32(0));
    // The six trailing values are the three times and their tenths truncated toward zero: 25 gives
    // 2, -25 gives -2, 1000 gives 100.
    EXPECT_EQ(hexOf(sent.substr(sent.size() - 12)), hexOf(i16s({25, -25, 1000, 2, -2, 100})));
}

TEST_F(GimbalAuxCommandTest, StatusAndVersionAnswersAreTwentyFourBytes) {
    // Stops status updates so the angles read here are the ones the answer carries.
    h.quiesce();
    const GimbalStatus s = Gimbal::Instance()->get_status();
    const std::string status = ask(408, "any").payload;
    h.resume();
    ASSERT_EQ(status.size(), 24u);
    // Roll and pitch go out in tenths of a degree, truncated by the cast.
    EXPECT_EQ(status.substr(0, 4),
              i16s({static_cast<int>(s.roll_euler_d * 10), static_cast<int>(s.pitch_euler_d * 10)}));
    EXPECT_EQ(status.substr(18), std::string(6, '\0'));
    const std::string version = ask(410).payload;
    ASSERT_EQ(version.size(), 24u);
    EXPECT_EQ(version.substr(16), std::string(8, '\0'));
}

TEST_F(GimbalAuxCommandTest, ShortMovesAreRefusedAndStopTakesAnyPayload) {
    h.drainAndClear();
    EXPECT_EQ(errorCode(ask(400, std::string(11, '\0'))), 11);
    EXPECT_EQ(errorCode(ask(411, std::string(13, '\0'))), 11);
    // Two bytes, then three floats with NaN first; refused like the short payloads.
    const std::string nanSleep =
        std::string("\x01\x00", 2) + f32(std::numeric_limits<float>::quiet_NaN()) + f32(0) + f32(1);
    EXPECT_EQ(errorCode(ask(411, nanSleep)), 11);
    EXPECT_EQ(ask(412, "whatever").descriptor(), kOk);
    EXPECT_TRUE(h.waitCommands(kStop, 1));
    // Only the stop reached the gimbal.
    for (const auto& c : h.sim().commands()) EXPECT_EQ(c.cmdid, kStop);
}

TEST_F(GimbalAuxCommandTest, AcknowledgeCheckersLogOnlyWhatIsWrong) {
    {
        LogCapture log;
        // A request-type packet from the gimbal for the stop command; the checker expects an
        // acknowledge and logs the mismatch.
        devsim::SimPacket p = GimbalHarness::packet(devsim::kDevGimbal, devsim::kSyncCon, kStop, "");
        h.send(p);
        h.sync();
        EXPECT_TRUE(log.contains("should be ack."));
    }
    {
        // Has the simulator refuse the speed command, here with 12, until it is set back to 0
        // below.
        h.sim().setFailing(kSetSpeed, 12);
        LogCapture log;
        h.drainAndClear();
        ask(402, f32(1) + f32(2) + f32(3));
        ASSERT_TRUE(h.waitCommands(kSetSpeed, 1));
        EXPECT_TRUE(eventually([&] { return log.contains("packet find error. "); }));
        EXPECT_TRUE(log.contains("found error."));
        h.sim().setFailing(kSetSpeed, 0);
        // A late answer has the service send the command again, and a copy
        // that reached the gimbal before this point was refused too: every
        // refusal is handled before the next case listens.
        h.drainAndClear();
        h.sync();
    }
    {
        LogCapture log;
        h.drainAndClear();
        ask(402, f32(1) + f32(2) + f32(3));
        ASSERT_TRUE(h.waitCommands(kSetSpeed, 1));
        // Lets the answer be handled before the log is checked, so a missing error line means none
        // was logged.
        h.sync();
        EXPECT_FALSE(log.contains("found error."));
    }
}

}  // namespace
