// The simulated gimbal on a started link, as the service meets it: the
// status push bytes and their period, the query answers, refusals of bad
// commands and withheld acknowledges. Time stands still on a ManualTime, so
// the link never steps the gimbal; the test steps it by hand.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kelo_core/Clock.h"
#include "kelo_core/LittleEndian.h"
#include "sim/GimbalModule.h"
#include "sim/PacketLink.h"
#include "sim/SimPacket.h"
#include "support/Slowdown.h"
#include "support/TempDir.h"

#include "GimbalCommands.h"
#include "ServiceEnd.h"

namespace devsim {
namespace {

using namespace gimbaltest;

const int kReceiveMs = testsupport::scaledMs(1000);

// The status push as the service reads it: ten int16 hundredths, then the
// twelve state bytes.
struct Status {
    std::array<int16_t, 10> values{};
    std::array<uint8_t, 12> state{};
};

Status decodeStatus(const std::string& payload) {
    Status s;
    EXPECT_EQ(payload.size(), 32u);
    if (payload.size() != 32) return s;
    for (size_t i = 0; i < 10; ++i) s.values[i] = static_cast<int16_t>(le::get16(payload, 2 * i));
    for (size_t i = 0; i < 12; ++i) s.state[i] = static_cast<uint8_t>(payload[20 + i]);
    return s;
}

class GimbalLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        link_ = std::make_unique<PacketLink>(dir_.path() + "/9999.sock", dir_.path() + "/8888.sock");
        link_->addModule(gimbal_);
        link_->start();
        service_ = std::make_unique<ServiceEnd>(dir_.path());
    }
    void TearDown() override { EXPECT_EQ(link_->decodeFailures(), 0); }

    // Sends a request and returns the next packet that comes back.
    std::optional<SimPacket> exchange(const SimPacket& request) {
        service_->send(request);
        return service_->receivePacket(kReceiveMs);
    }
    void expectAcked(const SimPacket& request) {
        const auto ack = exchange(request);
        ASSERT_TRUE(ack) << "no answer to command " << request.cmdid;
        EXPECT_EQ(ack->pktType, kAck);
        EXPECT_EQ(ack->seq, request.seq);
        EXPECT_FALSE(ack->failed);
    }
    // Steps the gimbal by hand and returns the pushes that reached the
    // service. Draining after every step keeps the service's queue short,
    // since a full one would block the sender.
    size_t stepAndCountPushes(GimbalModule& gimbal, double step, int ticks) {
        size_t pushes = 0;
        for (int i = 0; i < ticks; ++i) {
            gimbal.tick(step, *link_);
            while (auto p = service_->receivePacket(0)) {
                EXPECT_EQ(p->cmdid, 1);
                ++pushes;
            }
        }
        return pushes;
    }

    timesource::ManualTime time_;  // before the link, which reads it when it starts
    TempDir dir_;
    std::shared_ptr<GimbalModule> gimbal_ = std::make_shared<GimbalModule>();
    std::unique_ptr<PacketLink> link_;
    std::unique_ptr<ServiceEnd> service_;
};

TEST_F(GimbalLinkTest, StatusPushCarriesTheState) {
    gimbal_->setAngles({10.5f, -20.25f, 170});
    gimbal_->setBaseStatus(23);
    gimbal_->setView(true);
    gimbal_->setErrorFlags(0x01, 0x82);
    uint16_t seq = 1;
    expectAcked(gimbalCommand(34, "\x05", kSyncCon, seq++));  // lock flags
    expectAcked(gimbalCommand(40, "\x09", kSyncCon, seq++));  // yaw range, at most 5
    expectAcked(gimbalCommand(33, "\xD9", kSyncCon, seq++));  // roll trim -3.9 degrees
    expectAcked(gimbalCommand(38, "\x02", kSyncCon, seq++));  // calibration
    expectAcked(gimbalCommand(4, hundredths({kLeave, kLeave, -36}), kSyncCon, seq++));

    // 50 ms: yaw ramps to -36 deg/s over exactly that time and moves 0.9 degrees.
    gimbal_->tick(GimbalModule::kPushPeriodS, *link_);
    const auto push = service_->receivePacket(kReceiveMs);
    ASSERT_TRUE(push);
    EXPECT_EQ(push->pktType, kNon);
    EXPECT_EQ(push->pldType, kPayloadBinary);
    EXPECT_EQ(push->sender, kDevGimbal);
    EXPECT_EQ(push->receiver, kDevAi);
    EXPECT_EQ(push->cmdset, 3);
    EXPECT_EQ(push->cmdid, 1);
    EXPECT_EQ(push->payload, gimbal_->statusRecord());
    const Status s = decodeStatus(push->payload);
    const std::array<int16_t, 10> values = {1050, -2025, 16910, 1050, -2025, 16910, 0, 0, -3600, 0};
    EXPECT_EQ(s.values, values) << "Euler angles, motor angles, speeds, roll reference";
    const std::array<uint8_t, 12> state = {0x05, 23, 1, 2, 0, 0, 0xD9, 0, 0, 5, 0x01, 0x82};
    EXPECT_EQ(s.state, state)
        << "lock, base, view, calibrate, system, roll biases, reserved, yaw range, errors";
    EXPECT_EQ(gimbal_->pushCount(), 1u);
}

