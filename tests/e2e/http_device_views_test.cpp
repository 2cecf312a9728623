// The camera and gimbal views of the HTTP interface, end to end: the real
// vordad beside the device simulator's camera and gimbal, asked over
// loopback with the plain HTTP client; the commands' packets are read where
// they arrive, at the simulated devices.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Settings/USetings.pb.h"
#include "kelo_core/Helper.h"
#include "sim/CameraModule.h"
#include "sim/GimbalModule.h"
#include "sim/PacketLink.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/Hex.h"
#include "support/HttpClient.h"
#include "support/TempDir.h"

namespace {

// Both routes take a POST whose JSON body names the command in "cmd", matched case for case, and
// answer their status to a GET.
constexpr const char* kCameraRoute = "/zemrix/vexa5/ai/camera";
constexpr const char* kGimbalRoute = "/zemrix/vexa5/ai/gimbal";
// Start-up of an unloaded plain build, generously.
constexpr int kStartMs = 8000;
// A command's packet at the simulator.
constexpr int kPacketMs = 2000;
// Long enough for a packet to have shown up if one had been sent.
constexpr int kQuietMs = 300;
// Compared whole against the reply body of each refused roll command.
constexpr const char* kRollRemoved = "cannot set in this version: roll is removed.";
// The gimbal's speed-and-time command.
constexpr int kSpeedTime = 5;
// The aging test's route moves, and its wait before the first.
constexpr int kSpeedMotorDegree = 10;
// Added to kPacketMs when waiting for the aging test's first route move, since the test pauses
// before it moves.
constexpr int kAgingStartMs = 3000;

// Reads the number that follows the last listening line, so the newest announcement wins; atoi
// stops at the first non-digit, so "...127.0.0.1:38217\n" gives 38217. It gives 0 when the line is
// missing, which start() treats as a failure.
std::uint16_t httpPort(const std::string& output) {
    const std::string key = "HTTP server listening on 127.0.0.1:";
    const size_t at = output.rfind(key);
    return at == std::string::npos ? 0
                                   : static_cast<std::uint16_t>(std::atoi(output.c_str() + at + key.size()));
}

// vordad on a copy of the bundled binary root (its ports left to the system,
// the aging test's tunables set) beside the simulator's camera and gimbal.
class DeviceViewsTest : public ::testing::Test {
protected:
    // Works on a copy of the deploy tree so the edits below touch only this test's files. The link
    // is started with both modules before start(), because start() waits for the service's
    // start-up packets to reach the simulator.
    void SetUp() override {
        root = dir.path() + "/bin";
        std::filesystem::copy(DEPLOY_DIR, root, std::filesystem::copy_options::recursive);
        // With both ports 0 the HTTP port is known only from the log line, which is why httpPort
        // reads it from the output.
        editJson(root + "/config/common/default.json", [](nlohmann::json& doc) {
            doc["AIPrivateServer"]["port"] = 0;
            doc["HttpServer"]["port"] = 0;
        });
        editJson(root + "/config/common/param_landscape.json", [](nlohmann::json& doc) {
            doc["Gimbal_SlowAGT_speed"] = 14;
            doc["Gimbal_SlowAGT_delta_speed_th"] = 3;
            doc["Gimbal_AGT_Pitch_Spd"] = 60;
            doc["Gimbal_AGT_Pan_Spd"] = 60;
            doc["Gimbal_AGT_Check_Interval_Factor"] = 2;
            doc["Gimbal_AGT_Check_Error"] = 1;
        });
        router.addModule(camera);
        router.addModule(gimbal);
        router.start();
        start();
    }

    // Ends the service before the simulator's link, the reverse of the order SetUp started them
    // in.
    void TearDown() override {
        service.reset();
        router.stop();
    }

    // parse throws on a malformed file, which fails the fixture; the file is then rewritten whole
    // with two-space indents.
    static void editJson(const std::string& path, const std::function<void(nlohmann::json&)>& edit) {
        auto doc = nlohmann::json::parse(filebuffer::read(path));
        edit(doc);
        std::ofstream(path, std::ios::trunc) << doc.dump(2);
    }

