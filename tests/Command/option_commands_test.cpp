// The option commands of the tracking controller and of auto-framing as real
// packets from the simulator: the frame's checks and answers, the stored
// values in the settings file, and the commands' effects on the gimbal, the
// soft start and the preset-region status.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>

#include "Command/register_options_handlers.h"
#include "Device/AIStatusFixture.h"
#include "Device/Gimbal.h"
#include "OptionCommandFixture.h"
#include "Settings/AiOptions.h"
#include "Settings/USettingsPB.h"
#include "TaskFunc/GimbalController.h"
#include "TaskFunc/HybridController.h"
#include "TaskFunc/ZoomController.h"
#include "Tasks/TaskController.h"
#include "kelo_util/FrameReader.h"
#include "support/LogCapture.h"

namespace {

using namespace optiontest;

TEST_F(OptionCommandTest, GetsAnswerWhatTheSetsStored) {
    struct Case {
        int set;
        std::string value;
        int get;
        std::string answer;
    };
    const Case kCases[] = {
        {33, "\x02", 34, "01"},                     // any byte but 0 is true
        {33, std::string(1, '\0'), 34, "00"},       //
        {35, "\x01", 36, "01 00 00 00"},            // a mode is set in one byte, answered in four
        {37, "\x09", 38, "09 00 00 00"},            // a speed mode without a name is kept
        {39, "\x01\xff\xff", 40, "01"},             // bytes beyond the first are ignored
        {86, "\x02", 87, "02 00 00 00"},            //
        {209, "\x05", 210, "05 00 00 00"},          //
        {209, "\xff\x01", 210, "ff 00 00 00"},      // widened without sign
        {211, f32(-1.5f), 212, hexOf(f32(-1.5f))},  // any finite float, negative too
        {213, f32(0.0f), 214, "00 00 00 00"},
        {215, f32(0.25f) + "zz", 216, hexOf(f32(0.25f))},
        {217, f32(0.75f), 218, hexOf(f32(0.75f))},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.set);
        const devsim::SimPacket set = ask(c.set, c.value);
        EXPECT_EQ(set.descriptor(), kOk);
        EXPECT_TRUE(set.payload.empty());
        // A read answers alike with a payload and without one.
        for (const std::string& payload : {std::string(), std::string("zz")}) {
            const devsim::SimPacket get = ask(c.get, payload);
            EXPECT_EQ(get.descriptor(), kOkWithData);
            EXPECT_EQ(hexOf(get.payload), c.answer);
        }
    }
}

TEST_F(OptionCommandTest, AutoFramingReadAllCarriesTheFieldsAtTheirOffsets) {
    ask(215, f32(0.25f));
    ask(213, f32(2.0f));
    const devsim::SimPacket all = ask(208);
    EXPECT_EQ(all.descriptor(), kOkWithData);
    ASSERT_EQ(all.payload.size(), 27u);
    EXPECT_EQ(hexOf(all.payload.substr(18, 4)), hexOf(f32(0.25f)));
    // 213 changes the padding factor at offset 8, not the least one at 12.
    EXPECT_EQ(hexOf(all.payload.substr(8, 4)), hexOf(f32(2.0f)));
    EXPECT_EQ(AiOptions::Instance().auto_framing_option->get().ctx_padding_factor, 2.0f);
}

TEST_F(OptionCommandTest, RefusedSetsChangeNothing) {
    ask(86, "\x01");
    ask(211, f32(3.0f));
    const auto before = storedFile();
    struct Case {
        int cmdid;
        std::string payload;
        int code;
        const char* line;
        bool nameLine;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Case kCases[] = {
        {33, "", 10, "payload empty.", false},
        {211, std::string("\x00\x00\x80", 3), 11, "payload size invalid.", false},
        {211, f32(nan), 11, "payload parse failed.", true},
        {213, f32(inf), 11, "payload parse failed.", true},
        {215, f32(-inf), 11, "payload parse failed.", true},
        {217, f32(nan), 11, "payload parse failed.", true},
        {86, "\x03", 12, "Data invalid: 3", true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.cmdid);
        LogCapture log;
        const devsim::SimPacket a = ask(c.cmdid, c.payload);
        EXPECT_EQ(a.descriptor(), kFailed);
        EXPECT_EQ(errorCode(a), c.code);
        EXPECT_EQ(a.findOption(devsim::kOptReason), nullptr);
        EXPECT_TRUE(log.contains(c.line, google::GLOG_ERROR));
        EXPECT_EQ(log.contains(", from "), c.nameLine);
    }
    EXPECT_EQ(hexOf(ask(87).payload), "01 00 00 00");
    EXPECT_EQ(hexOf(ask(212).payload), hexOf(f32(3.0f)));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(storedFile(), before));
}

