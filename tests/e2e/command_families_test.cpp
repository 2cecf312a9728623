// The option and auxiliary command families end to end: the real vordad
// beside the device simulator, the app's requests sent through the
// simulator's requester, and what the service does as seen from outside:
// the answers' bytes, the packets the simulated gimbal and camera receive,
// the log lines and the settings file.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ServiceOnLink.h"
#include "Settings/USetings.pb.h"
#include "kelo_core/Helper.h"
#include "sim/CameraModule.h"
#include "sim/GimbalModule.h"
#include "sim/PacketLink.h"
#include "sim/Requester.h"
#include "support/Bytes.h"
#include "support/Eventually.h"
#include "support/Hex.h"

namespace {

using devsim::Answer;
using devsim::Request;

using testsupport::f32;
using testsupport::i32;

constexpr int kGetVersion = 1;
constexpr uint8_t kOk = 0x08;
constexpr uint8_t kOkWithData = 0x28;
constexpr uint8_t kFailed = 0x88;

// Gimbal commands.
constexpr int kGimbalSpeed = 4;
constexpr int kGimbalStop = 7;
constexpr int kGimbalTimedAngles = 8;
constexpr int kGimbalMove = 63;  // to a stored position

std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (const int v : values) s.push_back(static_cast<char>(v));
    return s;
}

// The 24-byte view record: id, pan, pitch, roll, ratio, base pitch.
std::string viewRecord(int32_t id, float pan, float pitch = 0) {
    return i32(id) + f32(pan) + f32(pitch) + f32(0) + f32(1.0f) + f32(0);
}

// One request of a table and the answer it must get.
struct Exchange {
    int cmdid;
    std::string payload;
    int code;                    // option 0 of the answer; 0 when absent
    std::string answerHex;       // the answer's payload
    const char* line = nullptr;  // a log line the request leads to
};

// The service beside the simulated camera and gimbal on a link in this
// process; the test speaks for the app through a Requester. One service
// serves all the cases of a test.
class CommandFamiliesTest : public ServiceOnLinkTest {
protected:
    using ServiceOnLinkTest::ask;

    Answer ask(int cmdid, const std::string& payload = "") { return ask(fromApp(cmdid, payload)); }

    // Every packet sent before has been handled once the version is answered.
    void marker() { ask(kGetVersion); }

    void run(const Exchange& e) {
        SCOPED_TRACE(e.cmdid);
        const Answer a = ask(e.cmdid, e.payload);
        EXPECT_EQ(a.descriptor, e.code != 0 ? kFailed : e.answerHex.empty() ? kOk : kOkWithData);
        EXPECT_EQ(a.code, e.code);
        EXPECT_EQ(hexOf(a.payload), e.answerHex);
        if (e.line) {
            EXPECT_TRUE(service->waitForOutput(e.line, kAnswerMs)) << e.line;
        }
    }

    void runAll(const std::vector<Exchange>& table) {
        for (const auto& e : table) run(e);
    }

    // True once the gimbal received `cmdid` with `payload` (any payload when
    // not given) since its commands were last cleared.
    bool gimbalGets(int cmdid, std::optional<std::string> payload = std::nullopt, int ms = kAnswerMs) {
        return eventually(
            [&] {
                for (const auto& c : gimbal->commands(cmdid))
                    if (!payload || c.payload == *payload) return true;
                return false;
            },
            ms);
    }
    bool cameraGets(int cmdid, std::optional<std::string> payload = std::nullopt, int ms = kAnswerMs) {
        return eventually(
            [&] {
                for (const auto& c : camera->commands(cmdid))
                    if (!payload || c.payload == *payload) return true;
                return false;
            },
            ms);
    }
};

