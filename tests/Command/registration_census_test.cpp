// The census of the command registrations after start-up: every (command
// set, command id) that the registrars install, from one table of the
// command families, and which of them take in the acknowledges of commands
// the service sends itself.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Device/AIStatusFixture.h"
#include "Proto/rpcHandlerCenter.h"
#include "StartUpHandlers.h"
#include "kelo_core/Clock.h"
#include "support/LogCapture.h"

namespace {

constexpr int kCensusGimbalSet = 3;
constexpr int kCensusAiSet = 4;

// One family of registrations: ids first..last of a command set, and whether
// they are acknowledge checkers.
struct Family {
    const char* what;
    int cmdset, first, last;
    bool checker;
};

// The families in the order of the command table, then the option families
// of whiteboard, desktop view, look-down view, hand tracking, face,
// re-identification and hand pose.
const Family kFamilies[] = {
    {"AI common commands", kCensusAiSet, 1, 2, false},
    {"status notice acknowledge", kCensusAiSet, 3, 3, true},
    {"AI common commands", kCensusAiSet, 4, 4, false},
    {"result and status notice acknowledges", kCensusAiSet, 5, 6, true},
    {"AI common commands", kCensusAiSet, 7, 7, false},
    {"target notice acknowledge", kCensusAiSet, 8, 8, true},
    {"AI common commands", kCensusAiSet, 9, 10, false},
    {"target actions", kCensusAiSet, 16, 21, false},
    {"AI-ready notice acknowledge", kCensusAiSet, 256, 256, true},
    {"send switch-off, frame dump", kCensusAiSet, 257, 258, false},
    {"user command", kCensusAiSet, 288, 288, false},
    {"gimbal aging test", kCensusAiSet, 384, 386, false},
    {"aging-test result acknowledge", kCensusAiSet, 387, 387, true},
    {"camera records and requests", kCensusAiSet, 448, 451, false},
    {"camera command acknowledges", kCensusAiSet, 452, 454, true},
    {"hand-pose result acknowledge", kCensusAiSet, 455, 455, true},
    {"camera command acknowledges", kCensusAiSet, 456, 461, true},
    {"camera zoom and view records", kCensusAiSet, 462, 465, false},
    {"camera error report acknowledge", kCensusAiSet, 466, 466, true},
    {"service view, frame analysis, manual zoom", kCensusAiSet, 475, 477, false},
    {"host's direct camera commands", kCensusAiSet, 416, 423, false},
    {"host's direct gimbal commands", kCensusAiSet, 400, 408, false},
    {"gimbal status notice acknowledge", kCensusAiSet, 409, 409, true},
    {"host's direct gimbal commands", kCensusAiSet, 410, 412, false},
    {"gimbal presets", kCensusAiSet, 225, 234, false},
    {"gimbal presets", kCensusAiSet, 236, 238, false},
    {"gimbal presets", kCensusAiSet, 246, 251, false},
    {"auto-framing options", kCensusAiSet, 208, 218, false},
    {"tracking-controller options", kCensusAiSet, 32, 40, false},
    {"tracking-controller options", kCensusAiSet, 86, 87, false},
    {"per-class framing options", kCensusAiSet, 41, 76, false},
    {"region views", kCensusAiSet, 77, 81, false},
    {"region views", kCensusAiSet, 84, 85, false},
    {"region views", kCensusAiSet, 88, 88, false},
    {"region limits", kCensusAiSet, 304, 321, false},
    {"gimbal status", kCensusGimbalSet, 1, 1, false},
    {"gimbal command acknowledges", kCensusGimbalSet, 2, 10, true},
    {"gimbal command acknowledges", kCensusGimbalSet, 32, 40, true},
    {"gimbal command acknowledges", kCensusGimbalSet, 42, 42, true},
    {"gimbal command acknowledges", kCensusGimbalSet, 63, 63, true},
    {"gimbal version", kCensusGimbalSet, 64, 64, false},
    {"whiteboard options", kCensusAiSet, 96, 99, false},
    {"desktop-view options", kCensusAiSet, 112, 116, false},
    {"look-down options", kCensusAiSet, 117, 119, false},
    {"hand-tracking options", kCensusAiSet, 128, 155, false},
    {"face options", kCensusAiSet, 160, 162, false},
    {"re-identification options", kCensusAiSet, 176, 178, false},
    {"hand-pose options", kCensusAiSet, 193, 202, false},
    {"hand-pose options", kCensusAiSet, 205, 207, false},
};

using Key = std::pair<int, int>;

std::set<Key> keysOf(bool checkersOnly) {
    std::set<Key> keys;
    for (const Family& f : kFamilies) {
        if (checkersOnly && !f.checker) continue;
        for (int id = f.first; id <= f.last; ++id) {
            EXPECT_TRUE(keys.emplace(f.cmdset, id).second) << f.what << ": " << id << " listed twice";
        }
    }
    return keys;
}

// Made before the first test's fixture makes the devices, so that it sees
// every registration.
LogCapture* g_registrationLog = nullptr;

class RegistrationLogEnvironment : public ::testing::Environment {
public:
    void SetUp() override { g_registrationLog = new LogCapture; }
    void TearDown() override {
        delete g_registrationLog;
        g_registrationLog = nullptr;
    }
};

const auto* const kRegistrationLogEnvironment =
    ::testing::AddGlobalTestEnvironment(new RegistrationLogEnvironment);

class RegistrationCensus : public AIStatusTest {
protected:
    void SetUp() override {
        AIStatusTest::SetUp();
        registerStartUpHandlersOnce();
    }
};

TEST_F(RegistrationCensus, EveryCommandOfTheTableIsRegisteredOnce) {
    const std::set<Key> expected = keysOf(false);
    EXPECT_EQ(expected.size(), 251u);
    size_t onGimbalSet = 0;
    for (const Key& k : expected) onGimbalSet += k.first == kCensusGimbalSet;
    EXPECT_EQ(onGimbalSet, 22u);
    EXPECT_EQ(expected.size() - onGimbalSet, 229u);
    EXPECT_EQ(keysOf(true).size(), 38u);

    std::set<Key> registered;
    for (const Key& k : rpcHandlerCenter::Instance().keys()) registered.insert(k);
    for (const Key& k : expected) {
        EXPECT_TRUE(registered.count(k)) << "not registered: set " << k.first << " id " << k.second;
    }
    for (const Key& k : registered) {
        EXPECT_TRUE(expected.count(k))
            << "registered beyond the table: set " << k.first << " id " << k.second;
    }
    ASSERT_NE(g_registrationLog, nullptr);
    EXPECT_FALSE(g_registrationLog->contains("This Command Handler has been existed"));
}

// A checker takes a failed acknowledge in with its two ERROR lines and a
// clean one without a word; every other handler of the table has something
// to say about one of the two.
TEST_F(RegistrationCensus, TheCheckersAreThoseOfTheTable) {
    const std::set<Key> checkers = keysOf(true);
    timesource::ManualTime time;
    h.settle();
    LogCapture log;
    const auto errorsAfter = [&](const Key& k, bool failed) {
        time.advance(std::chrono::seconds(1));  // a log-limit window of its own
        log.clear();
        devsim::SimPacket ack = GimbalHarness::packet(devsim::kDevCamera, devsim::kAck, k.second, "", failed);
        ack.cmdset = k.first;
        h.send(ack);
        h.sync();
        // The handlers' lines about the packet, not those of the service's
        // own traffic and watchdogs (the time jumps), nor the transceiver's
        // report of an acknowledge that answers nothing it sent, which comes
        // before the handler runs.
        char tag[64];
        std::snprintf(tag, sizeof tag, "CAMERA -> AI, %s, CmdID=0x%x,",
                      k.first == kCensusGimbalSet ? "GIMBAL" : "AI", k.second);
        const auto aboutThePacket = [&tag](const std::string& text) {
            if (text.find("Recv acknowledge after its record has been removed") != std::string::npos)
                return false;
            return text.find(tag) != std::string::npos || text.rfind("packet find error. ", 0) == 0 ||
                   text.rfind("Payload size invalid", 0) == 0;
        };
        std::vector<std::string> errors;
        for (const auto& line : log.lines()) {
            if (line.severity == google::GLOG_ERROR && aboutThePacket(line.text)) errors.push_back(line.text);
        }
        return errors;
    };
    for (const Key& k : keysOf(false)) {
        const auto failed = errorsAfter(k, true);
        const bool tookFailure =
            failed.size() == 2 && failed[1].find("packet find error. ") != std::string::npos;
        const auto clean = errorsAfter(k, false);
        const bool quietOnClean = clean.empty();
        EXPECT_EQ(tookFailure && quietOnClean, checkers.count(k) == 1)
            << "set " << k.first << " id " << k.second << "; failed: " << failed.size() << " lines"
            << (failed.empty() ? "" : ", first " + failed[0])
            << "; clean: " << (clean.empty() ? "quiet" : clean[0]);
    }
}

}  // namespace