TEST_F(OptionCommandTest, ReadAllOfTheControllerIsNotSupported) {
    const devsim::SimPacket a = ask(32, "zz");
    EXPECT_EQ(a.descriptor(), kFailed);
    EXPECT_EQ(errorCode(a), -1);
    const devsim::SimOption* reason = a.findOption(devsim::kOptReason);
    ASSERT_NE(reason, nullptr);
    EXPECT_EQ(reason->value, std::string("not support", 12));
}

TEST_F(OptionCommandTest, UnservedIdsAndAcknowledgesGetNoAnswer) {
    const int before = AiOptions::Instance().controller_option->get().speed_mode;
    for (const int id : {82, 83}) tell(id, "\x01", devsim::kSyncCon);
    LogCapture log;
    tell(37, std::string(1, char(before + 1)), devsim::kAck);
    EXPECT_TRUE(log.contains("should be request.", google::GLOG_ERROR));
    EXPECT_EQ(AiOptions::Instance().controller_option->get().speed_mode, before);
}

TEST_F(OptionCommandTest, SetWithoutAnswerStillStoresInTheCurrentOrientationOnly) {
    const float otherBefore = orientation(storedFile(), !landscape).auto_framing_options().x_ref().value();
    const float value = otherBefore + 0.125f;
    tell(215, f32(value));
    const auto file = storedFile();
    EXPECT_EQ(orientation(file, landscape).auto_framing_options().x_ref().value(), value);
    EXPECT_EQ(orientation(file, !landscape).auto_framing_options().x_ref().value(), otherBefore);
}

TEST_F(OptionCommandTest, SwitchingTheControlOnRestartsTheSoftStart) {
    GimbalController* controller = GimbalController::Instance();
    controller->restart_soft_start(5.0f);
    controller->soft_start_on.store(false);
    h.drainAndClear();
    LogCapture log;
    ask(33, "\x02");
    EXPECT_TRUE(log.contains("AI_OPTION_CONTROLLER_SET_ENABLE, from "));
    EXPECT_TRUE(log.contains("Call Data: true"));
    EXPECT_EQ(controller->soft_start_tau.load(), 1.0f);
    EXPECT_TRUE(controller->soft_start_on.load());
    // Switching on posts no stop: a stop posted now would arrive after one
    // posted by the switch-off below, and only one of them is counted.
    ask(33, std::string(1, '\0'));
    EXPECT_TRUE(h.waitCommands(kGimbalStop, 1));
    EXPECT_EQ(distinctCount(h.sim().commands(kGimbalStop)), 1u);
}

TEST_F(OptionCommandTest, EverySwitchOffStopsTheGimbalOnce) {
    h.drainAndClear();
    ask(33, std::string(1, '\0'));
    ask(33, std::string(1, '\0'));
    EXPECT_TRUE(eventually([&] { return distinctCount(h.sim().commands(kGimbalStop)) == 2; }));
}

TEST_F(OptionCommandTest, EveryControlModeSetResetsThePresetRegion) {
    for (int round = 0; round < 2; ++round) {
        GpcStatus* status = GpcStatus::Instance();
        status->idle.store(0);
        status->preset_id.store(5);
        status->ratio_on_enter.store(2.5f);
        ask(35, "\x01");
        EXPECT_EQ(status->idle.load(), 1);
        EXPECT_EQ(status->preset_id.load(), -1);
        EXPECT_EQ(status->ratio_on_enter.load(), 1.0f);
    }
}

