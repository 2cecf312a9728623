// The hand-pose, whiteboard, desktop-view, look-down, face, re-identification
// and hand-tracking option commands as real packets from the simulator.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>

#include "OptionCommandFixture.h"
#include "Tasks/TaskHandTracker.h"
#include "Tasks/TaskWhiteBoard.h"
#include "support/LogCapture.h"

namespace {

using namespace optiontest;


// ---- the frame, on the hand-pose commands -----------------------------------------

TEST_F(OptionCommandTest, TheFrameAnswersWithTheRequestsHeaderAndTokens) {
    // 201 with 1.5: answered ACK, devices swapped, same SEQ and word, no options or payload.
    LogCapture log;
    devsim::SimPacket p = request(201, devsim::kSyncCon, f32(1.5f), kApp);
    // The answer's descriptor must keep these low bits, as kOk | 2 below shows.
    p.lowBits = 2;
    const uint16_t seq = h.send(p);
    devsim::SimPacket a;
    ASSERT_TRUE(h.waitAnswer(kAiSet, 201, seq, &a));
    EXPECT_EQ(a.descriptor(), kOk | 2);
    EXPECT_EQ(a.sender, devsim::kDevAi);
    EXPECT_EQ(a.receiver, kApp);
    EXPECT_TRUE(a.options.empty());
    EXPECT_TRUE(a.payload.empty());
    EXPECT_TRUE(log.contains("Call Data: 1.5"));
    // Gestures act the same in both orientations.
    const auto file = storedFile();
    EXPECT_EQ(file.landscape_settings().handpose_options().handpose_zoom_ratio().value(), 1.5f);
    EXPECT_EQ(file.portrait_settings().handpose_options().handpose_zoom_ratio().value(), 1.5f);
    // 1.5f is 0x3fc00000, sent little-endian as 00 00 c0 3f.
    EXPECT_EQ(hexOf(ask(202).payload), "00 00 c0 3f");

    struct Case {
        std::string senderToken;  // empty: none
        bool asyncToken;
        bool echoesSender;
    };
    // A six-byte sender token comes back as the receive token and a five-byte one does not; an
    // async token comes back as the same raw bytes.
    const Case kCases[] = {{"abcdef", false, true}, {"abcde", false, false}, {"", true, false}};
    for (const auto& c : kCases) {
        devsim::SimPacket q = request(194, devsim::kSyncCon, "", kApp);
        if (!c.senderToken.empty()) q.options.push_back({devsim::kOptSenderToken, c.senderToken});
        if (c.asyncToken) q.options.push_back({devsim::kOptAsyncToken, std::string("\x34\x12", 2)});
        const uint16_t s = h.send(q);
        devsim::SimPacket r;
        ASSERT_TRUE(h.waitAnswer(kAiSet, 194, s, &r));
        const devsim::SimOption* peer = r.findOption(devsim::kOptRecvToken);
        EXPECT_EQ(peer != nullptr, c.echoesSender);
        if (peer) { EXPECT_EQ(peer->value, c.senderToken); }
        const devsim::SimOption* async = r.findOption(devsim::kOptAsyncToken);
        EXPECT_EQ(async != nullptr, c.asyncToken);
        if (async) { EXPECT_EQ(hexOf(async->value), "34 12"); }
    }
}

TEST_F(OptionCommandTest, SetsOfEveryPacketTypeStoreAndOnlyRequestsAreAnswered) {
    struct Case {
        int pktType;
        bool stores;
    };
    const Case kCases[] = {{devsim::kNon, true}, {devsim::kAsyncProcess, true}, {devsim::kAck, false}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.pktType);
        // Clears the switch first, so "01" can only come from the unanswered set.
        ask(193, std::string(1, '\0'));
        tell(193, "\x7f", c.pktType);
        EXPECT_EQ(hexOf(ask(194, "any").payload), c.stores ? "01" : "00");
    }
    // Every byte but 0 is true.
    for (const int byte : {2, 128, 255}) {
        ask(197, std::string(1, '\0'));
        // Bytes after the first are ignored.
        ask(197, std::string(1, static_cast<char>(byte)) + "zz");
        EXPECT_EQ(hexOf(ask(198).payload), "01");
    }
}