    // Runs once from SetUp and again on each restart; every launch writes to its own output file
    // (output1.txt, output2.txt, ...), so the lines waited on below come from this run.
    void start() {
        // What start-up sends is told apart from what a test sends by
        // clearing before the service starts, not after.
        gimbal->clearCommands();
        camera->clearCommands();
        std::filesystem::create_directories(dir.path() + "/user");
        std::filesystem::create_directories(dir.path() + "/logs");
        // The user and log directories exist before launch because the arguments point the service
        // at them; VORDA_IPC_DIR names the temporary directory that also holds the link's two
        // sockets.
        service = std::make_unique<ChildProcess>(
            VORDAD_PATH,
            std::vector<std::string>{"--binaryRootPath=" + root, "--userdataRootPath=" + dir.path() + "/user",
                                     "--glogLogDir=" + dir.path() + "/logs", "--glogStderrThreshold=INFO"},
            std::map<std::string, std::string>{{"VORDA_IPC_DIR", dir.path()}},
            dir.path() + "/output" + std::to_string(++starts) + ".txt");
        // Both waits share kStartMs each, so a slow start-up may take up to twice that before the
        // port is known.
        ASSERT_TRUE(service->waitForOutput("VORDA Init Successfully.", kStartMs)) << service->output();
        // The server listens from a thread of its own, maybe after start-up ended.
        ASSERT_TRUE(service->waitForOutput("HTTP server listening on 127.0.0.1:", kStartMs))
            << service->output();
        port = httpPort(service->output());
        ASSERT_NE(port, 0) << service->output();
        // Start-up's own gimbal moves are over before a test looks: the
        // move to the init view has reached the simulator (on a loaded
        // machine its job sends it well after the log line) and the gimbal
        // has stopped.
        ASSERT_TRUE(service->waitForOutput("Move Gimbal to Init Position.", kStartMs)) << service->output();
        // Command 460 is the zoom-ratio packet the camera test expects from SetZoomRatio; seeing
        // it together with a gimbal command shows start-up's traffic has reached the simulator.
        ASSERT_TRUE(eventually([&] { return !gimbal->commands().empty() && !camera->commands(460).empty(); },
                               kStartMs))
            << service->output();
        // The gimbal must stay still for 300 ms at a stretch, retried until kStartMs runs out;
        // only then are the start-up packets cleared, so each test sees its own packets alone.
        ASSERT_TRUE(eventually([&] { return staysFalse([&] { return moving(); }, 300); }, kStartMs));
        gimbal->clearCommands();
        camera->clearCommands();
    }

    // Ends the service, switches the gimbal option's pan inversion in the
    // settings it wrote, and starts it again.
    void restartWithPanInverted(bool inverted) {
        ::kill(service->pid(), SIGTERM);
        // The settings file is read only after the process has ended, so it holds what the service
        // wrote on the way out.
        int status = 0;
        ASSERT_TRUE(service->wait(kStartMs, status));
        const std::string path = dir.path() + "/user/userSetting.pb.bin";
        USettings::AiAllSettings all;
        ASSERT_TRUE(all.ParseFromString(filebuffer::read(path)));
        // Both orientations get the same value, so the inversion holds whichever one the service
        // loads.
        for (auto* settings : {all.mutable_landscape_settings(), all.mutable_portrait_settings()}) {
            settings->mutable_gimbal_options()->mutable_pan_control_inverted()->set_value(inverted);
        }
        ASSERT_TRUE(filebuffer::write(path, all.SerializeAsString(), false));
        // start() clears the simulator again and waits for a fresh port, which the tests then use.
        start();
    }

    // Any axis above 0.01 in either direction counts as moving.
    bool moving() const {
        const auto v = gimbal->velocity();
        return std::abs(v.yaw) > 0.01f || std::abs(v.pitch) > 0.01f || std::abs(v.roll) > 0.01f;
    }

    HttpReply post(const char* route, const std::string& body) {
        return httpRequest(port, "POST", route, body);
    }

    // Status and content type are checked as side expectations; parsing without exceptions gives a
    // discarded value on bad JSON, so callers' value() lookups fall back instead of throwing.
    nlohmann::json get(const char* route) {
        const HttpReply reply = httpRequest(port, "GET", route);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("content-type"), "application/json; charset=utf-8");
        return nlohmann::json::parse(reply.body, nullptr, false);
    }