TEST_F(GimbalLinkTest, StatusValuesSaturateToInt16) {
    struct Case {
        float yaw;
        int16_t hundredths;
    };
    const Case kCases[] = {
        {0, 0},       {123.456f, 12346},  {-123.454f, -12345}, {327.67f, 32767},
        {400, 32767}, {-327.68f, -32768}, {-1000, -32768},
    };
    for (const Case& c : kCases) {
        gimbal_->setAngles({0, 0, c.yaw});
        const Status s = decodeStatus(gimbal_->statusRecord());
        EXPECT_EQ(s.values[2], c.hundredths) << "Euler yaw " << c.yaw;
        EXPECT_EQ(s.values[5], c.hundredths) << "motor yaw " << c.yaw;
    }
}

TEST_F(GimbalLinkTest, PushesFollowTheSteppedTime) {
    static_assert(GimbalModule::kPushPeriodS <= 0.1,
                  "the service's watchdog wants a push well within 300 ms");
    struct Case {
        double step;
        int ticks;
        size_t pushes;
    };
    const Case kCases[] = {
        {0.01, 100, 20},
        {0.02, 50, 20},
        {0.03, 50, 30},
        {0.049, 1, 0},
        // A step longer than the period sends one push, not copies of the same state.
        {0.2, 5, 5},
    };
    for (const Case& c : kCases) {
        GimbalModule gimbal;
        EXPECT_EQ(stepAndCountPushes(gimbal, c.step, c.ticks), c.pushes) << "steps of " << c.step << " s";
        EXPECT_EQ(gimbal.pushCount(), c.pushes);
    }
    // Switched off, then on again.
    GimbalModule gimbal;
    gimbal.setPushing(false);
    EXPECT_EQ(stepAndCountPushes(gimbal, 0.01, 100), 0u);
    gimbal.setPushing(true);
    EXPECT_EQ(stepAndCountPushes(gimbal, 0.01, 10), 2u) << "back on the same cadence, nothing made up";

    // A service that stops reading does not stall the gimbal: once its queue
    // is full, pushes are dropped and not counted.
    const size_t before = gimbal.pushCount();
    constexpr size_t kTicks = 10000;
    for (size_t i = 0; i < kTicks; ++i) gimbal.tick(GimbalModule::kPushPeriodS, *link_);
    EXPECT_LT(gimbal.pushCount() - before, kTicks);
}

TEST_F(GimbalLinkTest, QueriesAreAnsweredWithTheRecords) {
    std::array<uint8_t, 64> version{};
    for (size_t i = 0; i < version.size(); ++i) version[i] = static_cast<uint8_t>(3 * i + 1);
    gimbal_->setVersion(version);
    gimbal_->setAngles({1, -2, 3});
    struct Case {
        int cmdid;
        std::string payload;
    };
    const Case kCases[] = {
        {1, gimbal_->statusRecord()},
        {64, std::string(version.begin(), version.end())},
    };
    uint16_t seq = 0x4000;
    for (const Case& c : kCases) {
        const auto ack = exchange(gimbalCommand(c.cmdid, "", kSyncCon, seq));
        ASSERT_TRUE(ack) << "no answer to " << c.cmdid;
        EXPECT_EQ(ack->pktType, kAck);
        EXPECT_EQ(ack->seq, seq);
        EXPECT_EQ(ack->sender, kDevGimbal);
        EXPECT_EQ(ack->receiver, kDevAi);
        EXPECT_EQ(ack->cmdset, 3);
        EXPECT_EQ(ack->cmdid, c.cmdid);
        EXPECT_FALSE(ack->failed);
        EXPECT_EQ(ack->pldType, kPayloadBinary);
        EXPECT_EQ(ack->payload, c.payload) << "answer to " << c.cmdid;
        ++seq;
    }
}