TEST_F(OptionCommandTest, AnEmptySetIsRefusedBeforeItsNameLine) {
    LogCapture log;
    const uint16_t seq = h.send(request(97, devsim::kSyncCon, "", kApp));
    devsim::SimPacket a;
    ASSERT_TRUE(h.waitAnswer(kAiSet, 97, seq, &a));
    EXPECT_EQ(a.descriptor(), kFailed);
    // Error 10 as a little-endian 16-bit value, and no reason option.
    EXPECT_EQ(hexOf(a.findOption(devsim::kOptError)->value), "0a 00");
    EXPECT_EQ(a.findOption(devsim::kOptReason), nullptr);
    std::ostringstream ending;
    ending << "SEQ=0x" << std::hex << seq << ", Msg = payload empty.";
    EXPECT_TRUE(log.contains(ending.str(), google::GLOG_ERROR));
    // The refusal comes before the command's name line is logged.
    EXPECT_FALSE(log.contains("AI_OPTION_WHITEBOARD_SET_DRC_ENABLED"));
    for (const int id : {203, 204}) tell(id, "\x01", devsim::kSyncCon);
}

TEST_F(OptionCommandTest, SingleSwitchOptionsAreSetReadAndExported) {
    struct Case {
        int set, get, all;
    };
    // -1 marks an option with no read-all command, which the check below skips.
    const Case kCases[] = {{97, 98, 96}, {118, 119, 117}, {161, 162, 160}, {177, 178, 176}, {113, 114, -1}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.set);
        for (const std::string& value : {std::string("\x02"), std::string(1, '\0')}) {
            EXPECT_EQ(ask(c.set, value).descriptor(), kOk);
            const std::string expected = value[0] ? "01" : "00";
            EXPECT_EQ(hexOf(ask(c.get).payload), expected);
            if (c.all > 0) { EXPECT_EQ(hexOf(ask(c.all, "zz").payload), expected); }
        }
    }
}

// A full view record: id, euler flag, eight floats, the name and its NUL.
std::string fullView(int32_t id, float pan, const std::string& name) {
    // 4 + 1 + 8 × 4 = 37 bytes before the name, so an empty name gives a 38-byte record.
    std::string r = i32(id) + std::string(1, '\0') + f32(pan) + f32(0) + f32(0) + f32(1) + f32(0.5f) +
                    f32(0.5f) + f32(1) + f32(0);
    return r + name + std::string(1, '\0');
}

TEST_F(OptionCommandTest, DesktopViewTakesAFullRecordAndKeepsTheOtherField) {
    ask(113, "\x01");
    EXPECT_EQ(ask(115, fullView(3, 10, "")).descriptor(), kOk);
    EXPECT_EQ(ask(116).payload, fullView(3, 10, ""));
    EXPECT_EQ(hexOf(ask(114).payload), "01");  // 115 keeps the switch
    EXPECT_EQ(ask(115, fullView(4, 20, "desk")).descriptor(), kOk);
    // 112 answers the switch byte followed by the view record.
    EXPECT_EQ(ask(112).payload, "\x01" + fullView(4, 20, "desk"));
    ask(113, std::string(1, '\0'));
    EXPECT_EQ(ask(116).payload, fullView(4, 20, "desk"));  // 113 keeps the view

    struct Refusal {
        std::string payload;
        const char* line;
    };
    // 37 bytes lack the NUL entirely and fail the size check; 40 bytes have name bytes but no NUL
    // and fail to parse, as does a name that is not UTF-8.
    const Refusal kRefusals[] = {
        {fullView(5, 0, "").substr(0, 37), "payload size invalid."},
        {fullView(5, 0, "abc").substr(0, 40), "payload parse failed."},         // no NUL in bytes 37-39
        {fullView(5, 0, std::string("\xff\xfe", 2)), "payload parse failed."},  // a name that is not UTF-8
    };
    for (const auto& r : kRefusals) {
        LogCapture log;
        EXPECT_EQ(errorCode(ask(115, r.payload)), 11);
        EXPECT_TRUE(log.contains(r.line, google::GLOG_ERROR));
    }
    EXPECT_EQ(ask(116).payload, fullView(4, 20, "desk"));
}

TEST_F(OptionCommandTest, WhiteboardInvokeRestartsTheTaskAndStoresNothing) {
    const auto before = storedFile();
    for (const bool laser : {true, false}) {
        ask(99, std::string(1, laser ? '\x01' : '\0'));
        EXPECT_EQ(singleton_TaskWhiteBoard()->laser_wanted.load() != 0, laser);
    }
    EXPECT_EQ(errorCode(ask(99)), 10);
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(storedFile(), before));
}

// ---- hand tracking -----------------------------------------------------------------

class HandTrackingCommandTest : public OptionCommandTest {
protected:
    void SetUp() override {
        OptionCommandTest::SetUp();
        // Resets the hand-tracking options before each test.
        for (const int reset : {149, 151, 152, 153, 154}) ask(reset);
    }
};