    // The camera's mirror and flip, as the service's polled status shows them.
    void setCamera(bool mirror, bool flip) {
        camera->setMirror(mirror);
        camera->setFlip(flip);
        // Waits until the service's polled status shows the new mirror and flip, so a gimbal
        // command posted next is signed by them rather than by the old state.
        ASSERT_TRUE(eventually([&] {
            const auto doc = get(kCameraRoute);
            return doc.value("mirror", -1) == (mirror ? 1 : 0) && doc.value("flip", -1) == (flip ? 1 : 0);
        }));
    }

    // The payloads of the gimbal commands `cmdid` since the last clear, as hex.
    std::vector<std::string> gimbalPayloads(int cmdid) const {
        // Hex text lets a payload be compared with spaced strings such as "00 01".
        std::vector<std::string> out;
        for (const auto& c : gimbal->commands(cmdid)) out.push_back(hexOf(c.payload));
        return out;
    }
    std::vector<std::string> cameraPayloads(int cmdid) const {
        std::vector<std::string> out;
        for (const auto& c : camera->commands(cmdid)) out.push_back(hexOf(c.payload));
        return out;
    }

    // Declared before root and router, whose initialisers call dir.path(); members are built in
    // declaration order and destroyed in reverse, so service goes first and the directory last.
    TempDir dir;
    std::string root;
    devsim::PacketLink router{dir.path() + "/9999.sock", dir.path() + "/8888.sock"};
    std::shared_ptr<devsim::CameraModule> camera = std::make_shared<devsim::CameraModule>();
    std::shared_ptr<devsim::GimbalModule> gimbal = std::make_shared<devsim::GimbalModule>();
    std::unique_ptr<ChildProcess> service;
    std::uint16_t port = 0;
    // Numbers the output files, one per launch.
    int starts = 0;
};

// ---- camera ------------------------------------------------------------------

TEST_F(DeviceViewsTest, CameraCommandsReachTheCamera) {
    struct Case {
        const char* body;
        int cmdid;
        const char* payload;  // hex
    };
    // Payloads are little-endian: SetZoomRatio sends speed as 16 bits, then the ratio in
    // thousandths, so 0.5 raised to 1.0 gives 1000 = e8 03 and "2.5" gives 2500 = c4 09. Snapshot
    // mode 258 keeps its low byte, 02, and rotation -1 becomes ff.
    const Case kCases[] = {
        {R"({"cmd":"Record","enable":true})", 452, ""},
        {R"({"cmd":"Record","enable":"0"})", 453, ""},
        {R"({"cmd":"Snapshot","mode":258})", 454, "02"},
        // Below the least ratio: asked as 1.0.
        {R"({"cmd":"SetZoomRatio","speed":1,"ratio":0.5})", 460, "01 00 e8 03 00 00"},
        {R"({"cmd":"SetZoomRatio","speed":"3","ratio":"2.5"})", 460, "03 00 c4 09 00 00"},
        {R"({"cmd":"StopZoom"})", 461, ""},
        {R"({"cmd":"SetMirror","mirror":true})", 457, "01"},
        {R"({"cmd":"SetFlip","flip":false})", 458, "00"},
        {R"({"cmd":"SetMirrorFlip","mirror":false,"flip":true})", 459, "00 01"},
        {R"({"cmd":"SetRotation","rotation":-1})", 456, "ff"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.body);
        // Clearing per case leaves only this case's packet under its command id.
        camera->clearCommands();
        const HttpReply reply = post(kCameraRoute, c.body);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "");
        ASSERT_TRUE(eventually([&] { return !camera->commands(c.cmdid).empty(); }, kPacketMs));
        EXPECT_EQ(cameraPayloads(c.cmdid).front(), c.payload);
    }
    // The zoom line shows the values as read from the body's strings: "3" and "2.5".
    EXPECT_TRUE(service->waitForOutput("speed = 3, ratio = 2.5", kPacketMs));
    EXPECT_TRUE(service->waitForOutput("mirror: false, flip: true", kPacketMs));
    EXPECT_TRUE(service->waitForOutput("record action: stop", kPacketMs));
}

// Posting the same zoom or stop twice must yield two packets at the camera: an unchanged request
// is sent again, not dropped.
TEST_F(DeviceViewsTest, RepeatedZoomsAreForcedThrough) {
    for (const char* body : {R"({"cmd":"SetZoomRatio","speed":1,"ratio":2})", R"({"cmd":"StopZoom"})"}) {
        SCOPED_TRACE(body);
        camera->clearCommands();
        ASSERT_EQ(post(kCameraRoute, body).status, 200);
        ASSERT_EQ(post(kCameraRoute, body).status, 200);
        EXPECT_TRUE(eventually([&] { return camera->commands().size() >= 2; }, kPacketMs));
    }
}