TEST_F(CommandFamiliesTest, ControllerOptions) {
    ASSERT_NO_FATAL_FAILURE(startService());
    // A refused set leaves the stored value as it was, where an accepted one
    // is written. (The file as a whole may be written meanwhile by start-up's
    // own steps, so the value is compared, not the bytes.)
    const auto cropRatios = [&] {
        const auto all = settingsIn(settingsPath());
        if (!all) return std::vector<float>{};
        return std::vector<float>{all->landscape_settings().auto_framing_options().max_crop_ratio().value(),
                                  all->portrait_settings().auto_framing_options().max_crop_ratio().value()};
    };
    const std::vector<float> before = cropRatios();
    ASSERT_EQ(before.size(), 2u);
    run({211, std::string("\x00\x00\x80", 3), 11, ""});
    marker();
    EXPECT_EQ(cropRatios(), before);
    run({211, f32(-1.5f), 0, ""});
    EXPECT_TRUE(eventually([&] { return cropRatios() != before; }, kAnswerMs));

    runAll({
        {33, "\x02", 0, ""},
        {34, "", 0, "01"},
        {86, "\x03", 12, "", "Data invalid: 3"},
        {209, "\x05", 0, ""},
        {210, "", 0, "05 00 00 00"},
        {47, bytes({0x00, 0x00, 0x00, 0x3f}), 0, "", "Call Data: 0.5"},  // clamped to 0.16
        {48, "", 0, "0a d7 23 3e"},
    });

    // The whole controller's read-all is not supported; the reason keeps its NUL.
    const Answer all = ask(32);
    EXPECT_EQ(all.descriptor, kFailed);
    const devsim::SimOption* reason = all.packet.findOption(devsim::kOptReason);
    ASSERT_NE(reason, nullptr);
    EXPECT_EQ(reason->value, std::string("not support", 12));

    // Switching the control off stops the gimbal a moment later.
    gimbal->clearCommands();
    run({33, std::string(1, '\0'), 0, ""});
    EXPECT_TRUE(gimbalGets(kGimbalStop, std::nullopt, 1000));

    // Switching the chosen box's control off resets the camera's zoom.
    camera->clearCommands();
    run({65, std::string(1, '\0'), 0, ""});
    EXPECT_TRUE(cameraGets(469));
}

TEST_F(CommandFamiliesTest, Presets) {
    ASSERT_NO_FATAL_FAILURE(startService());
    runAll({
        {237, "", 0, ""},
        {229, viewRecord(7, 0), 0, ""},
        {229, viewRecord(3, 0), 0, ""},
        {237, "", 0, "07 03"},
        {234, bytes({0x07, 0, 0, 0, 0x61, 0x62, 0x63}), 0, ""},
        {236, i32(7), 0, "61 62 63"},
        {236, i32(99), 12, ""},
    });

    // A view where the gimbal already is: the move is reached at once, the
    // camera gets the view's actions and the controller comes back on.
    const std::string actions(40, '\x04');
    const auto here = gimbal->angles();
    run({229, viewRecord(5, here.yaw, here.pitch), 0, ""});
    run({246, i32(5) + actions, 0, ""});
    camera->clearCommands();
    const size_t from = service->output().size();
    run({231, i32(5), 0, ""});
    ASSERT_TRUE(cameraGets(484, actions, 15000)) << service->output();
    ASSERT_TRUE(eventually(
        [&] { return service->output().find("Gimbal Controller is enabled.", from) != std::string::npos; },
        15000));
    expectInOrder(service->output().substr(from),
                  {"preset is reached, workmode is set by camera.", "Gimbal Controller is enabled."});
}

TEST_F(CommandFamiliesTest, RegionViewsAndLimits) {
    ASSERT_NO_FATAL_FAILURE(startService());
    runAll({
        {77, "", 0, ""},
        {78, viewRecord(7, 10), 0, ""},
        {78, viewRecord(3, 20), 0, ""},
        {77, "", 0, "07 00 00 00 03 00 00 00"},
        {79, i32(99), 12, ""},
        {80, viewRecord(99, 1), 12, ""},
        {77, "", 0, "07 00 00 00 03 00 00 00"},
        // A lower bound above the factory upper one swaps them.
        {304, bytes({0x00, 0x00, 0xf0, 0x42}), 0, "", "pan min = 100, pan max = 120"},
        {305, "", 0, "00 00 c8 42"},
        {307, "", 0, "00 00 f0 42"},
    });

    // The trigger answers before the move it starts.
    gimbal->clearCommands();
    run({88, i32(7), 0, ""});
    EXPECT_TRUE(gimbalGets(kGimbalMove));
}

// The region views stop at 255, as the gimbal presets do: a 256th is refused
// with code 12 and not stored, while a view already there can still be changed.
TEST_F(CommandFamiliesTest, RegionViewsStopAt255) {
    ASSERT_NO_FATAL_FAILURE(startService());
    for (int id = 1; id <= 255; ++id) {
        const Answer a = ask(78, viewRecord(id, 0));
        ASSERT_EQ(a.code, 0) << id;
    }
    run({78, viewRecord(256, 0), 12, ""});
    run({81, i32(256), 12, ""});
    run({78, viewRecord(255, 10), 0, ""});
    run({81, i32(255), 0, hexOf(viewRecord(255, 10))});
    EXPECT_EQ(ask(77).payload.size(), 4u * 255);
}

