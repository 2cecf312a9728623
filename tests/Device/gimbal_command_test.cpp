/*
 * Runs the Gimbal command methods end to end through the shared GimbalHarness. Each call goes out
 * over the local transceiver, and the simulated gimbal records what it receives, so the tests
 * compare payload bytes, packet type and SEQ as they arrive. Resends are driven with a ManualTime
 * clock while the simulator withholds acknowledges for one command id at a time. TearDown turns
 * answering back on for the four ids the tests silence, resumes the harness and stops the gimbal,
 * so a failed case does not leave the shared harness silent.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Device/Gimbal.h"
#include "GimbalHarness.h"
#include "Proto/TransceiverLocal.h"
#include "kelo_core/Clock.h"
#include "support/LogCapture.h"

namespace {

using devsim::kNon;
using devsim::kSyncCon;

constexpr float kCommandLeave = GimbalUtil::kLeaveAxis;

class GimbalCommandTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (int id : {GimbalCmd::SET_SPEED, GimbalCmd::SET_SPEED_MOTOR_DEGREE, GimbalCmd::SET_EULER_DEGREE,
                       GimbalCmd::TRIGGER_PRESET}) {
            h.sim().setAnswering(id, true);
        }
        h.resume();
        gimbal->stop();
    }

    // Waits until a resend pass has judged the records at the current time.
    static bool resendPassSeesNow() {
        // now is taken before waiting, so a pass that started earlier does not count; the wait
        // ends only once last_resend_pass reaches that instant.
        const auto now = timesource::now();
        return eventually([&] { return TransceiverLocal::Instance()->last_resend_pass() >= now; });
    }

    // The harness is one shared instance, so records left by a test stay visible; each test calls
    // drainAndClear before it sends.
    GimbalHarness& h = GimbalHarness::get();
    Gimbal* gimbal = h.gimbal();
};

// Every command the service sends the gimbal, as the simulated gimbal
// receives it off the link.
TEST_F(GimbalCommandTest, EveryCommandPayload) {
    struct Case {
        const char* what;
        std::function<void()> send;
        int cmdid;
        int pktType;
        std::string payloadHex;  // empty: no payload
    };
    Gimbal* g = gimbal;
    // Every command goes out as kSyncCon except notify_init_preset, which goes out as kNon. The
    // GimbalUtil statics reach the simulated gimbal over the same link as the Gimbal methods.
    const std::vector<Case> cases = {
        {"queryStatus", [g] { g->queryStatus(); }, 1, kSyncCon, ""},
        {"setEulerDegree", [g] { g->setEulerDegree(0, 90, -180); }, 2, kSyncCon, "00 00 00 80 b0 b9"},
        {"setMotorDegree", [g] { g->setMotorDegree(1.5f, -2, kCommandLeave); }, 3, kSyncCon,
         "96 00 38 ff 00 80"},
        {"setSpeed", [g] { g->setSpeed(kCommandLeave, 20, -20); }, 4, kSyncCon, "00 80 d0 07 30 f8"},
        {"setSpeedTime", [g] { g->setSpeedTime(kCommandLeave, 5, -5, 0, 1200, 1200); }, 5, kSyncCon,
         "00 80 f4 01 0c fe 00 00 b0 04 b0 04"},
        {"setSpeedEulerDegree", [g] { g->setSpeedEulerDegree(kCommandLeave, 20, 20, kCommandLeave, 0, 0); },
         6, kSyncCon, "00 80 d0 07 d0 07 00 80 00 00 00 00"},
        {"stop", [g] { g->stop(); }, 7, kSyncCon, "01"},
        {"setTimeEulerDegree", [g] { g->setTimeEulerDegree(0, 10, 20, 1000, 2000, 3000, 100, 200, 300); }, 8,
         kSyncCon, "00 00 e8 03 d0 07 e8 03 d0 07 b8 0b 64 00 c8 00 2c 01"},
        {"setTimeMotorDegree", [g] { g->setTimeMotorDegree(kCommandLeave, 0, 0, 500, 500, 500, 50, 50, 50); },
         9, kSyncCon, "00 80 00 00 00 00 f4 01 f4 01 f4 01 32 00 32 00 32 00"},
        {"setSpeedMotorDegree",
         [g] {
             g->setSpeedMotorDegree(kCommandLeave, 20, kCommandLeave, kCommandLeave, 10.5f, kCommandLeave);
         },
         10, kSyncCon, "00 80 d0 07 00 80 00 80 1a 04 00 80"},
        {"setViewMode(1)", [g] { g->setViewMode(1); }, 32, kSyncCon, "01"},
        {"setViewMode(0)", [g] { g->setViewMode(0); }, 32, kSyncCon, "00"},
        {"trimRollAngle(12.34)", [g] { g->trimRollAngle(12.34f); }, 33, kSyncCon, "78"},
        {"trimRollAngle(-3.99)", [g] { g->trimRollAngle(-3.99f); }, 33, kSyncCon, "d9"},
        {"saveRollAngle", [g] { g->saveRollAngle(); }, 33, kSyncCon, "79"},
        {"exitRollAngle", [g] { g->exitRollAngle(); }, 33, kSyncCon, "87"},
        {"lock", [g] { g->lock(true, false, true); }, 34, kSyncCon, "05"},
        {"reset", [g] { g->reset(); }, 35, kSyncCon, "01"},
        {"SetSpdSensitivity", [] { GimbalUtil::SetSpdSensitivity(25, -1, 7); }, 36, kSyncCon, "14 00 07"},
        {"setSpeedSensitivity", [g] { g->setSpeedSensitivity(9); }, 36, kSyncCon, "09 09 09"},
        {"setSpeedInterpolationMode", [g] { g->setSpeedInterpolationMode(7); }, 37, kSyncCon, "02"},
        {"autoCalibrate", [g] { g->autoCalibrate(0x103); }, 38, kSyncCon, "03"},
        {"reset_factory", [g] { g->reset_factory(); }, 39, kSyncCon, "01"},
        {"setYawRange(9)", [g] { g->setYawRange(9); }, 40, kSyncCon, "05"},
        {"setYawRange(-2)", [g] { g->setYawRange(-2); }, 40, kSyncCon, "00"},
        {"SetGimbalWorkMode", [] { GimbalUtil::SetGimbalWorkMode(0x201); }, 42, kSyncCon, "01"},
        {"notify_init_preset", [g] { g->notify_init_preset(0, -10, 1.5f); }, 43, kNon,
         "00 00 00 00 00 00 20 c1 00 00 c0 3f"},
        {"moveToPosition", [g] { g->moveToPosition(0, -12.5f, 90, 1.5f); }, 63, kSyncCon,
         "00 00 00 00 1e fb ff ff 28 23 00 00 dc 05 00 00"},
        {"queryVersion", [g] { g->queryVersion(); }, 64, kSyncCon, ""},
    };
    // Clearing before each case makes the count exact: each call must produce one record under its
    // command id.
    for (const Case& c : cases) {
        h.drainAndClear();
        c.send();
        ASSERT_TRUE(h.waitCommands(c.cmdid)) << c.what;
        const auto got = h.sim().commands(c.cmdid);
        ASSERT_EQ(got.size(), 1u) << c.what;
        EXPECT_EQ(hexOf(got[0].payload), c.payloadHex) << c.what;
        EXPECT_EQ(got[0].pktType, c.pktType) << c.what;
    }
    // Over the whole table, no packet the router saw failed to decode.
    EXPECT_EQ(h.router().decodeFailures(), 0);
}

// A move with a value that is not finite leaves every axis it cannot carry
// alone; the two commands without a marker refuse the move instead.
TEST_F(GimbalCommandTest, NonFiniteValuesNeverReachTheWire) {
    LogCapture log;
    h.drainAndClear();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Each non-finite speed goes out as the same bytes the codec table gives for the leave marker.
    gimbal->setSpeed(nan, inf, -inf);
    ASSERT_TRUE(h.waitCommands(GimbalCmd::SET_SPEED));
    EXPECT_EQ(hexOf(h.sim().commands(GimbalCmd::SET_SPEED)[0].payload), "00 80 00 80 00 80");

    // Trim and preset have no marker, so these two calls are refused and only logged.
    gimbal->trimRollAngle(nan);
    gimbal->moveToPosition(0, inf, 0, 1);
    EXPECT_TRUE(log.contains("TrimRollDeg refused: the angle nan is not a number.", google::GLOG_ERROR));
    EXPECT_TRUE(
        log.contains("TriggerPreset refused: roll 0, pitch inf, yaw 0, time 1 s", google::GLOG_ERROR));
    h.drainAndClear();           // the marker was sent after them, so nothing else came
    gimbal->trimRollAngle(inf);  // a huge trim is clamped
    ASSERT_TRUE(h.waitCommands(GimbalCmd::TRIM_ROLL));
    EXPECT_EQ(hexOf(h.sim().commands(GimbalCmd::TRIM_ROLL)[0].payload), "78");
    EXPECT_TRUE(h.sim().commands(GimbalCmd::TRIGGER_PRESET).empty());
}

// Without acknowledge the speed commands go out three times, 200 ms apart;
// every other command once, given up after 500 ms.
TEST_F(GimbalCommandTest, SendPoliciesWithAcknowledgesWithheld) {
    struct Case {
        const char* what;
        std::function<void()> send;
        int cmdid;
        int intervalMs;
        size_t sends;
    };
    Gimbal* g = gimbal;
    const std::vector<Case> cases = {
        {"setSpeed", [g] { g->setSpeed(kCommandLeave, 1, 1); }, GimbalCmd::SET_SPEED, 200, 3},
        {"setSpeedMotorDegree",
         [g] { g->setSpeedMotorDegree(kCommandLeave, 5, kCommandLeave, kCommandLeave, 1, kCommandLeave); },
         GimbalCmd::SET_SPEED_MOTOR_DEGREE, 200, 3},
        {"setEulerDegree", [g] { g->setEulerDegree(kCommandLeave, 1, 1); }, GimbalCmd::SET_EULER_DEGREE, 500,
         1},
        {"moveToPosition", [g] { g->moveToPosition(0, 1, 1, 0.5f); }, GimbalCmd::TRIGGER_PRESET, 500, 1},
    };
    // One manual time for all: a new one would start behind the last.
    timesource::ManualTime time;
    for (const Case& c : cases) {
        h.drainAndClear();
        LogCapture log;
        // With the acknowledge withheld, the record stays pending, so each resend pass judges it
        // again.
        h.sim().setAnswering(c.cmdid, false);
        c.send();
        ASSERT_TRUE(h.waitCommands(c.cmdid, 1)) << c.what;
        const uint16_t seq = h.sim().commands(c.cmdid)[0].seq;
        // Each step moves the clock just past one interval, so exactly one more send falls due.
        // For setSpeed that means sends at 0, 201 and 402 ms of manual time.
        for (size_t resend = 1; resend < c.sends; ++resend) {
            time.advance_ms(c.intervalMs + 1);
            ASSERT_TRUE(h.waitCommands(c.cmdid, resend + 1)) << c.what << " resend " << resend;
            EXPECT_TRUE(
                log.contains("Msg = resend " + std::to_string(resend) + " times.", google::GLOG_ERROR))
                << c.what;
        }
        // One more interval after the last send, the record is given up and the give-up is logged
        // with the total send count.
        time.advance_ms(c.intervalMs + 1);
        const std::string giveUp =
            "Msg = no acknowledge received from peer after sending " + std::to_string(c.sends) + " times.";
        // Camera polls given up in the same jump say the same; look for ours.
        ASSERT_TRUE(eventually([&] {
            for (const auto& line : log.find(giveUp, google::GLOG_ERROR)) {
                if (line.find("AI -> GIMBAL") != std::string::npos) return true;
            }
            return false;
        })) << c.what;
        // One more pass after the give-up sends nothing.
        time.advance_ms(c.intervalMs + 1);
        // This waits for a pass at the current time before counting, so a late extra send would
        // show up in the check below.
        ASSERT_TRUE(resendPassSeesNow());
        const auto got = h.sim().commands(c.cmdid);
        EXPECT_EQ(got.size(), c.sends) << c.what;
        // Resends reuse the first send's SEQ; the aging test's distinct counting relies on this to
        // count one command per SEQ.
        for (const auto& cmd : got) EXPECT_EQ(cmd.seq, seq) << c.what << ": resends keep the SEQ";
        // The resend line is logged sends minus one times: twice for the speed commands, never for
        // the others.
        EXPECT_EQ(log.find("Msg = resend ").size(), c.sends - 1) << c.what;
        h.sim().setAnswering(c.cmdid, true);
    }
}

// Acknowledged at once, a speed command is sent once.
TEST_F(GimbalCommandTest, AcknowledgedSpeedIsNotResent) {
    h.drainAndClear();
    timesource::ManualTime time;
    LogCapture log;
    gimbal->setSpeed(kCommandLeave, 2, 2);
    ASSERT_TRUE(h.waitCommands(GimbalCmd::SET_SPEED));
    // Zero pending records shows the acknowledge retired the record before the clock moves.
    ASSERT_TRUE(eventually([] { return TransceiverLocal::Instance()->pending_records() == 0; }));
    // Three steps of 201 ms cover both resend slots and the give-up point of an unacknowledged
    // speed command.
    for (int i = 0; i < 3; ++i) {
        time.advance_ms(201);
        ASSERT_TRUE(resendPassSeesNow());
    }
    EXPECT_EQ(h.sim().commands(GimbalCmd::SET_SPEED).size(), 1u);
    EXPECT_FALSE(log.contains("Msg = resend "));
}

}  // namespace