TEST_F(GimbalLinkTest, BadCommandsAreRefused) {
    struct Case {
        const char* name;
        int cmdid;
        std::string payload;
        int16_t code;
    };
    const Case kCases[] = {
        {"speeds cut short", 4, std::string(4, '\x10'), 11},
        {"timed angles without their times", 8, hundredths({1, 2, 3}) + u16s({100, 100, 100}), 11},
        {"stop without its byte", 7, "", 11},
        {"preset pose without its time", 63, i32s({100, 200, 300}), 11},
        {"unknown id", 11, "", -1},
        {"unknown id with a payload", 41, "\x01", -1},
    };
    uint16_t seq = 0x200;
    for (const Case& c : kCases) {
        const auto ack = exchange(gimbalCommand(c.cmdid, c.payload, kSyncCon, seq));
        ASSERT_TRUE(ack) << c.name;
        EXPECT_EQ(ack->pktType, kAck) << c.name;
        EXPECT_EQ(ack->seq, seq) << c.name;
        EXPECT_TRUE(ack->failed) << c.name;
        const SimOption* code = ack->findOption(kOptError, 2);
        ASSERT_NE(code, nullptr) << c.name;
        EXPECT_EQ(static_cast<int16_t>(le::get16(code->value, 0)), c.code) << c.name;
        ++seq;
    }
    // Refused as NON too, without an answer; the gimbal never moved.
    service_->send(gimbalCommand(4, "\x10", kNon, seq));
    expectAcked(gimbalCommand(1, "", kSyncCon, ++seq));
    EXPECT_EQ(stepAndCountPushes(*gimbal_, 0.1, 1), 1u);
    const GimbalModule::Axes still = gimbal_->angles();
    EXPECT_EQ(still.roll, 0);
    EXPECT_EQ(still.pitch, 0);
    EXPECT_EQ(still.yaw, 0);
    EXPECT_EQ(gimbal_->commands().size(), std::size(kCases) + 2) << "refused commands are recorded too";
}

TEST_F(GimbalLinkTest, WithheldAcksStillActAndResendsAreRecorded) {
    gimbal_->setAnswering(4, false);
    const SimPacket speed = gimbalCommand(4, hundredths({kLeave, 10, -20}), kSyncCon, 10);
    service_->send(speed);
    service_->send(speed);  // the service's resend, same SEQ
    // The boot pose is NON: acted on, never answered.
    service_->send(gimbalCommand(
        43,
        [] {
            std::string p;
            for (float v : {1.5f, -30.0f, 45.25f}) le::appendF32(p, v);
            return p;
        }(),
        kNon, 11));
    // The link handles packets in order, so the first answer that arrives is
    // the query's: nothing was sent for the three before it.
    const auto first = exchange(gimbalCommand(1, "", kSyncCon, 12));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->seq, 12);

    const auto received = gimbal_->commands(4);
    ASSERT_EQ(received.size(), 2u);
    for (const auto& c : received) {
        EXPECT_EQ(c.seq, 10);
        EXPECT_EQ(c.pktType, kSyncCon);
        EXPECT_EQ(c.payload, speed.payload);
        EXPECT_EQ(c.at, timesource::now());
    }
    EXPECT_EQ(gimbal_->commands().size(), 4u);
    const GimbalModule::Axes pose = gimbal_->bootPose();
    EXPECT_EQ(pose.roll, 1.5f);
    EXPECT_EQ(pose.pitch, -30.0f);
    EXPECT_EQ(pose.yaw, 45.25f);
    stepAndCountPushes(*gimbal_, 0.5, 1);
    EXPECT_FLOAT_EQ(gimbal_->velocity().pitch, 10);
    EXPECT_FLOAT_EQ(gimbal_->velocity().yaw, -20);

    gimbal_->setAnswering(4, true);
    expectAcked(gimbalCommand(4, hundredths({kLeave, 0, 0}), kSyncCon, 13));
    gimbal_->clearCommands();
    EXPECT_TRUE(gimbal_->commands().empty());
}

TEST_F(GimbalLinkTest, OtherPacketsAreLeftToTheLink) {
    struct Case {
        const char* name;
        SimPacket packet;
    };
    SimPacket camera = gimbalCommand(449, "", kSyncCon);
    camera.receiver = kDevCamera;
    camera.cmdset = 4;
    SimPacket otherSet = gimbalCommand(7, "\x01", kSyncCon);
    otherSet.cmdset = 4;
    SimPacket ack = gimbalCommand(1, "", kAck);
    const Case kCases[] = {{"a camera command", camera}, {"another command set", otherSet}, {"an ACK", ack}};
    for (const Case& c : kCases) EXPECT_FALSE(gimbal_->handle(c.packet, *link_)) << c.name;
    EXPECT_TRUE(gimbal_->commands().empty());
}

}  // namespace
}  // namespace devsim
