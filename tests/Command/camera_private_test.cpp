// The camera-private commands as real packets from the simulated camera (and
// from the app, which is refused): the AI switches, the factory reset, the
// manual zoom ratio, the camera's and the service's orientation, and the
// checkers of the camera's acknowledges.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Device/AIStatus.h"
#include "Device/AIStatusFixture.h"
#include "Device/Camera.h"
#include "Device/WorkModeManager.h"
#include "Settings/AiOptions.h"
#include "Settings/USetings.pb.h"
#include "Settings/USettingsPB.h"
#include "kelo_core/Clock.h"
#include "kelo_util/FrameReader.h"
#include "sim/Requester.h"
#include "support/LogCapture.h"

namespace {

using devsim::Answer;
using devsim::CameraModule;
using devsim::Request;

constexpr int kAnswerMs = 2000;
constexpr uint8_t kOk = 0x08;
constexpr uint8_t kFailed = 0x88;
constexpr int kGetView = 464;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

Request asApp(Request r) {
    r.sender = devsim::kDevApp;
    return r;
}

Request withPayload(Request r, std::string payload) {
    r.payload = std::move(payload);
    return r;
}

// The settings file as the service last wrote it.
USettings::AiAllSettings storedSettings() {
    std::ifstream in(USettingsPB::Instance()->binary_path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    USettings::AiAllSettings all;
    EXPECT_TRUE(all.ParseFromString(bytes.str()));
    return all;
}

float storedZoomRatio(bool landscape) {
    const USettings::AiAllSettings all = storedSettings();
    const auto& s = landscape ? all.landscape_settings() : all.portrait_settings();
    return s.handpose_options().handpose_zoom_ratio().value();
}

// The work mode as the manager records it, without running a change: the
// handler only reads it.
void setMode(WorkModeEnum mode, unsigned char sub) {
    WorkModeManager* manager = WorkModeManager::Instance();
    std::lock_guard<std::mutex> lock(manager->mode_mutex);
    manager->current_mode = mode;
    manager->tracker_sub_mode.store(sub);
}

class CameraPrivateTest : public AIStatusTest {
protected:
    void SetUp() override {
        AIStatusTest::SetUp();
        // The settings and the options exist before the first view answer,
        // as start-up makes them.
        options();
        // The camera holds its view back from the polls, so that only the
        // test's packets turn the service; answers already on their way are
        // handled before the marker's.
        h.cameraSim().setAnswering(kGetView, false);
        marker();
    }

    void TearDown() override {
        ask(CameraModule::serviceView(true));
        h.cameraSim().setLandscape(true);
        ask(h.cameraSim().viewPush());
        h.cameraSim().setAnswering(kGetView, true);
        setMode(WorkModeEnum::NORMAL, 0);
        camera()->manual_zoom_ratio.store(1.0f);
    }

    Camera* camera() const { return h.camera(); }
    static AiOptions& options() { return AiOptions::Instance(); }

    // Sends `r` and waits for its acknowledge.
    Answer ask(const Request& r) {
        const auto a = requester.request(r, testsupport::scaledMs(kAnswerMs));
        EXPECT_TRUE(a.has_value()) << "no answer to " << r.cmdid;
        return a.value_or(Answer{});
    }

    // Returns once every packet sent before on the link has been handled:
    // the version query changes nothing, and the service keeps the order of
    // each sending device's packets (not across devices), so it is asked as
    // each device the tests speak for.
    void marker() {
        for (const int device : {devsim::kDevApp, devsim::kDevCamera, devsim::kDevGimbal}) {
            Request version;
            version.sender = device;
            version.cmdid = AIStatus::kCmdGetVersion;
            ask(version);
        }
    }

    // Sends `r` and tells whether an acknowledge came by the time a later
    // marker was answered.
    bool answered(const Request& r) {
        const auto sent = requester.send(r);
        EXPECT_TRUE(sent.has_value());
        marker();
        return sent && requester.wait(*sent, 0).has_value();
    }

    devsim::Requester requester{h.router()};
};

// 451: key 0 the AI, key 1 the hand-pose option's cache; other keys are
// logged and answered 0 all the same; a short payload is code 11.
TEST_F(CameraPrivateTest, ConfigAiSwitches) {
    struct Case {
        const char* what;
        std::string payload;
        uint8_t descriptor;
        int code;
        std::function<bool()> stateOk;
        std::string log;  // ERROR; empty: no refusal or key line
    };
    auto aiOn = [this](bool on) { return [this, on] { return status->is_enabled() == on; }; };
    auto handposeOn = [](bool on) { return [on] { return options().handpose_option->get().enable == on; }; };
    const Case cases[] = {
        {"AI off", std::string("\x00\x00", 2), kOk, 0, aiOn(false), ""},
        {"AI on, any non-zero value", std::string("\x00\x07", 2), kOk, 0, aiOn(true), ""},
        {"hand poses off", std::string("\x01\x00", 2), kOk, 0, handposeOn(false), ""},
        {"hand poses on", std::string("\x01\x01", 2), kOk, 0, handposeOn(true), ""},
        {"unknown key", std::string("\x02\x01", 2), kOk, 0, aiOn(true), "Unkonwn Key: 2"},
        {"unknown key 255", std::string("\xff\x00", 2), kOk, 0, aiOn(true), "Unkonwn Key: 255"},
        {"one byte", std::string(1, '\0'), kFailed, 11, aiOn(true), "payload size invalid."},
        {"no payload", "", kFailed, 10, aiOn(true), "payload empty."},
    };
    timesource::ManualTime time;
    LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case in a window of the log limit of its own.
        time.advance(std::chrono::seconds(1));
        log.clear();
        const Answer a = ask(withPayload(CameraModule::configAi(0, 0), c.payload));
        EXPECT_EQ(a.descriptor, c.descriptor);
        EXPECT_EQ(a.code, c.code);
        EXPECT_TRUE(a.payload.empty());
        EXPECT_TRUE(c.stateOk());
        if (c.log.empty()) {
            EXPECT_FALSE(log.contains("CAMERA -> AI, AI, CmdID=0x1c3", google::GLOG_ERROR));
            EXPECT_FALSE(log.contains("Unkonwn Key"));
        } else {
            EXPECT_TRUE(log.contains(c.log, google::GLOG_ERROR));
        }
        EXPECT_EQ(log.contains("CAMERA_PRIVATE_CONFIG_AI, from CAMERA", google::GLOG_WARNING), c.code == 0);
    }
    // The short payload's answer, byte for byte: option 0 is 11 as two bytes.
    const Answer shortOne = ask(withPayload(CameraModule::configAi(0, 0), std::string(1, '\0')));
    const devsim::SimOption* code = shortOne.packet.findOption(devsim::kOptError);
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(hexOf(code->value), "0b 00");
    // NON: acted on, not answered.
    Request quiet = CameraModule::configAi(0, 0);
    quiet.pktType = devsim::kNon;
    EXPECT_FALSE(answered(quiet));
    EXPECT_FALSE(status->is_enabled());
    status->set_enable(true);
}

// The hand-pose switch changes only the cache: the settings file keeps its
// value and a reload of the options brings that back.
TEST_F(CameraPrivateTest, HandposeSwitchIsNotStored) {
    ASSERT_TRUE(options().handpose_option->get().enable);
    ask(CameraModule::configAi(1, 0));
    EXPECT_FALSE(options().handpose_option->get().enable);
    EXPECT_TRUE(storedSettings().landscape_settings().handpose_options().enable().value());
    options().reload();
    EXPECT_TRUE(options().handpose_option->get().enable);
}

// 477 is taken in NORMAL and plain TRACKING only; every ratio that is a
// number is stored unchecked, one that is not is refused with code 11.
TEST_F(CameraPrivateTest, ManualZoomRatio) {
    struct Case {
        const char* what;
        WorkModeEnum mode;
        unsigned char sub;
        std::string payload;
        int code;
        float stored;     // afterwards; the last case's leaves 2.5 or what it stored
        std::string log;  // ERROR, empty for none
    };
    auto f32 = [](float v) { return CameraModule::manualZoomRatio(v).payload; };
    const Case cases[] = {
        {"normal", WorkModeEnum::NORMAL, 0, f32(2.5f), 0, 2.5f, ""},
        {"bytes of 2.5", WorkModeEnum::NORMAL, 0, std::string("\x00\x00\x20\x40", 4), 0, 2.5f, ""},
        {"group", WorkModeEnum::GROUP, 0, f32(3.0f), 0, 2.5f,
         "cannot update manual ratio due to invalid workmode: main = 1, sub = 0"},
        {"tracking sub-mode 1", WorkModeEnum::TRACKING, 1, f32(3.0f), 0, 2.5f,
         "cannot update manual ratio due to invalid workmode: main = 2, sub = 1"},
        {"plain tracking", WorkModeEnum::TRACKING, 0, f32(3.0f), 0, 3.0f, ""},
        {"desktop", WorkModeEnum::DESKTOP, 0, f32(1.5f), 0, 3.0f,
         "cannot update manual ratio due to invalid workmode: main = 4, sub = 0"},
        {"out of the camera's range, unchecked", WorkModeEnum::NORMAL, 0, f32(9.0f), 0, 9.0f, ""},
        {"not a number", WorkModeEnum::NORMAL, 0, f32(kNaN), 11, 9.0f, "payload parse failed."},
        {"infinite", WorkModeEnum::NORMAL, 0, f32(-kInf), 11, 9.0f, "payload parse failed."},
        {"three bytes", WorkModeEnum::NORMAL, 0, std::string(3, '\0'), 11, 9.0f, "payload size invalid."},
        {"longer payload, first four bytes", WorkModeEnum::NORMAL, 0, f32(1.25f) + "zz", 0, 1.25f, ""},
    };
    timesource::ManualTime time;
    LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        time.advance(std::chrono::seconds(1));
        setMode(c.mode, c.sub);
        log.clear();
        const Answer a = ask(withPayload(CameraModule::manualZoomRatio(0), c.payload));
        EXPECT_EQ(a.code, c.code);
        EXPECT_EQ(a.failed, c.code != 0);
        EXPECT_EQ(camera()->manual_zoom_ratio.load(), c.stored);
        if (c.log.empty()) {
            EXPECT_FALSE(log.contains("CAMERA -> AI, AI, CmdID=0x1dd", google::GLOG_ERROR));
            EXPECT_FALSE(log.contains("cannot update manual ratio"));
        } else {
            EXPECT_TRUE(log.contains(c.log, google::GLOG_ERROR));
        }
        EXPECT_EQ(log.contains("CAMERA_PRIVATE_UPDATE_MANUAL_RATIO, from CAMERA", google::GLOG_WARNING),
                  c.code == 0);
    }
    setMode(WorkModeEnum::NORMAL, 0);
    log.clear();
    ask(CameraModule::manualZoomRatio(2.5f));
    EXPECT_TRUE(log.contains("Update Manual Zoom Ratio: 2.5x.", google::GLOG_WARNING));
}