// A name of up to 255 bytes is taken by both renames; a longer one is
// answered 11 and nothing is stored, whether or not the id is there.
TEST_F(CommandFamiliesTest, NamesOfMoreThan255BytesAreRefused) {
    ASSERT_NO_FATAL_FAILURE(startService());
    runAll({
        {78, viewRecord(1, 0), 0, ""},
        {229, viewRecord(1, 0), 0, ""},
    });
    // Region views: rename 85, name 84; gimbal presets: rename 234, name 236.
    const std::string longest(255, 'n');
    runAll({
        {85, i32(1) + longest + "n", 11, ""},
        {85, i32(9) + longest + "n", 11, ""},
        {234, i32(1) + longest + "n", 11, ""},
        {234, i32(9) + longest + "n", 11, ""},
    });
    for (const int get : {84, 236}) EXPECT_EQ(ask(get, i32(1)).payload, "") << get;
    runAll({
        {85, i32(1) + longest, 0, ""},
        {234, i32(1) + longest, 0, ""},
        {84, i32(1), 0, hexOf(longest)},
        {236, i32(1), 0, hexOf(longest)},
    });
}

TEST_F(CommandFamiliesTest, AuxCommands) {
    // The gimbal's aging test runs on tunables the bundled parameters lack.
    const std::string params = makeBinaryRoot() + "/config/common/param_landscape.json";
    auto doc = nlohmann::json::parse(filebuffer::read(params));
    doc["Gimbal_SlowAGT_speed"] = 10;
    doc["Gimbal_SlowAGT_delta_speed_th"] = 1;
    doc["Gimbal_AGT_Pitch_Spd"] = 30;
    doc["Gimbal_AGT_Pan_Spd"] = 30;
    doc["Gimbal_AGT_Check_Interval_Factor"] = 2;
    doc["Gimbal_AGT_Check_Error"] = 5;
    std::ofstream(params, std::ios::trunc) << doc.dump(2);
    ASSERT_NO_FATAL_FAILURE(startService());

    // Target selection is not supported: code -1 and the reason with its NUL.
    const Answer target = ask(16, std::string(8, 'z'));
    EXPECT_EQ(target.descriptor, kFailed);
    const devsim::SimOption* code = target.packet.findOption(devsim::kOptError);
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(hexOf(code->value), "ff ff");
    const devsim::SimOption* reason = target.packet.findOption(devsim::kOptReason);
    ASSERT_NE(reason, nullptr);
    EXPECT_EQ(reason->value, std::string("not support", 12));

    // The host's camera commands are passed on.
    struct Passed {
        int cmdid;
        std::string payload;
        int cameraCmd;
        std::string sentHex;
    };
    const Passed kPassed[] = {
        {418, bytes({0x14, 0, 0, 0, 0x00, 0x00, 0x00, 0x3f}), 460, "14 00 e8 03 00 00"},
        {420, "\x02", 457, "01"},
    };
    for (const auto& p : kPassed) {
        SCOPED_TRACE(p.cmdid);
        camera->clearCommands();
        run({p.cmdid, p.payload, 0, ""});
        // The service may send zooms of its own meanwhile (its start-up zoom
        // on a slow machine): the passed-on command is looked for among them.
        const auto passed = [&] {
            for (const auto& c : camera->commands(p.cameraCmd))
                if (hexOf(c.payload) == p.sentHex) return true;
            return false;
        };
        EXPECT_TRUE(eventually(passed, kAnswerMs))
            << hexOf(camera->commands(p.cameraCmd).empty() ? std::string()
                                                           : camera->commands(p.cameraCmd).back().payload);
    }

    // The aging test starts once, has no result yet, and stops.
    runAll({
        {384, i32(1) + i32(60), 0, "", "gimbal aging test start: type 1, seconds 60"},
        {384, i32(1) + i32(60), 12, "", "gimbal aging test already running: start refused."},
        {384, std::string(7, '\0'), 11, ""},
        {386, "", 0, "00 00"},
        {385, "", 0, ""},
        // This service runs without video: the frame dump has no frame to write.
        {258, "", 0, ""},
    });

    // The service polls the camera on its own...
    const size_t polled = camera->commands().size();
    ASSERT_TRUE(eventually([&] { return camera->commands().size() > polled; }, kStartMs));
    // ... until its sending is switched off for good: requests are still
    // answered, but the devices hear nothing more from it.
    run({257, "", 0, ""});
    marker();
    const size_t toCamera = camera->commands().size();
    const size_t toGimbal = gimbal->commands().size();
    run({420, "\x02", 0, ""});
    marker();
    EXPECT_TRUE(staysFalse(
        [&] { return camera->commands().size() > toCamera || gimbal->commands().size() > toGimbal; }, 1500));
}

