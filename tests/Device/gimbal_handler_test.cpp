/*
 * Drives the gimbal command handlers through the shared harness. Each test builds a table of Case
 * rows. runCases sends every packet, waits for it to be handled, finds the matching acknowledge
 * and checks its code, the error log lines and a state predicate. The status and version tests
 * cover NON and SYNC_CON pushes, acknowledges of the service's own queries, wrong sizes and
 * foreign senders. The last two tests cover ids that only take acknowledges and ids that have no
 * handler. Every test runs with the harness quiesced, and runCases holds a manual clock so time
 * moves only when it steps the log rate-limit window.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Device/Gimbal.h"
#include "GimbalHarness.h"
#include "kelo_core/Clock.h"
#include "kelo_util/Logging.h"
#include "support/LogCapture.h"

namespace {

using devsim::SimPacket;

constexpr int kHandlerGimbalSet = 3;
constexpr int kApp = 11;
constexpr int kCamera = devsim::kDevCamera;
constexpr int kGimbalDev = devsim::kDevGimbal;

// A status push with distinct values: yaw speed and pitch speed in
// hundredths, the rest fixed.
std::string handlerStatusPush(int16_t yawSpeed, int16_t pitchSpeed, uint8_t view = 0) {
    // Ten little-endian 16-bit fields (20 bytes) and 12 state bytes make the 32-byte record the
    // handlers require. Pitch speed goes in field 7 and yaw speed in field 8, so a yawSpeed of
    // 1234 is read back as 12.34.
    const int16_t values[10] = {100, -250, 4500, 100, -250, 4500, 0, pitchSpeed, yawSpeed, 0};
    std::string wire;
    for (int16_t v : values) {
        wire.push_back(static_cast<char>(v & 0xFF));
        wire.push_back(static_cast<char>((v >> 8) & 0xFF));
    }
    // view is written into the third state byte; every other state byte is fixed.
    const unsigned char state[12] = {1, 0, view, 0, 0, 0, 0, 0, 0, 2, 0, 0};
    wire.append(reinterpret_cast<const char*>(state), sizeof state);
    return wire;
}

// A 64-byte version record whose byte i is first + i, wrapping in char, so records built from
// different first values differ in every byte.
std::string versionRecord(uint8_t first) {
    std::string v(64, '\0');
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<char>(first + i);
    return v;
}

// Copies the raw bytes of the stored version so they can be compared with the wire record the
// handler was given.
std::string bytesOf(const GimbalVersion& v) {
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

class GimbalHandlerTest : public ::testing::Test {
protected:
    // Tests run quiesced, so only the packets they send reach the handlers. gtest calls TearDown
    // even after a fatal assertion, so the harness is resumed in every case.
    void SetUp() override { h.quiesce(); }
    void TearDown() override { h.resume(); }

    // The stored status's yaw speed, read by value (packed field).
    float storedYawSpeed() const { return gimbal->get_status().yaw_v; }

    // Latest sample of a log-server series, or -1e9 when the series has none. No checked speed
    // equals that value, so a missing sample fails the comparison instead of matching it.
    static double latest(int series) {
        LogServer::Sample s;
        return singleton_LogServer()->latest(series, s) ? s.value : -1e9;
    }

    // A forward to the camera (command set AI, `cmdid`) with exactly `payload`.
    bool forwarded(int cmdid, const std::string& payload) const {
        for (const auto& p : h.reports(cmdid)) {
            if (p.payload == payload && p.receiver == kCamera && p.sender == devsim::kDevAi &&
                p.pktType == devsim::kNon) {
                return true;
            }
        }
        return false;
    }

    // Shared harness singleton; gimbal is read from it when the fixture is constructed.
    GimbalHarness& h = GimbalHarness::get();
    Gimbal* gimbal = h.gimbal();
};

// One row of a handler table: the packet to send, the expected acknowledge code, error-level lines
// that must appear, lines that must not appear at any level, and an optional predicate on the
// service's state after handling.
struct Case {
    const char* what;
    SimPacket pkt;
    std::optional<int> answerCode;  // nullopt: no answer; 0: success
    std::vector<std::string> logLines;
    std::vector<std::string> absentLines;
    std::function<bool()> stateOk;
};

// Sends each case's packet, waits until it has been handled, and checks the
// answer, the log lines and the state.
void runCases(GimbalHarness& h, const std::vector<Case>& cases) {
    // Captures log output for the whole run; it is cleared before each case, so lines are checked
    // against that case alone.
    LogCapture log;
    // Failure lines are rate-limited per call site: a new window every few
    // cases keeps each case's lines (at most two per site) written.
    constexpr int kCasesPerWindow = 4;
    // With the manual clock held, time moves only on the explicit advance below, which puts the
    // rate-limit windows under the loop's control.
    timesource::ManualTime time;
    int inWindow = 0;
    for (const Case& c : cases) {
        // Only cases that expect log lines count here. The fifth such case in a window advances
        // the clock one second and becomes the first case of the new window. With four per window
        // and at most two lines per call site, no expected line is suppressed.
        if (!c.logLines.empty() && ++inWindow > kCasesPerWindow) {
            time.advance(std::chrono::seconds(1));
            inWindow = 1;
        }
        log.clear();
        // send returns the sequence number, which picks out this case's acknowledge among every
        // packet the router has seen.
        const uint16_t seq = h.send(c.pkt);
        h.sync();
        SimPacket answer;
        bool answered = false;
        // Scans all received packets for an ACK sent by the AI side in the gimbal command set with
        // this case's id and sequence; the last match wins.
        for (const auto& p : h.router().received()) {
            if (p.pktType == devsim::kAck && p.cmdset == kHandlerGimbalSet && p.cmdid == c.pkt.cmdid &&
                p.seq == seq && p.sender == devsim::kDevAi) {
                answer = p;
                answered = true;
            }
        }
        // A mismatch here returns from runCases, and the remaining cases are not run.
        ASSERT_EQ(answered, c.answerCode.has_value()) << c.what;
        if (answered) {
            EXPECT_EQ(answer.receiver, c.pkt.sender) << c.what;
            EXPECT_EQ(answer.pldType, devsim::kPayloadEmpty) << c.what;
            EXPECT_EQ(answer.failed, *c.answerCode != 0) << c.what;
            // A failed answer carries a two-byte error option whose first byte is the code, and
            // never a reason option. The descriptor is 0x08 on success and 0x88 on failure.
            EXPECT_EQ(answer.findOption(devsim::kOptReason), nullptr) << c.what;
            const auto* code = answer.findOption(devsim::kOptError, 2);
            if (*c.answerCode == 0) {
                EXPECT_EQ(answer.descriptor(), 0x08) << c.what;
                EXPECT_EQ(code, nullptr) << c.what;
            } else {
                EXPECT_EQ(answer.descriptor(), 0x88) << c.what;
                ASSERT_NE(code, nullptr) << c.what;
                // The cast goes through uint8_t so codes of 128 and above are not sign-extended
                // from char.
                EXPECT_EQ(static_cast<int>(static_cast<uint8_t>(code->value[0])), *c.answerCode) << c.what;
            }
        }
        for (const auto& line : c.logLines)
            EXPECT_TRUE(log.contains(line, google::GLOG_ERROR)) << c.what << ": " << line;
        // Absent lines are checked at every level, so a matching WARNING line also fails the case.
        for (const auto& line : c.absentLines) EXPECT_FALSE(log.contains(line)) << c.what << ": " << line;
        if (c.stateOk) {
            EXPECT_TRUE(c.stateOk()) << c.what;
        }
    }
}

// Status pushes (id 1): stored, clock restarted, forwarded and sampled when
// they parse; answered when they ask for it; refused from anyone but the
// gimbal.
TEST_F(GimbalHandlerTest, StatusRequestPath) {
    // yawIs(v) builds a stateOk predicate. Every case after the first SYNC_CON push expects 11.11,
    // because each failing or refused push must leave that stored status in place.
    const auto yawIs = [this](float v) { return [this, v] { return storedYawSpeed() == v; }; };
    const std::string refused = "refused: gimbal records are accepted from the gimbal only.";
    // A record one byte too long is still answered with success but fails to parse. A short one
    // gets code 11, an empty one code 10 and one from another device code 12. NON pushes get no
    // answer in any case.
    const std::vector<Case> cases = {
        {"push NON",
         GimbalHarness::packet(kGimbalDev, devsim::kNon, 1, handlerStatusPush(1234, -550)),
         std::nullopt,
         {},
         {"GIMBAL_PRIVATE", "parse failed"},
         [this] {
             // Yaw 1234 and pitch -550 hundredths must be stored as 12.34 and -5.5 and sampled in
             // series 1001 and 1002. The status forwarded to the camera must equal the
             // serialisation of the stored one.
             return storedYawSpeed() == 12.34f && latest(1001) == static_cast<double>(12.34f) &&
                    latest(1002) == static_cast<double>(-5.5f) &&
                    forwarded(GimbalReport::STATUS,
                              GimbalUtil::StatusSerializeAsString(gimbal->get_status())->toString());
         }},
        {"push SYNC_CON",
         GimbalHarness::packet(kGimbalDev, devsim::kSyncCon, 1, handlerStatusPush(1111, 0)),
         0,
         {},
         {},
         yawIs(11.11f)},
        {"push of 33 bytes",
         GimbalHarness::packet(kGimbalDev, devsim::kSyncCon, 1, handlerStatusPush(2222, 0) + "x"),
         0,
         {"Gimbal status parse failed."},
         {},
         yawIs(11.11f)},
        {"push of 31 bytes",
         GimbalHarness::packet(kGimbalDev, devsim::kSyncCon, 1, handlerStatusPush(2222, 0).substr(1)),
         11,
         {"payload size invalid."},
         {},
         yawIs(11.11f)},
        {"empty push",
         GimbalHarness::packet(kGimbalDev, devsim::kSyncCon, 1, ""),
         10,
         {"payload empty."},
         {},
         yawIs(11.11f)},
        {"push from the app",
         GimbalHarness::packet(kApp, devsim::kSyncCon, 1, handlerStatusPush(3333, 0)),
         12,
         {refused},
         {},
         yawIs(11.11f)},
        {"push from the camera, NON",
         GimbalHarness::packet(kCamera, devsim::kNon, 1, handlerStatusPush(3333, 0)),
         std::nullopt,
         {"CAMERA -> AI", refused},
         {},
         yawIs(11.11f)},
        {"push NON of 31 bytes",
         GimbalHarness::packet(kGimbalDev, devsim::kNon, 1, std::string(31, '\0')),
         std::nullopt,
         {"payload size invalid."},
         {},
         yawIs(11.11f)},
    };
    runCases(h, cases);
}

// The status as the answer to the service's own query (ACK, id 1).
TEST_F(GimbalHandlerTest, StatusAcknowledgePath) {
    const auto yawIs = [this](float v) { return [this, v] { return storedYawSpeed() == v; }; };
    // Acknowledges of the service's queries get no answer, whatever their content. A failed one,
    // even with a good record, is not stored, so the yaw stays at 30.30.
    SimPacket failed = GimbalHarness::packet(kGimbalDev, devsim::kAck, 1, handlerStatusPush(4444, 0), true);
    failed.options.push_back({devsim::kOptError, std::string("\x0c\x00", 2)});
    const std::vector<Case> cases = {
        {"answer",
         GimbalHarness::packet(kGimbalDev, devsim::kAck, 1, handlerStatusPush(3030, 0)),
         std::nullopt,
         {},
         {},
         yawIs(30.30f)},
        {"failed answer with a good record",
         failed,
         std::nullopt,
         {"found error.", "packet find error. "},
         {},
         yawIs(30.30f)},
        {"answer of 16 bytes",
         GimbalHarness::packet(kGimbalDev, devsim::kAck, 1, std::string(16, '\0')),
         std::nullopt,
         {"payload length error.", "Payload size invalid: 16, required 32"},
         {},
         yawIs(30.30f)},
        {"empty answer",
         GimbalHarness::packet(kGimbalDev, devsim::kAck, 1, ""),
         std::nullopt,
         {"Payload size invalid: 0, required 32"},
         {},
         yawIs(30.30f)},
        {"answer of 40 bytes",
         GimbalHarness::packet(kGimbalDev, devsim::kAck, 1, handlerStatusPush(5555, 0) + "12345678"),
         std::nullopt,
         {"Gimbal status parse failed."},
         {},
         yawIs(30.30f)},
        {"answer from the app",
         GimbalHarness::packet(kApp, devsim::kAck, 1, handlerStatusPush(5555, 0)),
         std::nullopt,
         {"refused: gimbal records are accepted from the gimbal only."},
         {},
         yawIs(30.30f)},
    };
    runCases(h, cases);

    // The simulated gimbal answers the query with its record, which the
    // service stores and forwards to the camera.
    h.sim().setAngles({0, -7.5f, 33.25f});
    // A full round trip through the simulated gimbal: the query goes out and its ACK is handled
    // like the cases above. The stored yaw and pitch must then match the simulated angles, and the
    // forwarded status must match the simulator's record.
    gimbal->queryStatus();
    ASSERT_TRUE(eventually([&] { return gimbal->get_status().yaw_euler_d == 33.25f; }));
    EXPECT_EQ(gimbal->get_status().pitch_motor_d, -7.5f);
    EXPECT_TRUE(eventually([&] {
        return forwarded(
            GimbalReport::STATUS,
            GimbalUtil::StatusSerializeAsString(parsedStatus(h.sim().statusRecord()))->toString());
    }));
}

// The version record (id 64) paths follow the status ones with a 64-byte record. Pushes are
// answered and forwarded. Wrong sizes and foreign senders leave the stored version alone.
// Acknowledges are stored but not answered.
TEST_F(GimbalHandlerTest, VersionPaths) {
    const auto versionIs = [this](const std::string& v) {
        return [this, v] { return bytesOf(gimbal->get_version()) == v; };
    };
    const std::string v1 = versionRecord(1);
    const std::string v2 = versionRecord(2);
    const std::vector<Case> cases = {
        {"push",
         GimbalHarness::packet(kGimbalDev, devsim::kSyncCon, 64, v1),
         0,
         {},
         {},
         [&] { return bytesOf(gimbal->get_version()) == v1 && forwarded(GimbalReport::VERSION, v1); }},
        {"push of 65 bytes",
         GimbalHarness::packet(kGimbalDev, devsim::kSyncCon, 64, v2 + "x"),
         0,
         {"Gimbal version parse failed."},
         {},
         versionIs(v1)},
        {"push of 63 bytes",
         GimbalHarness::packet(kGimbalDev, devsim::kSyncCon, 64, v2.substr(1)),
         11,
         {"payload size invalid."},
         {"GIMBAL_PRIVATE_QUERY_VERSION"},
         versionIs(v1)},
        {"empty push",
         GimbalHarness::packet(kGimbalDev, devsim::kSyncCon, 64, ""),
         10,
         {"payload empty."},
         {},
         versionIs(v1)},
        {"push from the camera",
         GimbalHarness::packet(kCamera, devsim::kSyncCon, 64, v2),
         12,
         {"refused: gimbal records are accepted from the gimbal only."},
         {"GIMBAL_PRIVATE_QUERY_VERSION"},
         versionIs(v1)},
        {"answer",
         GimbalHarness::packet(kGimbalDev, devsim::kAck, 64, v2),
         std::nullopt,
         {},
         {"GIMBAL_PRIVATE_QUERY_VERSION"},
         versionIs(v2)},
        {"answer of 16 bytes",
         GimbalHarness::packet(kGimbalDev, devsim::kAck, 64, std::string(16, '\0')),
         std::nullopt,
         {"payload length error.", "Payload size invalid: 16, required 64"},
         {},
         versionIs(v2)},
        {"failed answer",
         GimbalHarness::packet(kGimbalDev, devsim::kAck, 64, v1, true),
         std::nullopt,
         {"found error."},
         {},
         versionIs(v2)},
    };
    runCases(h, cases);

    // The accepted push is logged at WARNING with its sender.
    LogCapture log;
    // A NON push gets no answer, so only its WARNING line shows that it was accepted.
    h.send(GimbalHarness::packet(kGimbalDev, devsim::kNon, 64, v1));
    h.sync();
    EXPECT_TRUE(log.contains("GIMBAL_PRIVATE_QUERY_VERSION, from GIMBAL", google::GLOG_WARNING));

    // The query's answer from the simulated gimbal is stored and forwarded.
    std::array<uint8_t, 64> simVersion{};
    // Bytes 0xC0 to 0xFF differ from both records stored above; 0xC0 + 63 is exactly 0xFF, so no
    // byte wraps.
    for (size_t i = 0; i < simVersion.size(); ++i) simVersion[i] = static_cast<uint8_t>(0xC0 + i);
    h.sim().setVersion(simVersion);
    gimbal->queryVersion();
    const std::string expected(simVersion.begin(), simVersion.end());
    ASSERT_TRUE(eventually([&] { return bytesOf(gimbal->get_version()) == expected; }));
    EXPECT_TRUE(eventually([&] { return forwarded(GimbalReport::VERSION, expected); }));
}

// The other 20 ids only take in the gimbal's acknowledges.
TEST_F(GimbalHandlerTest, AcknowledgeChecks) {
    // Each of these twenty ids is tried twice. As a SYNC_CON request it must be logged as wrong,
    // because only acknowledges are taken. As a plain ACK it must log neither line.
    const int ids[] = {34, 35, 38, 39, 7, 32, 33, 36, 37, 40, 2, 3, 4, 5, 6, 10, 8, 9, 42, 63};
    std::vector<Case> cases;
    for (int id : ids) {
        cases.push_back({"request",
                         GimbalHarness::packet(kGimbalDev, devsim::kSyncCon, id, ""),
                         std::nullopt,
                         {"CmdID=0x" +
                              [id] {
                                  char buf[8];
                                  // Lower-case hex without leading zeros, as the expected log line
                                  // has it: 34 gives 22 and 63 gives 3f.
                                  std::snprintf(buf, sizeof buf, "%x", id);
                                  return std::string(buf);
                              }() +
                              ", PktType=SYNC_CON",
                          "should be ack."},
                         {},
                         nullptr});
        cases.push_back({"plain acknowledge",
                         GimbalHarness::packet(kGimbalDev, devsim::kAck, id, ""),
                         std::nullopt,
                         {},
                         {"should be ack.", "found error."},
                         nullptr});
    }
    // A failed acknowledge of id 7 that carries an error option must produce both error lines.
    SimPacket failed = GimbalHarness::packet(kGimbalDev, devsim::kAck, 7, "", true);
    failed.options.push_back({devsim::kOptError, std::string("\x0b\x00", 2)});
    cases.push_back(
        {"failed acknowledge", failed, std::nullopt, {"found error.", "packet find error. "}, {}, nullptr});
    // Twenty-one of the 41 cases expect lines, so runCases moves the rate-limit window after every
    // four requests.
    runCases(h, cases);
}

// Unknown gimbal ids have no handler; the registry says so and nothing is
// answered.
TEST_F(GimbalHandlerTest, IdsWithoutHandler) {
    // These cases expect no answer and no error-level line; having no logLines, they never move
    // the rate-limit window.
    const std::vector<Case> cases = {
        {"boot pose id",
         GimbalHarness::packet(kGimbalDev, devsim::kSyncCon, 43, ""),
         std::nullopt,
         {},
         {},
         nullptr},
        {"id 41", GimbalHarness::packet(kGimbalDev, devsim::kSyncCon, 41, ""), std::nullopt, {}, {}, nullptr},
    };
    runCases(h, cases);
}

}  // namespace