// 475 turns the service only, 465 the camera's flag only; the same view again
// changes and logs nothing beyond the frame.
TEST_F(CameraPrivateTest, ServiceAndCameraViews) {
    ASSERT_TRUE(options().is_landscape());
    ASSERT_TRUE(camera()->is_landscape());
    LogCapture log;
    EXPECT_EQ(ask(CameraModule::serviceView(false)).code, 0);
    EXPECT_FALSE(options().is_landscape());
    EXPECT_FALSE(singleton_FrameReader()->is_landscape());
    EXPECT_TRUE(camera()->is_landscape());
    EXPECT_FALSE(storedSettings().landscape().value());
    EXPECT_EQ(log.find("Set to portrait successfully.", google::GLOG_WARNING).size(), 1u);

    log.clear();
    EXPECT_EQ(ask(CameraModule::serviceView(false)).code, 0);
    EXPECT_EQ(ask(withPayload(CameraModule::serviceView(false), "\x05")).code, 0);
    EXPECT_FALSE(log.contains("Set to "));
    EXPECT_FALSE(options().is_landscape());

    h.cameraSim().setLandscape(false);
    const Answer pushed = ask(h.cameraSim().viewPush());
    EXPECT_EQ(pushed.descriptor, kOk);
    EXPECT_FALSE(camera()->is_landscape());
    EXPECT_TRUE(log.contains("CAMERA_PRIVATE_UPDATE_VIEW_TYPE, from CAMERA", google::GLOG_WARNING));

    // Back: the camera's flag stays portrait.
    EXPECT_EQ(ask(CameraModule::serviceView(true)).code, 0);
    EXPECT_TRUE(options().is_landscape());
    EXPECT_TRUE(singleton_FrameReader()->is_landscape());
    EXPECT_FALSE(camera()->is_landscape());
    EXPECT_TRUE(log.contains("Set to landscape successfully.", google::GLOG_WARNING));
    // An empty view is code 10, the service stays.
    EXPECT_EQ(ask(withPayload(CameraModule::serviceView(false), "")).code, 10);
    EXPECT_TRUE(options().is_landscape());
}