// A parsed object keeps its members sorted by key, so the expected list is alphabetical and its
// comparison checks both the names and the count of fifteen.
TEST_F(DeviceViewsTest, CameraGetAnswersItsFifteenMembers) {
    const auto doc = get(kCameraRoute);
    ASSERT_TRUE(doc.is_object());
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"drange", "dratio", "flip", "fps", "height", "mainWorkMode",
                                              "mirror", "orange", "oratio", "range", "ratio", "record",
                                              "rotation", "subWorkMode", "width"}));
}

// ---- member failures, both views ------------------------------------------------

TEST_F(DeviceViewsTest, AFailingMemberAnswers400AndSendsNothing) {
    struct Case {
        const char* route;
        const char* body;
        const char* answer;
    };
    // Missing members, wrong JSON types and unconvertible strings each give their own text; a
    // command name in the wrong case answers 400 with an empty body.
    const Case kCases[] = {
        {kCameraRoute, R"({"cmd":"SetZoomRatio","ratio":2.5})", "speed not found"},
        {kCameraRoute, R"({"cmd":"SetZoomRatio","speed":"fast","ratio":2.5})", "cannot convert fast"},
        {kCameraRoute, R"({"cmd":"SetZoomRatio","speed":1.5,"ratio":2.5})",
         "data parse error for field speed"},
        {kCameraRoute, R"({"cmd":"Record"})", "enable not found"},
        {kCameraRoute, R"({"cmd":"SetMirrorFlip","mirror":true})", "flip not found"},
        {kCameraRoute, R"({"cmd":"SetRotation","rotation":null})", "data parse error for field rotation"},
        {kCameraRoute, R"({"cmd":"record","enable":true})", ""},
        {kGimbalRoute, R"({"cmd":"setSpeed","roll":1,"pitch":2})", "yaw not found"},
        {kGimbalRoute, R"({"cmd":"setSpeed","roll":1,"pitch":"x","yaw":3})", "cannot convert x"},
        {kGimbalRoute,
         R"({"cmd":"setSpeedTime","rollSpeed":0,"pitchSpeed":10,"yawSpeed":20,"rollMs":1,"pitchMs":2})",
         "yawMs not found"},
        {kGimbalRoute,
         R"({"cmd":"setTimeEulerDegree","rollMs":1,"pitchMs":2,"yawMs":3,"rollDegree":true,"pitchDegree":0,"yawDegree":0})",
         "data parse error for field rollDegree"},
        {kGimbalRoute, R"({"cmd":"calibrate","mode":2.5})", "data parse error for field mode"},
        {kGimbalRoute, R"({"cmd":"lock","lock":1})", "data parse error for field lock"},
        {kGimbalRoute, R"({"cmd":"lock"})", "lock not found"},
        {kGimbalRoute, R"({"cmd":"setSpeedSensitivity","mode":"abc"})", "cannot convert abc"},
        {kGimbalRoute, R"({"cmd":"setView"})", "mode not found"},
        {kGimbalRoute, R"({"cmd":"trimRollDegree","degree":[1]})", "data parse error for field degree"},
        {kGimbalRoute, R"({"cmd":"SetSpeed","roll":1,"pitch":2,"yaw":3})", ""},
        {kGimbalRoute, R"({"cmd":"setYawRange","mode":"x"})", "cannot convert x"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.body);
        const HttpReply reply = post(c.route, c.body);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, c.answer);
    }
    // After all the refusals, neither the gimbal nor the zoom command may arrive within kQuietMs.
    EXPECT_TRUE(
        staysFalse([&] { return !gimbal->commands().empty() || !camera->commands(460).empty(); }, kQuietMs))
        << gimbal->commands().size();
    // 452 to 461 covers every camera command id the camera test sends.
    for (int id = 452; id <= 461; ++id) EXPECT_TRUE(camera->commands(id).empty()) << id;
    // The commands announced themselves and logged no value.
    const std::string out = service->output();
    // The gimbal speed command's name was logged, but none of the value lines that successful
    // commands write, so each refusal came before its values were logged.
    EXPECT_NE(out.find("HTTP_SET_GIMBAL_SPEED"), std::string::npos);
    EXPECT_EQ(out.find("roll/pitch/yaw"), std::string::npos);
    EXPECT_EQ(out.find("speed = "), std::string::npos);
    EXPECT_EQ(out.find("set view mode: "), std::string::npos);
}