// A command's change of one field and another thread's change of another
// field of the same option both land in the file.
TEST_F(OptionCommandTest, ChangesFromTwoThreadsAreBothKept) {
    constexpr int kRounds = 40;
    std::atomic<bool> done{false};
    std::thread other([&] {
        for (int i = 1; i <= kRounds; ++i) {
            AiOptions::Instance().auto_framing_option->update(
                [i](AiAutoFramingOption::stData& d) { d.y_ref = static_cast<float>(i); }, true, false);
        }
        done.store(true);
    });
    for (int i = 1; i <= kRounds; ++i) ask(215, f32(100.0f + i));
    other.join();
    const auto stored = orientation(storedFile(), landscape).auto_framing_options();
    EXPECT_EQ(stored.x_ref().value(), 100.0f + kRounds);
    EXPECT_EQ(stored.y_ref().value(), static_cast<float>(kRounds));
    EXPECT_TRUE(done.load());
}

// ---- the framing of each kind of subject --------------------------------------

struct KindCase {
    int first;  // the kind's first id
    AiControllerItemData AiControllerOptionData::*item;
};
const KindCase kKinds[] = {
    {41, &AiControllerOptionData::human_controller},
    {53, &AiControllerOptionData::animal_controller},
    {65, &AiControllerOptionData::got_controller},
};

AiControllerItemData itemOf(const AiControllerOptionData& d, const KindCase& k) {
    return d.*(k.item);
}

// The stored item of the kind whose block starts at `first`.
USettings::AiControllerItem storedItem(const USettings::AiAllSettings& all, bool landscape, int first) {
    const auto& options = orientation(all, landscape).controller_options();
    if (first == 41) return options.human_controller();
    if (first == 53) return options.animal_controller();
    return options.got_controller();
}

bool sameItem(const AiControllerItemData& a, const AiControllerItemData& b) {
    return a.auto_zoom_enable == b.auto_zoom_enable && a.auto_zoom_scale == b.auto_zoom_scale &&
           a.auto_zoom_speed == b.auto_zoom_speed && a.offset_x == b.offset_x && a.offset_y == b.offset_y &&
           a.y_trim_mode == b.y_trim_mode;
}

TEST_F(OptionCommandTest, EachKindsFieldsAreSetAndReadAlone) {
    struct Field {
        int offset;  // of the SET within the kind's block; the GET follows it
        std::string value;
        std::string answer;
    };
    const Field kFields[] = {
        {0, "\x02", "01"},                        // on/off: any byte but 0 is true
        {2, "\x09", "09 00 00 00"},               // scale, set in one byte and read in four
        {4, "\xc8", "c8 00 00 00"},               // speed step
        {6, f32(0.1f) + "zz", hexOf(f32(0.1f))},  // offset x, within the limits
        {8, f32(-0.125f), hexOf(f32(-0.125f))},   // offset y
        {10, "\x07\x01", "07 00 00 00"},          // trim mode
    };
    for (const auto& kind : kKinds) {
        for (const auto& f : kFields) {
            SCOPED_TRACE(kind.first + f.offset);
            const auto before = AiOptions::Instance().controller_option->get();
            const auto otherBefore = storedItem(storedFile(), !landscape, kind.first);
            EXPECT_EQ(ask(kind.first + f.offset, f.value).descriptor(), kOk);
            EXPECT_EQ(hexOf(ask(kind.first + f.offset + 1).payload), f.answer);
            // The other kinds' records are untouched.
            const auto after = AiOptions::Instance().controller_option->get();
            for (const auto& other : kKinds) {
                if (other.first == kind.first) continue;
                EXPECT_TRUE(sameItem(itemOf(before, other), itemOf(after, other)));
            }
            EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(
                storedItem(storedFile(), !landscape, kind.first), otherBefore));
        }
    }
}

TEST_F(OptionCommandTest, OffsetsAreClampedAndLoggedAsReceived) {
    struct Case {
        float sent;
        const char* logged;
        std::string stored;  // the GET's answer
    };
    const Case kCases[] = {
        {0.5f, "Call Data: 0.5", "0a d7 23 3e"},  // 0.16
        {-1.0f, "Call Data: -1", "0a d7 23 be"},  // -0.16
        {0.16f, "Call Data: 0.16", hexOf(f32(0.16f))},
        {std::numeric_limits<float>::infinity(), "Call Data: inf", "0a d7 23 3e"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.logged);
        LogCapture log;
        EXPECT_EQ(ask(47, f32(c.sent)).descriptor(), kOk);
        EXPECT_TRUE(log.contains(c.logged));
        EXPECT_EQ(hexOf(ask(48).payload), c.stored);
    }
    // Too short, or not a number: refused, nothing stored.
    const std::string before = hexOf(ask(48).payload);
    EXPECT_EQ(errorCode(ask(47, std::string("\x00\x00\x80", 3))), 11);
    EXPECT_EQ(errorCode(ask(47, f32(std::numeric_limits<float>::quiet_NaN()))), 11);
    EXPECT_EQ(hexOf(ask(48).payload), before);
}