// The answer to the view query turns the camera's flag and, when the service
// runs in the other orientation, the service: once.
TEST_F(CameraPrivateTest, ViewAnswerTurnsTheServiceOnce) {
    LogCapture log;
    const auto portraitLines = [&] { return log.find("Set to portrait successfully.").size(); };
    const auto viewPolls = [&] { return h.cameraSim().commands(kGetView).size(); };
    h.cameraSim().setLandscape(false);
    h.cameraSim().setAnswering(kGetView, true);
    ASSERT_TRUE(eventually([&] { return !options().is_landscape(); }, 3000)) << "no view poll answered";
    EXPECT_FALSE(camera()->is_landscape());
    EXPECT_FALSE(singleton_FrameReader()->is_landscape());
    // Logged once the switch is done.
    EXPECT_TRUE(eventually([&] { return portraitLines() == 1; }));
    // The polls go on with the same answer: nothing more.
    const size_t polled = viewPolls();
    ASSERT_TRUE(eventually([&] { return viewPolls() >= polled + 2; }, 3000));
    marker();
    EXPECT_EQ(portraitLines(), 1u);
    h.cameraSim().setAnswering(kGetView, false);
    marker();
}

// The view answer's checks: a request, a failure, a short payload or another
// device's answer changes nothing and is never answered.
TEST_F(CameraPrivateTest, ViewAnswerChecks) {
    struct Case {
        const char* what;
        int sender;
        int pktType;
        bool failed;
        std::string payload;
        std::string log;
    };
    const Case cases[] = {
        {"from the app", devsim::kDevApp, devsim::kAck, false, "\x01", "refused: camera records"},
        {"from the gimbal", devsim::kDevGimbal, devsim::kAck, false, "\x01", "refused: camera records"},
        {"failed", devsim::kDevCamera, devsim::kAck, true, "\x01", "found error."},
        {"empty", devsim::kDevCamera, devsim::kAck, false, "", "Payload size invalid: 0, required 1"},
        {"a request", devsim::kDevCamera, devsim::kSyncCon, false, "\x01", "should be ack."},
    };
    timesource::ManualTime time;
    LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        time.advance(std::chrono::seconds(1));
        log.clear();
        Request r;
        r.sender = c.sender;
        r.pktType = c.pktType;
        r.cmdid = kGetView;
        r.payload = c.payload;
        devsim::SimPacket p = r.packet();
        p.failed = c.failed;
        p.seq = h.router().nextSeq();
        ASSERT_TRUE(h.router().send(p));
        marker();
        EXPECT_TRUE(log.contains(c.log, google::GLOG_ERROR)) << c.log;
        EXPECT_TRUE(camera()->is_landscape());
        EXPECT_TRUE(options().is_landscape());
        EXPECT_FALSE(log.contains("Set to "));
    }
}

