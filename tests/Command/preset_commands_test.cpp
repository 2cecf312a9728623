// The gimbal's preset commands as real packets from the simulator, and the
// bracket of a preset move (the pre- and post-actions) in each work mode.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "OptionCommandFixture.h"
#include "TaskFunc/GimbalController.h"
#include "support/LogCapture.h"

namespace {

using namespace optiontest;

constexpr int kGimbalBootPose = 43;  // the pose the gimbal takes at boot
// The camera command that carries the boot ratio; after a reset with 227 its payload is the float
// 1.0.
constexpr int kCameraBootRatio = 479;
constexpr int kCameraActions = 484;  // the camera actions of a reached view

class PresetCommandTest : public OptionCommandTest {
protected:
    void SetUp() override {
        OptionCommandTest::SetUp();
        // Empties the stored view list, so that every test starts with no presets.
        AiOptions::Instance().gimbal_option->update([](AiGimbalOptionData& d) { d.preset_views.clear(); },
                                                    true, false);
    }
    // The first view of the list as stored.
    Preset firstView() const { return AiOptions::Instance().gimbal_option->get().preset_views.at(0); }
};

// Builds an action record of exactly PresetActions::kSize bytes. One byte fewer is refused with
// code 11, and extra trailing bytes are ignored.
std::string actionsRecord(char fill) {
    return std::string(PresetActions::kSize, fill);
}

// 237 answers one byte per view, the low byte of its id, so id 300 (0x12c) shows as 2c. An empty
// list is answered kOk with no payload. A record with trailing bytes is still stored, and a record
// cut to 23 bytes is refused with code 11.
TEST_F(PresetCommandTest, IdListAnswersTheLowBytesOfAtMost24Views) {
    const devsim::SimPacket empty = ask(237);
    EXPECT_EQ(empty.descriptor(), kOk);
    EXPECT_TRUE(empty.payload.empty());
    ask(229, viewRecord(7, 0));
    ask(229, viewRecord(3, 0) + "zzzzzz");
    EXPECT_EQ(hexOf(ask(237).payload), "07 03");
    ask(229, viewRecord(300, 0));
    EXPECT_EQ(hexOf(ask(237).payload), "07 03 2c");
    // Adds 30 more ids on top of the three stored ones, yet the id list still answers only 24
    // bytes.
    for (int id = 10; id < 40; ++id) ask(229, viewRecord(id, 0));
    EXPECT_EQ(ask(237).payload.size(), 24u);
    EXPECT_EQ(errorCode(ask(229, viewRecord(1, 0).substr(0, 23))), 11);
}

TEST_F(PresetCommandTest, ChangesKeepTheNameAndPlaceAndResetOrKeepTheActions) {
    ask(229, viewRecord(7, 10));
    ask(229, viewRecord(8, 10));
    ask(234, i32(7) + "abc");
    ask(246, i32(7) + actionsRecord('\x05'));
    EXPECT_EQ(ask(247, i32(7)).payload, actionsRecord('\x05'));

    struct Case {
        int cmdid;
        bool keepsActions;
    };
    // 248 keeps the stored actions, while 232 and 229 reset them to a default PresetActions. All
    // three keep the name and the view's place at the head of the list.
    for (const Case& c : {Case{248, true}, Case{232, false}, Case{229, false}}) {
        SCOPED_TRACE(c.cmdid);
        // The actions are set again before each case, so that a reset by the previous case cannot
        // pass for the current one.
        ask(246, i32(7) + actionsRecord('\x05'));
        EXPECT_EQ(ask(c.cmdid, viewRecord(7, 20)).descriptor(), kOk);
        EXPECT_EQ(firstView().get().id, 7);
        EXPECT_EQ(ask(233, i32(7)).payload, viewRecord(7, 20));
        EXPECT_EQ(ask(236, i32(7)).payload, "abc");
        const std::string reset = PresetActions().serializeAsBytes()->toString();
        EXPECT_EQ(ask(247, i32(7)).payload, c.keepsActions ? actionsRecord('\x05') : reset);
    }
    // A missing id is refused by every command that names one, and nothing changes.
    for (const int cmdid : {230, 231, 232, 233, 234, 236, 246, 247, 248}) {
        SCOPED_TRACE(cmdid);
        // Id 99 is never stored. 232 and 248 take a whole view record, and 246 takes the id
        // followed by an action record. Each is refused with code 12, and the list stays "07 08".
        std::string payload = i32(99);
        if (cmdid == 232 || cmdid == 248) payload = viewRecord(99, 0);
        if (cmdid == 246) payload += actionsRecord('\x01');
        const devsim::SimPacket a = ask(cmdid, payload);
        EXPECT_EQ(a.descriptor(), kFailed);
        EXPECT_EQ(errorCode(a), 12);
    }
    EXPECT_EQ(hexOf(ask(237).payload), "07 08");
    // Only after the refused requests does 230, given an existing id, remove view 7.
    EXPECT_EQ(ask(230, i32(7)).descriptor(), kOk);
    EXPECT_EQ(hexOf(ask(237).payload), "08");
}

TEST_F(PresetCommandTest, NamesAndActionRecordsTravelAsRawBytes) {
    ask(229, viewRecord(7, 0));
    // The first four bytes are the id 7, low byte first, and the rest is the name, stored byte for
    // byte.
    EXPECT_EQ(ask(234, std::string("\x07\x00\x00\x00\x61\x62\x63", 7)).descriptor(), kOk);
    EXPECT_EQ(hexOf(ask(236, i32(7)).payload), "61 62 63");
    // An id with no name bytes stores an empty name, which is read back as kOk with an empty
    // payload.
    ask(234, i32(7));
    const devsim::SimPacket unnamed = ask(236, i32(7));
    EXPECT_EQ(unnamed.descriptor(), kOk);
    EXPECT_TRUE(unnamed.payload.empty());
    const devsim::SimPacket missing = ask(236, i32(99));
    // The error option holds code 12, low byte first.
    EXPECT_EQ(hexOf(missing.findOption(devsim::kOptError)->value), "0c 00");

    EXPECT_EQ(errorCode(ask(246, i32(7) + actionsRecord('\x01').substr(1))), 11);
    EXPECT_EQ(errorCode(ask(249, actionsRecord('\x01').substr(1))), 11);
    LogCapture log;
    // Two extra bytes are accepted, and 250 returns only the kSize-byte record.
    ask(249, actionsRecord('\x02') + "zz");
    EXPECT_TRUE(log.contains("preset init with actions: "));
    EXPECT_EQ(ask(250).payload, actionsRecord('\x02'));
}

TEST_F(PresetCommandTest, InitViewTellsTheDevicesItsBootPose) {
    // Clears the earlier camera commands and the gimbal's traffic, so the counts below cover only
    // these init requests.
    h.cameraSim().clearCommands();
    h.drainAndClear();
    ask(249, actionsRecord('\x03'));
    // 225 takes the repaired record and resets the actions; 251 keeps them.
    ask(225, viewRecord(1, 30.0f, 0.0f, 2.0f));
    EXPECT_EQ(ask(226).payload, viewRecord(1, 30.0f, 0.0f, 2.0f));
    EXPECT_EQ(ask(250).payload, PresetActions().serializeAsBytes()->toString());
    ask(249, actionsRecord('\x03'));
    ask(251, viewRecord(2, -30.0f));
    EXPECT_EQ(ask(226).payload, viewRecord(2, -30.0f));
    EXPECT_EQ(ask(250).payload, actionsRecord('\x03'));
    // Each of the two inits, 225 and 251, sends one boot pose to the gimbal and one boot ratio to
    // the camera.
    EXPECT_TRUE(h.waitCommands(kGimbalBootPose, 2));
    EXPECT_TRUE(eventually([&] { return h.cameraSim().commands(kCameraBootRatio).size() >= 2; }));

    h.cameraSim().clearCommands();
    h.drainAndClear();
    // 227 ignores its payload and resets the init view to id 0 at zero angles. The gimbal then
    // gets three zero floats, and the camera gets a ratio of 1.0.
    ask(227, "ignored");
    EXPECT_EQ(ask(226).payload, viewRecord(0, 0));
    ASSERT_TRUE(h.waitCommands(kGimbalBootPose, 1));
    EXPECT_EQ(hexOf(h.sim().commands(kGimbalBootPose).at(0).payload), hexOf(f32(0) + f32(0) + f32(0)));
    ASSERT_TRUE(eventually([&] { return !h.cameraSim().commands(kCameraBootRatio).empty(); }));
    EXPECT_EQ(hexOf(h.cameraSim().commands(kCameraBootRatio).at(0).payload), hexOf(f32(1.0f)));
}

TEST_F(PresetCommandTest, PanInversionIsStored) {
    LogCapture log;
    // A byte of 0x02 is logged as invert = 1 and sets the flag; a zero byte clears it.
    ask(238, "\x02");
    EXPECT_TRUE(log.contains("Call Data: invert = 1"));
    EXPECT_TRUE(AiOptions::Instance().gimbal_option->get().pan_control_inverted);
    ask(238, std::string(1, '\0'));
    EXPECT_FALSE(AiOptions::Instance().gimbal_option->get().pan_control_inverted);
}

TEST_F(PresetCommandTest, UnservedIdsGetNoAnswer) {
    // These ids fall outside the registered preset ranges 225–234, 236–238 and 246–251, so nothing
    // answers them.
    for (const int id : {235, 239, 245}) tell(id, i32(1), devsim::kSyncCon);
}

TEST_F(PresetCommandTest, TriggerScalesTheSpeedByThePanScalar) {
    ask(229, viewRecord(7, 10));
    struct Case {
        std::string payload;
        int code;
        const char* line;  // nullptr: no scalars line
    };
    // The first float is the pan scalar. With 0.5 the logged move speed is 25, half of the
    // unscaled speed.
    const std::string scalars = f32(0.5f) + f32(1) + f32(1) + f32(1);
    // A full request is 20 bytes: the id plus four floats. Cut to 19 bytes, the scalars are
    // dropped and the move still runs with no scalars line. A NaN pan scalar is refused with code
    // 11, and no move starts.
    const Case kCases[] = {
        {i32(7) + scalars, 0, "preset move speed: 25"},
        {(i32(7) + scalars).substr(0, 19), 0, nullptr},
        {i32(7) + f32(std::numeric_limits<float>::quiet_NaN()) + f32(1) + f32(1) + f32(1), 11, nullptr},
    };
    for (const auto& c : kCases) {
        LogCapture log;
        h.drainAndClear();
        EXPECT_EQ(errorCode(ask(231, c.payload)), c.code);
        if (c.line) { EXPECT_TRUE(log.contains(c.line)); }
        EXPECT_EQ(log.contains("preset triggered scalars: "), c.line != nullptr);
        EXPECT_EQ(log.contains("Gimbal Controller is disabled."), c.code == 0);
        if (c.code == 0) { EXPECT_TRUE(h.waitCommands(kGimbalMove, 1)); }
        // The move ends before the next case starts.
        EXPECT_TRUE(eventually([&] { return GimbalController::Instance()->enabled.load(); }, 15000));
    }
}

TEST_F(PresetCommandTest, AReachedPresetSendsItsActionsAndEnablesTheController) {
    // A view where the gimbal is: the move arrives at once.
    const auto here = h.sim().angles();
    // The stored view is the gimbal's current pose, so the move arrives at once.
    ask(229, viewRecord(5, here.yaw, here.pitch));
    ask(246, i32(5) + actionsRecord('\x04'));
    h.cameraSim().clearCommands();
    LogCapture log;
    EXPECT_EQ(ask(231, i32(5)).descriptor(), kOk);
    ASSERT_TRUE(eventually([&] { return log.contains("Gimbal Controller is enabled."); }, 15000));
    const auto lines = log.lines();
    // Both indexes start past the end and keep the last matching line. If the reached line is
    // missing, reached stays larger than enabled and the ordering check fails.
    size_t reached = lines.size(), enabled = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].text.find("preset is reached, workmode is set by camera.") != std::string::npos)
            reached = i;
        if (lines[i].text.find("Gimbal Controller is enabled.") != std::string::npos) enabled = i;
    }
    EXPECT_LT(reached, enabled);
    ASSERT_TRUE(eventually([&] { return !h.cameraSim().commands(kCameraActions).empty(); }));
    // The camera gets the stored action record unchanged.
    EXPECT_EQ(h.cameraSim().commands(kCameraActions).at(0).payload, actionsRecord('\x04'));
}

}  // namespace