TEST_F(OptionCommandTest, SpeedStepsSetTheirOwnKindsZoomSpeed) {
    const auto task = singleton_TaskController();
    const auto speeds = [&] {
        std::vector<int> v;
        for (const auto& z : task->zoom_controllers) v.push_back(z->zoom_speed.load());
        return v;
    };
    struct Case {
        int cmdid;
        uint8_t step;
        std::vector<int> speeds;  // human, animal, got
    };
    for (auto& z : task->zoom_controllers) z->zoom_speed.store(10);
    const Case kCases[] = {
        {45, 0, {10, 10, 10}}, {45, 1, {30, 10, 10}}, {45, 2, {50, 10, 10}}, {45, 200, {50, 10, 10}},
        {57, 1, {50, 30, 10}}, {69, 0, {50, 30, 10}}, {69, 7, {50, 30, 50}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.cmdid) + " " + std::to_string(c.step));
        ask(c.cmdid, std::string(1, char(c.step)));
        EXPECT_EQ(speeds(), c.speeds);
    }
}

TEST_F(OptionCommandTest, OnlyTheHumanScaleMovesItsZoomReference) {
    const auto task = singleton_TaskController();
    // A reference no shot size gives: a call of set_scale_ref replaces it.
    constexpr float kUntouched = -7.0f;
    const auto refs = [&] {
        std::vector<bool> untouched;
        for (const auto& z : task->zoom_controllers) untouched.push_back(z->ref.load() == kUntouched);
        return untouched;
    };
    for (auto& z : task->zoom_controllers) z->ref.store(kUntouched);
    ask(55, "\x03");
    ask(67, "\x03");
    EXPECT_EQ(refs(), (std::vector<bool>{true, true, true}));
    ask(43, "\x03");
    EXPECT_EQ(refs(), (std::vector<bool>{false, true, true}));
}

TEST_F(OptionCommandTest, SwitchingTheChosenBoxesZoomOffResetsTheDigitalZoom) {
    constexpr int kDigitalZoom = 469;
    struct Case {
        std::string value;
        size_t zooms;
    };
    // Off twice (also when already off), then on.
    const Case kCases[] = {{std::string(1, '\0'), 1}, {std::string(1, '\0'), 1}, {"\x01", 0}};
    for (const auto& c : kCases) {
        h.cameraSim().clearCommands();
        ask(65, c.value);
        // A marker handled after the command: the camera's command, if any, was sent before it.
        ask(66);
        if (c.zooms) {
            EXPECT_TRUE(eventually([&] { return !h.cameraSim().commands(kDigitalZoom).empty(); }));
        }
        const auto zooms = h.cameraSim().commands(kDigitalZoom);
        EXPECT_EQ(distinctCount(zooms), c.zooms);
        if (!zooms.empty()) {
            EXPECT_EQ(hexOf(zooms[0].payload), "00 00 80 3f ff ff ff ff");
        }
    }
}

// ---- region views -------------------------------------------------------------

class RegionViewTest : public OptionCommandTest {
protected:
    void SetUp() override {
        OptionCommandTest::SetUp();
        // Each test starts from an empty list.
        AiOptions::Instance().controller_option->update(
            [](AiControllerOptionData& d) { d.human_controller.untracked_views.clear(); }, true, false);
    }
};