TEST_F(CommandFamiliesTest, GimbalAuxCommands) {
    ASSERT_NO_FATAL_FAILURE(startService());
    struct Passed {
        int cmdid;
        std::string payload;
        int gimbalCmd;
        std::string sentTailHex;  // the last bytes of the gimbal command
    };
    const Passed kPassed[] = {
        {402, f32(1) + f32(2) + f32(3), kGimbalSpeed, "64 00 c8 00 d4 fe"},  // 1, 2, -3 degrees/s
        {406, i32(25) + i32(-25) + i32(1000) + f32(0) + f32(0) + f32(0), kGimbalTimedAngles,
         "02 00 fe ff 64 00"},
        {412, "whatever", kGimbalStop, ""},
    };
    for (const auto& p : kPassed) {
        SCOPED_TRACE(p.cmdid);
        gimbal->clearCommands();
        run({p.cmdid, p.payload, 0, ""});
        ASSERT_TRUE(gimbalGets(p.gimbalCmd));
        const std::string sent = gimbal->commands(p.gimbalCmd).at(0).payload;
        const size_t tail = p.sentTailHex.empty() ? 0 : (p.sentTailHex.size() + 1) / 3;
        ASSERT_GE(sent.size(), tail);
        EXPECT_EQ(hexOf(sent.substr(sent.size() - tail)), p.sentTailHex);
    }
    run({400, std::string(11, '\0'), 11, ""});
    EXPECT_EQ(ask(408, "any").payload.size(), 24u);
}

TEST_F(CommandFamiliesTest, SharedOptionFrameAndHandTracking) {
    ASSERT_NO_FATAL_FAILURE(startService());
    // A set is answered on the request's SEQ with no options and no payload,
    // and gestures are stored for both orientations.
    Request set;
    set.cmdid = 201;
    set.payload = bytes({0x00, 0x00, 0xc0, 0x3f});
    const auto sent = requester.send(set);
    ASSERT_TRUE(sent);
    const auto answer = requester.wait(*sent, testsupport::scaledMs(kAnswerMs));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->seq, sent->packet.seq);
    EXPECT_EQ(answer->descriptor, kOk);
    EXPECT_TRUE(answer->packet.options.empty());
    EXPECT_TRUE(answer->payload.empty());
    EXPECT_TRUE(service->waitForOutput("Call Data: 1.5", kAnswerMs));
    EXPECT_TRUE(eventually(
        [&] {
            const auto all = settingsIn(settingsPath());
            return all &&
                   all->landscape_settings().handpose_options().handpose_zoom_ratio().value() == 1.5f &&
                   all->portrait_settings().handpose_options().handpose_zoom_ratio().value() == 1.5f;
        },
        kAnswerMs));

    runAll({
        {202, "", 0, "00 00 c0 3f"},
        {115, std::string(37, '\0'), 11, ""},
        {129, bytes({0x00, 0x00, 0x48, 0x42}), 0, "", "pan min = 45, pan max = 50"},
    });

    // An empty set is refused with code 10 and no reason.
    const Answer empty = ask(97);
    EXPECT_EQ(empty.descriptor, kFailed);
    const devsim::SimOption* code = empty.packet.findOption(devsim::kOptError);
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(hexOf(code->value), "0a 00");
    EXPECT_EQ(empty.packet.findOption(devsim::kOptReason), nullptr);

    // An id nobody serves is not answered.
    Request unserved;
    unserved.cmdid = 203;
    unserved.payload = "\x01";
    const auto none = requester.send(unserved);
    ASSERT_TRUE(none);
    marker();
    EXPECT_FALSE(requester.wait(*none, 0));

    // Hand tracking switched off stops the gimbal; its view trigger moves it.
    gimbal->clearCommands();
    run({155, std::string(1, '\0'), 0, ""});
    EXPECT_TRUE(gimbalGets(kGimbalStop, std::string("\x01")));
    gimbal->clearCommands();
    run({150, "", 0, ""});
    EXPECT_TRUE(gimbalGets(kGimbalMove));
}

}  // namespace
