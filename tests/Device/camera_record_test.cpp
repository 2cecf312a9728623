/*
 * Feeds the camera's status, zoom and view records to the service, either through the simulated
 * camera's polls or as hand-built packets sent through the harness, and checks what the service
 * stores, logs and answers. Zoom records are checked for range and finiteness, status changes for
 * their log lines, and each record handler for the sender, packet type and payload size it
 * accepts. Tests that must control the cached records first stop the simulator answering polls.
 * TearDown turns answering back on and drops any zoom override, because every test shares the
 * harness and its simulator.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CameraHarness.h"
#include "Device/Camera.h"
#include "kelo_core/Clock.h"
#include "support/LogCapture.h"

namespace {

using devsim::SimPacket;
using Zoom = std::array<float, 6>;

// Command ids of the camera records: a push id carries a record the camera sends as a request, and
// a get id carries the same record as the answer to a poll.
constexpr int kStatusPush = 448;
constexpr int kRecordGetStatus = 449;
constexpr int kRecordGetZoom = 462;
constexpr int kZoomPush = 463;
constexpr int kRecordGetView = 464;
constexpr int kViewPush = 465;
// Sender of packets that must be refused because they do not come from the camera.
constexpr int kApp = 11;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Fields in the order the zoom record is laid out, so a Zoom compares directly with what bytesOf
// puts in a payload.
Zoom asArray(const CameraZoomStatus& z) {
    return {z.oratio, z.orange, z.dratio, z.drange, z.ratio, z.range};
}

// The six floats as raw host-order bytes, 24 in all, the size the zoom handlers require.
std::string bytesOf(const Zoom& z) {
    std::string out(24, '\0');
    std::memcpy(out.data(), z.data(), 24);
    return out;
}

// Raw bytes of the whole struct, reserved bytes included, used both as a status payload and to
// compare two records exactly.
std::string bytesOf(const CameraStatus& s) {
    return std::string(reinterpret_cast<const char*>(&s), sizeof s);
}

class CameraRecordTest : public ::testing::Test {
protected:
    // Undoes silencePolls and overrideZoomRecord even when a test fails midway.
    void TearDown() override {
        for (int id : {kRecordGetStatus, kRecordGetZoom, kRecordGetView}) h.sim().setAnswering(id, true);
        h.sim().overrideZoomRecord(std::nullopt);
    }

    // Stops the simulated camera answering the polls, so that only the
    // test's packets change the cached records.
    void silencePolls() {
        for (int id : {kRecordGetStatus, kRecordGetZoom, kRecordGetView}) h.sim().setAnswering(id, false);
        // Answers already in flight land first: a refused record from the
        // app is answered after every packet sent before it was handled.
        const uint16_t marker = h.send(packet(kApp, devsim::kSyncCon, kStatusPush, std::string(32, '\0')));
        // Without this wait, a poll answer sent just before silencing could still overwrite a
        // record the test sets afterwards.
        ASSERT_TRUE(h.waitAnswer(kStatusPush, marker));
    }

    // Addresses the packet to the AI device in command set 4. The payload type follows the
    // payload, empty or binary, as the command test expects of outgoing packets.
    static SimPacket packet(int sender, int pktType, int cmdid, const std::string& payload,
                            bool failed = false) {
        SimPacket p;
        p.pktType = pktType;
        p.sender = sender;
        p.receiver = devsim::kDevAi;
        p.cmdset = 4;
        p.cmdid = cmdid;
        p.failed = failed;
        p.payload = payload;
        p.pldType = payload.empty() ? devsim::kPayloadEmpty : devsim::kPayloadBinary;
        return p;
    }

    // Copies the cached status so that only fps differs; each case uses a distinct fps to show
    // which packet last changed the record.
    CameraStatus statusWithFps(uint16_t fps) const {
        CameraStatus s = cam->get_status();
        s.fps = fps;
        return s;
    }

    CameraHarness& h = CameraHarness::get();
    Camera* cam = h.camera();
};

// A zoom record outside [1, 4] in dratio or ratio, or with any value that is
// not a finite number, is replaced by the defaults with the ratios clamped.
TEST_F(CameraRecordTest, ZoomStatusValidation) {
    struct Case {
        Zoom sent;
        Zoom stored;
        std::string errorLine;  // empty: accepted as sent
    };
    // dratio and ratio are clamped into [1, 4]: 0.5 becomes 1, 5 becomes 4, 0.2 becomes 1, and a
    // NaN ratio becomes 1. A non-finite value in another field, such as drange inf or oratio NaN,
    // falls back to its default of 4 or 1 while the valid ratios stay. Ratio 3 with range 2 is
    // accepted, so ratio is not checked against range, and a finite range of 1e30 passes too.
    const std::vector<Case> cases = {
        {{1, 1, 0.5f, 4, 2, 4}, {1, 1, 1, 4, 2, 4}, "Camera Zoom invalid: dratio = 0.5, ratio = 2"},
        {{1, 1, 1, 4, 3, 2}, {1, 1, 1, 4, 3, 2}, ""},
        {{1, 1, kNaN, 4, 2, 4}, {1, 1, 1, 4, 2, 4}, "Camera Zoom invalid: dratio = nan, ratio = 2"},
        {{1, 1, 2, 4, kNaN, 4}, {1, 1, 2, 4, 1, 4}, "Camera Zoom invalid: dratio = 2, ratio = nan"},
        {{1, 1, 2, kInf, 2, 4}, {1, 1, 2, 4, 2, 4}, "Camera Zoom invalid: dratio = 2, ratio = 2"},
        {{1, 1, 5, 4, 0.2f, 4}, {1, 1, 4, 4, 1, 4}, "Camera Zoom invalid: dratio = 5, ratio = 0.2"},
        {{kNaN, 1, 3, 4, 3, 4}, {1, 1, 3, 4, 3, 4}, "Camera Zoom invalid: dratio = 3, ratio = 3"},
        {{1, 1, 2.5f, 4, 2.5f, 1e30f}, {1, 1, 2.5f, 4, 2.5f, 1e30f}, ""},
    };
    LogCapture log;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        log.clear();
        // The simulator answers polls with this record, so each case arrives by the normal poll
        // path.
        h.sim().overrideZoomRecord(c.sent);
        EXPECT_TRUE(eventually([&] { return asArray(cam->get_zoomStatus()) == c.stored; })) << "case " << i;
        if (c.errorLine.empty()) {
            EXPECT_FALSE(log.contains("Camera Zoom invalid", google::GLOG_ERROR)) << "case " << i;
        } else {
            EXPECT_TRUE(log.contains(c.errorLine, google::GLOG_ERROR)) << "case " << i;
        }
    }
    // The huge range never reaches the wire as an overflowing integer.
    cam->setZoomRatio(30, 1e20f, true);
    // The last case left range 1e30 stored, so 1e20 is not clamped down, and its code, ratio times
    // 1000, would not fit an int.
    EXPECT_TRUE(log.contains("is too large to send.", google::GLOG_ERROR));
}

// set_status logs each kind of change once, in a fixed order, as numbers.
TEST_F(CameraRecordTest, StatusChangeLines) {
    // Otherwise polls could replace the record between set_status and get_status.
    silencePolls();
    const CameraStatus old = cam->get_status();
    CameraStatus next = old;
    // Each field moves to a value that surely differs: fps by 30, mainWorkMode modulo 4, booleans
    // negated.
    next.fps = static_cast<uint16_t>(old.fps + 30);
    next.mainWorkMode = static_cast<uint8_t>((old.mainWorkMode + 1) % 4);
    next.subWorkMode = static_cast<uint8_t>(old.subWorkMode + 2);
    next.mirror = !old.mirror;
    next.flip = !old.flip;
    next.rotation = static_cast<uint8_t>(old.rotation + 1);
    next.record = !old.record;
    // A reserved byte is stored but logs no line, as the five expected lines and the byte
    // comparison show.
    next.reserved[0] = 0x77;
    auto u = [](unsigned v) { return std::to_string(v); };
    const std::vector<std::string> expected = {
        "Camera <-> AI fps changed. from " + u(old.fps) + " -> " + u(next.fps),
        "Camera workmode changed. from (" + u(old.mainWorkMode) + "," + u(old.subWorkMode) + ") -> (" +
            u(next.mainWorkMode) + "," + u(next.subWorkMode) + ")",
        "Camera mirror/flip changed. from (" + u(old.mirror) + "," + u(old.flip) + ") -> (" + u(next.mirror) +
            "," + u(next.flip) + ")",
        "Camera rotation status changed. from " + u(old.rotation) + " -> " + u(next.rotation),
        "Camera record status changed. from " + u(old.record) + " -> " + u(next.record),
    };

    LogCapture log;
    cam->set_status(next);
    std::vector<std::string> got;
    for (const auto& line : log.lines()) {
        // Only change lines at warning level count, so other log output cannot shift the order
        // compared below.
        if (line.severity == google::GLOG_WARNING && line.text.find(" changed. from ") != std::string::npos) {
            got.push_back(line.text);
        }
    }
    ASSERT_EQ(got.size(), expected.size());
    // Lines are matched by substring in the fixed order fps, workmode, mirror/flip, rotation,
    // record.
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_NE(got[i].find(expected[i]), std::string::npos) << got[i];
    EXPECT_EQ(bytesOf(cam->get_status()), bytesOf(next));

    // One field at a time: one line each; an equal record: none.
    struct Single {
        std::function<void(CameraStatus&)> change;
        std::string line;
    };
    // Changing subWorkMode alone or flip alone still gives the combined workmode or mirror/flip
    // line; initReady gives no line.
    const std::vector<Single> singles = {
        {[](CameraStatus& s) { s.fps = 5; }, "fps changed."},
        {[](CameraStatus& s) { s.subWorkMode = 9; }, "workmode changed."},
        {[](CameraStatus& s) { s.flip = 7; }, "mirror/flip changed."},
        {[](CameraStatus& s) { s.rotation = 9; }, "rotation status changed."},
        {[](CameraStatus& s) { s.record = 9; }, "record status changed."},
        {[](CameraStatus& s) { s.initReady = 9; }, ""},
    };
    // Each single starts from the record the previous one left, so its own change is the only
    // difference.
    for (const Single& s : singles) {
        CameraStatus changed = cam->get_status();
        s.change(changed);
        log.clear();
        cam->set_status(changed);
        const auto lines = log.find(" changed. from ", google::GLOG_WARNING);
        if (s.line.empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u) << s.line;
            EXPECT_NE(lines[0].find(s.line), std::string::npos) << lines[0];
        }
    }
    // Puts back the record the test found before polls resume in TearDown.
    cam->set_status(old);
}

// A change of the simulated camera reaches the service through the polls.
TEST_F(CameraRecordTest, SimulatedChangesArriveByPolling) {
    // Waits for a real status with mirror and flip off, the from-values the expected lines name.
    ASSERT_TRUE(eventually([&] {
        const CameraStatus s = cam->get_status();
        return s.streamStatus != CameraStatus::kNoStatus && s.mirror == 0 && s.flip == 0;
    }));
    LogCapture log;
    // Polls stay on here: the change can reach the service only by a later status answer.
    h.sim().setMirror(true);
    EXPECT_TRUE(eventually([&] {
        return log.contains("Camera mirror/flip changed. from (0,0) -> (1,0)", google::GLOG_WARNING);
    }));
    h.sim().setMirror(false);
    EXPECT_TRUE(eventually([&] {
        return log.contains("Camera mirror/flip changed. from (1,0) -> (0,0)", google::GLOG_WARNING);
    }));

    // The view type arrives by its own poll, separate from the status record.
    h.sim().setLandscape(false);
    EXPECT_TRUE(eventually([&] { return !cam->is_landscape(); }));
    h.sim().setLandscape(true);
    EXPECT_TRUE(eventually([&] { return cam->is_landscape(); }));
}

// The handlers of the camera's records: pushes are answered, answers are
// not; records from any device but the camera are refused.
TEST_F(CameraRecordTest, HandlersStoreCheckAndRefuse) {
    silencePolls();
    const CameraStatus base = cam->get_status();
    // A full status followed by 8 extra bytes; its case shows that an answer longer than required
    // is accepted.
    std::string longStatus = bytesOf(statusWithFps(26));
    longStatus += std::string(8, '\x55');

    struct Case {
        const char* what;
        SimPacket pkt;
        std::optional<int> answerCode;  // nullopt: no answer; 0: success
        std::string logLine;
        std::function<bool()> stateOk;
    };
    const int cam2 = devsim::kDevCamera;
    // fpsIs and zoomIs return checks that read the cached record when called, after the case's
    // packet has been handled.
    const auto fpsIs = [&](int fps) { return [this, fps] { return cam->get_status().fps == fps; }; };
    const auto zoomIs = [&](const Zoom& z) {
        return [this, z] { return asArray(cam->get_zoomStatus()) == z; };
    };
    // Cases run in order and build on each other. After the NON push, fps stays 24 through each
    // refused status packet until the 40-byte answer sets 26. The zoom and view checks likewise
    // expect the last accepted record. Answer codes: 0 success, 10 empty payload, 11 wrong size,
    // 12 wrong sender. Answers to polls, packets of the wrong type and failed answers get no
    // answer.
    const std::vector<Case> cases = {
        {"status push", packet(cam2, devsim::kSyncCon, kStatusPush, bytesOf(statusWithFps(25))), 0, "",
         fpsIs(25)},
        {"status push NON", packet(cam2, devsim::kNon, kStatusPush, bytesOf(statusWithFps(24))), std::nullopt,
         "", fpsIs(24)},
        {"status push from app", packet(kApp, devsim::kSyncCon, kStatusPush, bytesOf(statusWithFps(1))), 12,
         "refused: camera records are accepted from the camera only.", fpsIs(24)},
        {"short status push", packet(cam2, devsim::kSyncCon, kStatusPush, std::string(31, '\0')), 11,
         "payload size invalid.", fpsIs(24)},
        {"empty status push", packet(cam2, devsim::kSyncCon, kStatusPush, ""), 10, "payload empty.",
         fpsIs(24)},
        {"status push as ack", packet(cam2, devsim::kAck, kStatusPush, bytesOf(statusWithFps(2))),
         std::nullopt, "should be request.", fpsIs(24)},
        {"status answer of 40 bytes", packet(cam2, devsim::kAck, kRecordGetStatus, longStatus), std::nullopt, "",
         fpsIs(26)},
        {"short status answer", packet(cam2, devsim::kAck, kRecordGetStatus, std::string(31, '\0')), std::nullopt,
         "Payload size invalid: 31, required 32", fpsIs(26)},
        {"failed status answer", packet(cam2, devsim::kAck, kRecordGetStatus, bytesOf(statusWithFps(3)), true),
         std::nullopt, "found error.", fpsIs(26)},
        {"status request", packet(cam2, devsim::kSyncCon, kRecordGetStatus, bytesOf(statusWithFps(4))),
         std::nullopt, "should be ack.", fpsIs(26)},
        {"status answer from gimbal",
         packet(devsim::kDevGimbal, devsim::kAck, kRecordGetStatus, bytesOf(statusWithFps(5))), std::nullopt,
         "refused: camera records", fpsIs(26)},
        {"zoom push", packet(cam2, devsim::kSyncCon, kZoomPush, bytesOf(Zoom{1, 1, 2, 4, 2, 4})), 0, "",
         zoomIs({1, 1, 2, 4, 2, 4})},
        {"zoom push from app", packet(kApp, devsim::kSyncCon, kZoomPush, bytesOf(Zoom{1, 1, 3, 4, 3, 4})), 12,
         "refused: camera records", zoomIs({1, 1, 2, 4, 2, 4})},
        {"zoom answer", packet(cam2, devsim::kAck, kRecordGetZoom, bytesOf(Zoom{1, 1, 3, 4, 3, 4})), std::nullopt,
         "", zoomIs({1, 1, 3, 4, 3, 4})},
        {"short zoom answer", packet(cam2, devsim::kAck, kRecordGetZoom, std::string(23, '\0')), std::nullopt,
         "Payload size invalid: 23, required 24", zoomIs({1, 1, 3, 4, 3, 4})},
        {"view push portrait", packet(cam2, devsim::kSyncCon, kViewPush, std::string(1, '\1')), 0,
         "CAMERA_PRIVATE_UPDATE_VIEW_TYPE, from CAMERA", [this] { return !cam->is_landscape(); }},
        {"view push from app", packet(kApp, devsim::kSyncCon, kViewPush, std::string(1, '\0')), 12,
         "refused: camera commands are accepted from the camera only.",
         [this] { return !cam->is_landscape(); }},
        {"view answer from app", packet(kApp, devsim::kAck, kRecordGetView, std::string(1, '\0')), std::nullopt,
         "refused: camera records", [this] { return !cam->is_landscape(); }},
        {"empty view answer", packet(cam2, devsim::kAck, kRecordGetView, ""), std::nullopt,
         "Payload size invalid: 0, required 1", [this] { return !cam->is_landscape(); }},
        {"view answer landscape", packet(cam2, devsim::kAck, kRecordGetView, std::string(1, '\0')), std::nullopt,
         "", [this] { return cam->is_landscape(); }},
    };

    LogCapture log;
    // Refusal lines are rate-limited per call site; each case starts a new
    // window so that its own line is written.
    timesource::ManualTime time;
    for (const Case& c : cases) {
        // A second per case opens a new rate-limit window on the manual clock.
        time.advance(std::chrono::seconds(1));
        log.clear();
        const uint16_t seq = h.send(c.pkt);
        // A refused record from the app is answered: it marks that every
        // packet sent before it has been handled.
        const uint16_t marker = h.send(packet(kApp, devsim::kSyncCon, kStatusPush, std::string(32, '\0')));
        ASSERT_TRUE(h.waitAnswer(kStatusPush, marker)) << c.what;
        SimPacket answer;
        // Any answer to this packet came before the marker's answer, so nothing more needs waiting
        // for here.
        const bool answered = h.waitAnswer(c.pkt.cmdid, seq, &answer, 0);
        ASSERT_EQ(answered, c.answerCode.has_value()) << c.what;
        if (answered) {
            // A refusal is marked failed and carries an error code; a success carries neither.
            EXPECT_EQ(answer.failed, *c.answerCode != 0) << c.what;
            const auto* code = answer.findOption(devsim::kOptError, 2);
            if (*c.answerCode == 0) {
                EXPECT_EQ(code, nullptr) << c.what;
            } else {
                ASSERT_NE(code, nullptr) << c.what;
                // The code is the first byte of the error option, read as unsigned.
                EXPECT_EQ(static_cast<int>(static_cast<uint8_t>(code->value[0])), *c.answerCode) << c.what;
            }
        }
        if (!c.logLine.empty()) {
            EXPECT_TRUE(log.contains(c.logLine)) << c.what;
        }
        EXPECT_TRUE(c.stateOk()) << c.what;
    }
    // Restores the status the test found; the zoom and view records are left to the polls once
    // TearDown turns them back on.
    cam->set_status(base);
}

}  // namespace