TEST_F(RegionViewTest, ListAddRemoveAndUpdate) {
    const devsim::SimPacket empty = ask(77);
    EXPECT_EQ(empty.descriptor(), kOk);
    EXPECT_TRUE(empty.payload.empty());

    EXPECT_EQ(ask(78, viewRecord(7, 10)).descriptor(), kOk);
    EXPECT_EQ(ask(78, viewRecord(3, 20) + "zzzzzz").descriptor(), kOk);  // bytes after the record are ignored
    EXPECT_EQ(hexOf(ask(77).payload), "07 00 00 00 03 00 00 00");

    // Adding an id again changes the view in its place and keeps its name.
    ask(85, i32(7) + "abc");
    ask(78, viewRecord(7, 30));
    EXPECT_EQ(hexOf(ask(77).payload), "07 00 00 00 03 00 00 00");
    EXPECT_EQ(ask(81, i32(7)).payload, viewRecord(7, 30));
    EXPECT_EQ(ask(84, i32(7)).payload, "abc");

    // A missing id is refused and changes nothing.
    for (const int cmdid : {79, 80, 81, 84, 85, 88}) {
        SCOPED_TRACE(cmdid);
        const std::string payload = cmdid == 80 ? viewRecord(99, 1) : i32(99);
        EXPECT_EQ(errorCode(ask(cmdid, payload)), 12);
    }
    EXPECT_EQ(hexOf(ask(77).payload), "07 00 00 00 03 00 00 00");

    EXPECT_EQ(ask(80, viewRecord(3, 40)).descriptor(), kOk);
    EXPECT_EQ(ask(81, i32(3)).payload, viewRecord(3, 40));
    EXPECT_EQ(ask(79, i32(7)).descriptor(), kOk);
    EXPECT_EQ(hexOf(ask(77).payload), "03 00 00 00");
}

TEST_F(RegionViewTest, ShortRecordsAreRefused) {
    EXPECT_EQ(errorCode(ask(78, viewRecord(7, 10).substr(0, 23))), 11);
    EXPECT_EQ(errorCode(ask(79, i32(7).substr(0, 3))), 11);
    EXPECT_TRUE(ask(77).payload.empty());
}

TEST_F(RegionViewTest, OutOfRangeAnglesAreRepairedButLoggedAsTheyCame) {
    // No status arrives meanwhile: the pan stored is the one read below.
    h.quiesce();
    LogCapture log;
    ask(78, viewRecord(5, 200.0f));
    EXPECT_TRUE(log.contains("Call Data: "));
    EXPECT_TRUE(log.contains("Preset Data: "));
    const devsim::SimPacket view = ask(81, i32(5));
    float pan = 0;
    std::memcpy(&pan, view.payload.data() + 4, 4);
    EXPECT_EQ(pan, Gimbal::Instance()->get_status().yaw_motor_d);
    h.resume();
}

TEST_F(RegionViewTest, NamesTravelAsRawBytes) {
    ask(78, viewRecord(1, 0));
    // An empty name is a payload of no bytes, which the wire carries as none.
    for (const std::string& name : {std::string(), std::string("abc"), std::string("\x00\xff\x10", 3)}) {
        EXPECT_EQ(ask(85, i32(1) + name).descriptor(), kOk);
        const devsim::SimPacket answer = ask(84, i32(1));
        EXPECT_EQ(answer.descriptor(), name.empty() ? kOk : kOkWithData);
        EXPECT_EQ(answer.payload, name);
    }
    // A stored name that is not Base64 reads as no name.
    AiOptions::Instance().controller_option->update(
        [](AiControllerOptionData& d) { d.human_controller.untracked_views[0].get().name = "**"; }, true,
        false);
    const devsim::SimPacket answer = ask(84, i32(1));
    EXPECT_EQ(answer.descriptor(), kOk);
    EXPECT_TRUE(answer.payload.empty());
}

TEST_F(RegionViewTest, TriggerAnswersAtOnceAndMovesTheGimbal) {
    ask(78, viewRecord(2, 15.0f));
    h.drainAndClear();
    EXPECT_EQ(ask(88, i32(2)).descriptor(), kOk);
    EXPECT_TRUE(h.waitCommands(kGimbalMove, 1));
}

// ---- region limit ---------------------------------------------------------------