TEST_F(HandTrackingCommandTest, LimitsStayOrdered) {
    LogCapture log;
    ask(129, f32(50.0f));
    EXPECT_TRUE(log.contains("pan min = 45, pan max = 50"));
    // Bytes 0–15 are the floats 45, 50, -30, 30 (pan min and max, pitch min and max), and bytes
    // 16–19 are view id -1. The remainder is compared to itself from hex offset 60, which is 20
    // bytes × 3 characters.
    EXPECT_EQ(hexOf(ask(128).payload), "00 00 34 42 00 00 48 42 00 00 f0 c1 00 00 f0 41 ff ff ff ff " +
                                           hexOf(ask(128).payload).substr(60));

    struct Case {
        int cmdid;
        float v;
        float min, max;  // of the axis afterwards, from -45 / 45 or -30 / 30
    };
    // A new minimum above the maximum swaps the two, and an equal one sets both; for example, 129
    // with 50 against the maximum 45 gives 45 and 50.
    const Case kCases[] = {
        {129, -50, -50, 45}, {129, 45, 45, 45}, {131, -50, -50, -45}, {131, -45, -45, -45},
        {131, 60, -45, 60},  {133, 30, 30, 30}, {135, -40, -40, -30}, {133, -40, -40, 30},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.cmdid) + " " + std::to_string(c.v));
        for (const int reset : {151, 152, 153, 154}) ask(reset);
        ask(c.cmdid, f32(c.v) + "zzzz");
        // The minimum getters are 130 for pan and 134 for pitch, and each maximum getter is two
        // ids on.
        const int get = c.cmdid < 133 ? 130 : 134;
        EXPECT_EQ(ask(get).payload, f32(c.min));
        EXPECT_EQ(ask(get + 2).payload, f32(c.max));
    }
    EXPECT_EQ(errorCode(ask(129, f32(1).substr(0, 3))), 11);
}

TEST_F(HandTrackingCommandTest, ReadAllAnswersItsOwnLayoutOrTheDefaults) {
    ask(139, "\xc8");
    EXPECT_EQ(hexOf(ask(140).payload), "c8 00 00 00");
    ask(137, "\x02");
    EXPECT_EQ(hexOf(ask(138).payload), "01");
    // Read-all bytes 20 and 21 carry the two values just set.
    EXPECT_EQ(hexOf(ask(128).payload.substr(20, 2)), "01 c8");
    LogCapture log;
    // A payload on the read-all asks for the defaults instead of the stored values.
    const std::string defaults = ask(128, "\x01").payload;
    EXPECT_TRUE(log.contains("fetch default param for hand tracking."));
    EXPECT_EQ(hexOf(defaults.substr(20)), "00 05 01 01");
    EXPECT_EQ(defaults.substr(0, 4), f32(-45.0f));
}

TEST_F(HandTrackingCommandTest, ViewIsStoredRepairedAndMovedTo) {
    EXPECT_EQ(errorCode(ask(147, viewRecord(2, 10).substr(0, 23))), 11);
    EXPECT_EQ(ask(147, viewRecord(2, 10, 5)).descriptor(), kOk);
    EXPECT_EQ(ask(148).payload, viewRecord(2, 10, 5));
    EXPECT_EQ(hexOf(ask(128).payload.substr(16, 4)), "02 00 00 00");
    LogCapture log;
    EXPECT_EQ(ask(148, "\x01").payload, viewRecord(-1, 0));
    EXPECT_TRUE(log.contains("get default view."));

    h.drainAndClear();
    EXPECT_EQ(ask(150).descriptor(), kOk);
    EXPECT_TRUE(h.waitCommands(kGimbalMove, 1));
    h.drainAndClear();
    // An unanswered trigger moves the gimbal too.
    tell(150, "");
    EXPECT_TRUE(h.waitCommands(kGimbalMove, 1));
}

TEST_F(HandTrackingCommandTest, SwitchingOffStopsTheGimbalUnlessSwitchedOnAgain) {
    const auto tracker = singleton_TaskHandTracker();
    h.drainAndClear();
    ask(155, std::string(1, '\0'));
    EXPECT_TRUE(h.waitCommands(kGimbalStop, 1));
    // The stop sent on switching off carries the single byte 01.
    EXPECT_EQ(hexOf(h.sim().commands(kGimbalStop).at(0).payload), "01");
    EXPECT_FALSE(tracker->is_enabled());

    h.drainAndClear();
    ask(155, "\x01");
    EXPECT_TRUE(eventually([&] { return tracker->is_enabled(); }));
    EXPECT_EQ(errorCode(ask(155)), 10);

    // Off, then on at once: the tracker ends on and the gimbal is not stopped.
    h.drainAndClear();
    ask(155, std::string(1, '\0'));
    ask(155, "\x01");
    // The stop posted by the switch-off is dropped once the tracker is back on, so none reaches
    // the simulator within 600.
    EXPECT_TRUE(staysFalse([&] { return !h.sim().commands(kGimbalStop).empty(); }, 600));
    EXPECT_TRUE(tracker->is_enabled());
}

}  // namespace