// ---- gimbal ------------------------------------------------------------------

TEST_F(DeviceViewsTest, GimbalCommandsReachTheGimbal) {
    struct Case {
        const char* body;
        int cmdid;
        const char* payload;  // hex
        const char* log;
    };
    // Angles and speeds are signed 16-bit hundredths, roll then pitch then yaw: pitch -1.5 gives
    // -150 = 6a ff and yaw -30.25 gives -3025 = 2f f4. Time commands send degrees, times in ms and
    // then tenths of the times, each cut toward zero: 100.9 gives 100 = 64 00 and its tenth 10 =
    // 0a 00; -999 gives 19 fc and its tenth -99 = 9d ff.
    const Case kCases[] = {
        {R"({"cmd":"setSpeed","roll":0,"pitch":-1.5,"yaw":20})", 4, "00 00 6a ff d0 07",
         "roll/pitch/yaw = 0/-1.5/20"},
        {R"({"cmd":"setEulerDegree","roll":0,"pitch":10,"yaw":"-30.25"})", 2, "00 00 e8 03 2f f4",
         "roll/pitch/yaw Degree = 0/10/-30.25"},
        {R"({"cmd":"setMotorDegree","roll":1,"pitch":2,"yaw":3})", 3, "64 00 c8 00 2c 01",
         "roll/pitch/yaw Degree = 1/2/3"},
        {R"({"cmd":"setSpeedEulerDegree","rollSpeed":0,"pitchSpeed":5,"yawSpeed":6,"rollDegree":0,"pitchDegree":7,"yawDegree":8})",
         6, "00 00 f4 01 58 02 00 00 bc 02 20 03", "roll/pitch/yaw Speed = 0/5/6, Degree = 0/7/8"},
        {R"({"cmd":"setSpeedMotorDegree","rollSpeed":0,"pitchSpeed":5,"yawSpeed":6,"rollDegree":0,"pitchDegree":7,"yawDegree":8})",
         10, "00 00 f4 01 58 02 00 00 bc 02 20 03", ""},
        // The times, then a tenth of each: 999 gives 99, 5 gives 0.
        {R"({"cmd":"setTimeEulerDegree","rollMs":999,"pitchMs":5,"yawMs":100.9,"rollDegree":0,"pitchDegree":1,"yawDegree":2})",
         8, "00 00 64 00 c8 00 e7 03 05 00 64 00 63 00 00 00 0a 00",
         "roll/pitch/yaw Time(ms) = 999/5/100.9, Degree = 0/1/2"},
        {R"({"cmd":"setTimeMotorDegree","rollMs":-999,"pitchMs":0,"yawMs":0,"rollDegree":0,"pitchDegree":1,"yawDegree":2})",
         9, "00 00 64 00 c8 00 19 fc 00 00 00 00 9d ff 00 00 00 00", ""},
        // Times beyond the int range stop at its bounds before the gimbal
        // codec keeps their low 16 bits; a tenth of each is formed in double.
        {R"({"cmd":"setTimeMotorDegree","rollMs":"1e10","pitchMs":-1e10,"yawMs":0,"rollDegree":0,"pitchDegree":1,"yawDegree":2})",
         9, "00 00 64 00 c8 00 ff ff 00 00 00 00 00 ca 00 36 00 00", ""},
        {R"({"cmd":"lock","lock":true})", 34, "07", "lock mode: true"},
        {R"({"cmd":"lock","lock":"0"})", 34, "00", "lock mode: false"},
        {R"({"cmd":"reset"})", 35, "01", "HTTP_GIMBAL_RESET"},
        {R"({"cmd":"calibrate","mode":258})", 38, "02", "calibration mode: 258"},
        {R"({"cmd":"resetFactory"})", 39, "01", "HTTP_GIMBAL_RESET_FACTORY"},
        {R"({"cmd":"stop"})", 7, "01", "HTTP_GIMBAL_STOP"},
        {R"({"cmd":"setSpeedSensitivity","mode":25})", 36, "14 14 14", "set sensitivity mode: 25"},
        {R"({"cmd":"setSpeedInterpMode","mode":"1"})", 37, "01", "set interp mode: 1"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.body);
        gimbal->clearCommands();
        const HttpReply reply = post(kGimbalRoute, c.body);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "");
        ASSERT_TRUE(eventually([&] { return !gimbal->commands(c.cmdid).empty(); }, kPacketMs));
        EXPECT_EQ(gimbalPayloads(c.cmdid).front(), c.payload);
        // An empty log text skips the log check for that case.
        if (*c.log) {
            EXPECT_TRUE(service->waitForOutput(c.log, kPacketMs)) << c.log;
        }
    }
}