TEST(RegionLimitBounds, PairsAreKeptInOrder) {
    struct Case {
        bool lower;  // a new lower bound, else a new upper bound
        float v, other;
        float lo, hi;
    };
    const Case kCases[] = {
        {true, 120, 100, 100, 120},  // a lower bound above the upper swaps them
        {true, -50, 100, -50, 100},      {true, 100, 100, 100, 100},  // equal: both take it
        {false, -150, -100, -150, -100}, {false, 50, -100, -100, 50}, {false, -100, -100, -100, -100},
    };
    for (const auto& c : kCases) {
        const auto pair = c.lower ? bounds_after_lower(c.v, c.other) : bounds_after_upper(c.v, c.other);
        EXPECT_EQ(pair.first, c.lo);
        EXPECT_EQ(pair.second, c.hi);
    }
    // Unordered values: the new value fills the pair of a lower bound, the
    // old lower bound that of an upper bound.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(std::isnan(bounds_after_lower(nan, 1).first) &&
                std::isnan(bounds_after_lower(nan, 1).second));
    EXPECT_EQ(bounds_after_upper(nan, 1), std::make_pair(1.0f, 1.0f));
}

TEST_F(OptionCommandTest, BoundSettersKeepTheAxisInOrder) {
    ASSERT_TRUE(singleton_FrameReader()->is_landscape());
    ASSERT_TRUE(landscape);
    for (const int reset : {318, 319, 320, 321}) ask(reset, "zz");  // the factory range; a payload is ignored
    LogCapture log;
    ask(304, f32(120.0f));
    EXPECT_TRUE(log.contains("pan min = 100, pan max = 120"));
    EXPECT_EQ(hexOf(ask(305).payload), "00 00 c8 42");
    EXPECT_EQ(hexOf(ask(307).payload), "00 00 f0 42");
    ask(310, f32(-40.0f));
    EXPECT_TRUE(log.contains("pitch min = -40, pitch max = -30"));

    // Refused bounds change nothing.
    const std::string before = hexOf(ask(305).payload);
    EXPECT_EQ(errorCode(ask(304, f32(std::numeric_limits<float>::quiet_NaN()))), 11);
    EXPECT_EQ(errorCode(ask(306, f32(std::numeric_limits<float>::infinity()))), 11);
    EXPECT_EQ(errorCode(ask(308, std::string("\x00\x00\x80", 3))), 11);
    EXPECT_EQ(hexOf(ask(305).payload), before);
}

TEST_F(OptionCommandTest, GettersWithAPayloadAnswerTheFrameOrientationsDefault) {
    ask(304, f32(10.0f));
    struct Case {
        bool landscape;
        std::string panMin;
    };
    const Case kCases[] = {{false, "00 00 70 c2"}, {true, "00 00 c8 c2"}};  // -60, -100
    for (const auto& c : kCases) {
        singleton_FrameReader()->set_view_mode(c.landscape);
        LogCapture log;
        EXPECT_EQ(hexOf(ask(305, "\x01").payload), c.panMin);
        EXPECT_TRUE(log.contains("get default value."));
    }
    EXPECT_EQ(hexOf(ask(305).payload), hexOf(f32(10.0f)));
    LogCapture log;
    EXPECT_EQ(ask(315, std::string(1, '\0')).payload, viewRecord(0, 0));
    EXPECT_TRUE(log.contains("get default view."));
}

TEST_F(OptionCommandTest, InitViewIsStoredRepairedAndResetToTheDefault) {
    h.quiesce();
    ask(314, viewRecord(4, 200.0f, 5.0f, 2.0f) + "zzzzzz");
    const AiControllerItemData human = AiOptions::Instance().controller_option->get().human_controller;
    EXPECT_EQ(human.init_view.get().pan, Gimbal::Instance()->get_status().yaw_motor_d);
    h.resume();
    EXPECT_EQ(human.init_view.get().pitch, 5.0f);
    EXPECT_TRUE(human.init_view.get().name.empty());
    EXPECT_EQ(human.init_view.actions().bytes(), PresetActions().bytes());

    ask(312, "\x02");
    EXPECT_EQ(hexOf(ask(313).payload), "01");
    ask(316);
    EXPECT_EQ(ask(315).payload, viewRecord(0, 0));
}

TEST_F(OptionCommandTest, InitViewTriggerAnswersAtOnce) {
    ask(314, viewRecord(0, -20.0f));
    h.drainAndClear();
    EXPECT_EQ(ask(317).descriptor(), kOk);
    EXPECT_TRUE(h.waitCommands(kGimbalMove, 1));
}

}  // namespace