// The commands that reset, switch or turn the service are the camera's
// alone: from any other device they are refused with code 12 and change
// nothing. The camera's device index does not matter.
TEST_F(CameraPrivateTest, CommandsFromOtherDevicesAreRefused) {
    camera()->manual_zoom_ratio.store(1.0f);
    const USettings::AiAllSettings before = storedSettings();
    struct Case {
        Request request;
        const char* name;  // the name line that must not appear
    };
    const Case cases[] = {
        {asApp(CameraModule::factoryReset()), "CAMERA_PRIVATE_RESET_FACTORY"},
        {asApp(CameraModule::configAi(0, 0)), "CAMERA_PRIVATE_CONFIG_AI"},
        {asApp(CameraModule::configAi(1, 0)), "CAMERA_PRIVATE_CONFIG_AI"},
        {asApp(h.cameraSim().viewPush()), "CAMERA_PRIVATE_UPDATE_VIEW_TYPE"},
        {asApp(CameraModule::serviceView(false)), "Set to "},
        {asApp(CameraModule::manualZoomRatio(2.5f)), "CAMERA_PRIVATE_UPDATE_MANUAL_RATIO"},
    };
    timesource::ManualTime time;
    LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        time.advance(std::chrono::seconds(1));
        log.clear();
        Request r = c.request;
        if (r.cmdid == 465) r.payload = "\x01";
        const Answer a = ask(r);
        EXPECT_EQ(a.descriptor, kFailed);
        EXPECT_EQ(a.code, 12);
        EXPECT_TRUE(log.contains("APP -> AI", google::GLOG_ERROR));
        EXPECT_TRUE(
            log.contains("refused: camera commands are accepted from the camera only.", google::GLOG_ERROR));
        EXPECT_FALSE(log.contains(c.name));
    }
    EXPECT_TRUE(status->is_enabled());
    EXPECT_TRUE(options().handpose_option->get().enable);
    EXPECT_TRUE(camera()->is_landscape());
    EXPECT_TRUE(options().is_landscape());
    EXPECT_EQ(camera()->manual_zoom_ratio.load(), 1.0f);
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(storedSettings(), before));

    // The camera with index bits is the camera.
    Request indexed = CameraModule::manualZoomRatio(2.0f);
    indexed.senderIndex = 2;
    EXPECT_EQ(ask(indexed).code, 0);
    EXPECT_EQ(camera()->manual_zoom_ratio.load(), 2.0f);
}