TEST_F(DeviceViewsTest, RollCommandsAreRefusedAndTheYawRangeIsNotSent) {
    struct Case {
        const char* body;
        int status;
        const char* answer;
        int cmdid;  // what the gimbal receives; 0: nothing
        const char* log;
    };
    // Each roll command answers 400, yet exitTrimRoll still sends command 33; setYawRange answers
    // 200 and sends nothing.
    const Case kCases[] = {
        {R"({"cmd":"setView","mode":true})", 400, kRollRemoved, 0, "set view mode: portrait"},
        {R"({"cmd":"setView","mode":false})", 400, kRollRemoved, 0, "set view mode: landscape"},
        {R"({"cmd":"trimRollDegree","degree":"2.5"})", 400, kRollRemoved, 0, "trim roll degree: 2.5"},
        {R"({"cmd":"saveTrimRoll"})", 400, kRollRemoved, 0, ""},
        {R"({"cmd":"exitTrimRoll"})", 400, kRollRemoved, 33, ""},
        {R"({"cmd":"setYawRange","mode":7})", 200, "", 0, "set yaw range mode: 7"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.body);
        gimbal->clearCommands();
        const HttpReply reply = post(kGimbalRoute, c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.answer);
        if (*c.log) {
            EXPECT_TRUE(service->waitForOutput(c.log, kPacketMs)) << c.log;
        }
        // Cases that send nothing must leave the gimbal without any packet for kQuietMs.
        if (c.cmdid == 0) {
            EXPECT_TRUE(staysFalse([&] { return !gimbal->commands().empty(); }, kQuietMs));
            continue;
        }
        ASSERT_TRUE(eventually([&] { return !gimbal->commands(c.cmdid).empty(); }, kPacketMs));
        // Only the exitTrimRoll case gets here: one packet, command 33, payload 87.
        EXPECT_EQ(gimbalPayloads(c.cmdid).front(), "87");
        EXPECT_EQ(gimbal->commands().size(), 1u);
    }
}