// 450 resets every option to its factory value and selects landscape, with
// or without a payload (which is not looked at). The options in use follow
// the file, so that a later change does not write an old value back.
TEST_F(CameraPrivateTest, FactoryReset) {
    const float factoryRatio = options().handpose_option->default_val(true).handpose_zoom_ratio;
    auto changeRatio = [](float ratio) {
        auto data = options().handpose_option->get();
        data.handpose_zoom_ratio = ratio;
        options().handpose_option->set(data, true, false);
    };
    struct Case {
        const char* what;
        bool portrait;  // the service runs portrait before the reset
        std::string payload;
    };
    const Case cases[] = {
        {"landscape, no payload", false, ""},
        {"portrait, a payload", true, "anything"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.portrait) ask(CameraModule::serviceView(false));
        changeRatio(3.5f);
        ASSERT_EQ(storedZoomRatio(!c.portrait), 3.5f);
        LogCapture log;
        const Answer a = ask(withPayload(CameraModule::factoryReset(), c.payload));
        EXPECT_EQ(a.descriptor, kOk);
        EXPECT_TRUE(log.contains("CAMERA_PRIVATE_RESET_FACTORY, from CAMERA", google::GLOG_WARNING));
        const USettings::AiAllSettings all = storedSettings();
        EXPECT_TRUE(all.landscape().value());
        EXPECT_TRUE(all.landscape_boot().value());
        EXPECT_EQ(storedZoomRatio(true), factoryRatio);
        EXPECT_EQ(storedZoomRatio(false), options().handpose_option->default_val(false).handpose_zoom_ratio);
        EXPECT_TRUE(options().is_landscape());
        EXPECT_TRUE(singleton_FrameReader()->is_landscape());
        EXPECT_EQ(options().handpose_option->get().handpose_zoom_ratio, factoryRatio);

        // Another field changed later: the reset ratio stays in the file.
        auto data = options().handpose_option->get();
        data.enable_record = !data.enable_record;
        options().handpose_option->set(data, true, false);
        EXPECT_EQ(storedZoomRatio(true), factoryRatio);
        EXPECT_EQ(storedZoomRatio(false), options().handpose_option->default_val(false).handpose_zoom_ratio);
        data.enable_record = !data.enable_record;
        options().handpose_option->set(data, true, false);
    }
}

// The checkers of the camera's acknowledges: a failure is logged with its
// options, a success not at all, a request to them is refused unanswered.
TEST_F(CameraPrivateTest, AcknowledgeCheckers) {
    const int checked[] = {452, 453, 454, 455, 456, 457, 458, 459, 460, 461, 466};
    timesource::ManualTime time;
    LogCapture log;
    for (const int cmdid : checked) {
        SCOPED_TRACE(cmdid);
        Request r;
        r.sender = devsim::kDevCamera;
        r.cmdid = cmdid;
        devsim::SimPacket ack = r.packet();
        ack.pktType = devsim::kAck;
        ack.seq = h.router().nextSeq();

        time.advance(std::chrono::seconds(1));
        log.clear();
        ASSERT_TRUE(h.router().send(ack));
        marker();
        EXPECT_FALSE(log.contains("found error."));
        EXPECT_FALSE(log.contains("packet find error."));

        devsim::SimPacket failed = ack;
        failed.failed = true;
        failed.options.push_back({devsim::kOptError, std::string("\x0c\x00", 2)});
        ASSERT_TRUE(h.router().send(failed));
        marker();
        EXPECT_TRUE(log.contains("found error.", google::GLOG_ERROR));
        EXPECT_TRUE(log.contains("packet find error. (error = 12)", google::GLOG_ERROR));

        log.clear();
        EXPECT_FALSE(answered(r));
        EXPECT_TRUE(log.contains("should be ack.", google::GLOG_ERROR));
    }
}

// The service's own zoom command failed by the camera: its checker logs the
// code the camera gave.
TEST_F(CameraPrivateTest, FailedZoomCommandIsLogged) {
    h.cameraSim().failAcknowledge(460, 12);
    LogCapture log;
    camera()->setZoomRatio(30, 2.0f, true);
    EXPECT_TRUE(
        eventually([&] { return log.contains("packet find error. (error = 12)", google::GLOG_ERROR); }));
    EXPECT_TRUE(log.contains("CAMERA -> AI, AI, CmdID=0x1cc, PktType=ACK", google::GLOG_ERROR));
    h.cameraSim().failAcknowledge(460, std::nullopt);
}

}  // namespace