// The speed-and-time command's pan and tilt speeds follow the picture: the
// option's pan inversion and the camera's mirror turn the pan round, the
// camera's flip the tilt. Times are cut toward zero and logged as read.
TEST_F(DeviceViewsTest, SpeedTimeSignsFollowTheOptionAndTheCamera) {
    // Speeds 0, 10, 20 become 0, 1000 = e8 03 and 2000 = d0 07; times 99.9, 100, -0.5 are cut to
    // 99 = 63 00, 100 = 64 00 and 0.
    const char* const kBody =
        R"({"cmd":"setSpeedTime","rollSpeed":0,"pitchSpeed":10,"yawSpeed":20,"rollMs":99.9,"pitchMs":100,"yawMs":-0.5})";
    struct Case {
        bool inverted, mirrored, flipped;
        const char* payload;  // hex: speeds roll, pitch, yaw; times roll, pitch, yaw
    };
    // With nothing set the yaw speed goes out negated, 30 f8 = -2000. Mirroring and pan inversion
    // each turn it back once, so the two together cancel; flipping alone negates the pitch to 18
    // fc.
    const Case kCases[] = {
        {false, false, false, "00 00 e8 03 30 f8 63 00 64 00 00 00"},
        {false, true, false, "00 00 e8 03 d0 07 63 00 64 00 00 00"},
        {false, false, true, "00 00 18 fc 30 f8 63 00 64 00 00 00"},
        {false, true, true, "00 00 18 fc d0 07 63 00 64 00 00 00"},
        {true, false, false, "00 00 e8 03 d0 07 63 00 64 00 00 00"},
        {true, true, false, "00 00 e8 03 30 f8 63 00 64 00 00 00"},
        {true, false, true, "00 00 18 fc d0 07 63 00 64 00 00 00"},
        {true, true, true, "00 00 18 fc 30 f8 63 00 64 00 00 00"},
    };
    // Tracks the inversion the running service was started with; the cases are ordered so it
    // restarts only once, between the fourth and fifth.
    bool inverted = false;
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string("inverted ") + (c.inverted ? "1" : "0") + " mirrored " +
                     (c.mirrored ? "1" : "0") + " flipped " + (c.flipped ? "1" : "0"));
        if (c.inverted != inverted) {
            ASSERT_NO_FATAL_FAILURE(restartWithPanInverted(c.inverted));
            inverted = c.inverted;
        }
        ASSERT_NO_FATAL_FAILURE(setCamera(c.mirrored, c.flipped));
        gimbal->clearCommands();
        const HttpReply reply = post(kGimbalRoute, kBody);
        EXPECT_EQ(reply.status, 200);
        ASSERT_TRUE(eventually([&] { return !gimbal->commands(kSpeedTime).empty(); }, kPacketMs));
        EXPECT_EQ(gimbalPayloads(kSpeedTime).front(), c.payload);
        const std::string mirrorLine =
            std::string("camera_mirror: ") + (c.mirrored ? "1, pan inv: 1" : "0, pan inv: 0");
        const std::string flipLine =
            std::string(", camera_flip: ") + (c.flipped ? "1, pitch inv: 1" : "0, pitch inv: 0");
        EXPECT_TRUE(service->waitForOutput(mirrorLine, kPacketMs)) << mirrorLine;
        EXPECT_TRUE(service->waitForOutput(flipLine, kPacketMs)) << flipLine;
        // Each launch has its own output, so the inversion notice appears exactly when this run
        // was started inverted.
        EXPECT_EQ(service->output().find("pan control is inverted.") != std::string::npos, c.inverted);
    }
    EXPECT_TRUE(
        service->waitForOutput("roll/pitch/yaw Speed = 0/10/20, Time(ms) = 99.9/100/-0.5", kPacketMs));
}

// Command 10 is the aging test's route move; the test pauses kAgingStartMs before the first one.
TEST_F(DeviceViewsTest, TheAgingTestStartsAndStops) {
    // No test running: stop answers all the same.
    EXPECT_EQ(post(kGimbalRoute, R"({"cmd":"stopAgingTest"})").status, 200);

    ASSERT_EQ(post(kGimbalRoute, R"({"cmd":"startAgingTest"})").status, 200);
    // After its pause the test moves the gimbal to its route's first point.
    EXPECT_TRUE(
        eventually([&] { return !gimbal->commands(kSpeedMotorDegree).empty(); }, kAgingStartMs + kPacketMs))
        << service->output();
    // A second start while it runs: refused by the test, answered all the same.
    EXPECT_EQ(post(kGimbalRoute, R"({"cmd":"startAgingTest"})").status, 200);

    ASSERT_EQ(post(kGimbalRoute, R"({"cmd":"stopAgingTest"})").status, 200);
    // Ended: no further route moves.
    gimbal->clearCommands();
    // After the stop, neither a route move nor a speed command (id 4) may arrive for a full
    // second.
    EXPECT_TRUE(staysFalse(
        [&] { return !gimbal->commands(kSpeedMotorDegree).empty() || !gimbal->commands(4).empty(); }, 1000));
}

// Seven members are checked by name and the total is held at 28; the raw body shows the status is
// pretty-printed with two-space indents.
TEST_F(DeviceViewsTest, GimbalGetAnswersTheStatusAndVersions) {
    const auto doc = get(kGimbalRoute);
    ASSERT_TRUE(doc.is_object());
    for (const char* key :
         {"roll_euler_d", "yaw_motor_d", "baseStatus", "view", "yawRange", "mainVersion", "escYawSeqID"})
        EXPECT_TRUE(doc.contains(key)) << key;
    EXPECT_EQ(doc.size(), 28u);
    const HttpReply raw = httpRequest(port, "GET", kGimbalRoute);
    EXPECT_EQ(raw.body.substr(0, 4), "{\n  ");
}

}  // namespace
