// The simulator's requester against a plain socket in the service's place:
// what it sends, which acknowledge it takes, and how an answer is decoded.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/CameraModule.h"
#include "sim/PacketLink.h"
#include "sim/Requester.h"
#include "sim/SimPacket.h"
#include "support/Eventually.h"
#include "support/Slowdown.h"
#include "support/TempDir.h"

#include "ServiceEnd.h"

using namespace devsim;

namespace {

// Time budget, in milliseconds, for a receive by the service or a wait by the requester; most uses
// pass it through testsupport::scaledMs.
constexpr int kWaitMs = 2000;
// Six bytes with an explicit length; the first test sends them as the request's sender token and
// expects the same bytes back as the acknowledge's recv token.
const std::string kRequestToken("\x01\x02\x03\x04\x05\x06", 6);

// Members are built in declaration order: dir must exist before link and service take paths inside
// it, and link before requester is bound to it.
class RequesterTest : public ::testing::Test {
protected:
    void SetUp() override { link.start(); }
    void TearDown() override { link.stop(); }

    // The request as the service received it.
    SimPacket received() {
        // On a time-out the failure is recorded and a default SimPacket is returned, so the
        // caller's field checks fail instead of the test crashing on an empty optional.
        const auto p = service.receivePacket(testsupport::scaledMs(kWaitMs));
        EXPECT_TRUE(p.has_value());
        return p.value_or(SimPacket{});
    }

    TempDir dir;
    PacketLink link{dir.path() + "/9999.sock", dir.path() + "/8888.sock"};
    ServiceEnd service{dir.path()};
    Requester requester{link};
};

// The request goes out as built, tokens as options; the service's answer
// comes back decoded, options and payload included.
TEST_F(RequesterTest, SendsAsAnyDeviceAndDecodesTheAnswer) {
    Request r;
    r.sender = kDevCamera;
    r.senderIndex = 1;
    r.cmdid = 451;
    r.payload = std::string("\x02\x01", 2);
    r.senderToken = kRequestToken;
    r.asyncToken = 0x1234;
    const auto sent = requester.send(r);
    ASSERT_TRUE(sent);

    const SimPacket in = received();
    EXPECT_EQ(in.seq, sent->packet.seq);
    EXPECT_EQ(in.pktType, kSyncCon);
    EXPECT_EQ(in.pldType, kPayloadBinary);
    EXPECT_EQ(in.sender, kDevCamera);
    EXPECT_EQ(in.senderIndex, 1);
    // Receiver and command set were never set on r, yet they arrive as kDevAi and kAiCommandSet.
    EXPECT_EQ(in.receiver, kDevAi);
    EXPECT_EQ(in.cmdset, kAiCommandSet);
    EXPECT_EQ(in.cmdid, 451);
    EXPECT_EQ(in.payload, r.payload);
    EXPECT_EQ(in.senderToken(), kRequestToken);
    // The async token 0x1234 travels low byte first, as the two bytes 0x34 0x12.
    const SimOption* async = in.findOption(kOptAsyncToken, 2);
    ASSERT_NE(async, nullptr);
    EXPECT_EQ(async->value, std::string("\x34\x12", 2));

    SimPacket ack = makeAck(in);
    ack.failed = true;
    // The error option 0xffff is expected to decode to code -1 and the reason's trailing NUL is
    // dropped; with no sender-token option, the answer's senderToken stays empty.
    ack.options = {{kOptError, std::string("\xff\xff", 2)},
                   {kOptReason, std::string("not support\0", 12)},
                   {kOptRecvToken, kRequestToken},
                   {kOptAsyncToken, std::string("\x34\x12", 2)}};
    ack.payload = "xy";
    ack.pldType = kPayloadBinary;
    service.send(ack);

    const auto a = requester.wait(*sent, testsupport::scaledMs(kWaitMs));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->seq, in.seq);
    EXPECT_EQ(a->descriptor, 0xa8);
    EXPECT_TRUE(a->failed);
    EXPECT_EQ(a->code, -1);
    EXPECT_EQ(a->reason, "not support");
    EXPECT_EQ(a->recvToken, kRequestToken);
    EXPECT_EQ(a->senderToken, std::nullopt);
    EXPECT_EQ(a->asyncToken, 0x1234);
    EXPECT_EQ(a->payload, "xy");
    // The SEQ is lowercase hex without padding, and tokens and payload are spaced hex bytes, so
    // payload "xy" reads 78 79.
    EXPECT_EQ(
        answerLine(*a),
        "SEQ=0x" +
            [&] {
                char b[8];
                std::snprintf(b, sizeof b, "%x", in.seq);
                return std::string(b);
            }() +
            ", descriptor=0xa8, code=-1, reason=\"not support\", recv token=01 02 03 04 05 06, "
            "async token=0x1234, payload=78 79");
}

// Only the acknowledge of this request counts: not one with another SEQ,
// another command, from another device, a request of the same SEQ, or an
// acknowledge recorded before the request was sent.
TEST_F(RequesterTest, TakesOnlyItsOwnAcknowledge) {
    Request r;
    r.cmdid = 1;
    // An old acknowledge that matches the next SEQ, recorded before the send.
    const uint16_t next = link.nextSeq();
    // The assert after the send shows it uses next + 1, so this acknowledge carries the request's
    // own SEQ and differs only in arriving before the request exists.
    SimPacket early;
    early.pktType = kAck;
    early.sender = kDevAi;
    early.receiver = kDevApp;
    early.cmdset = kAiCommandSet;
    early.cmdid = 1;
    early.seq = static_cast<uint16_t>(next + 1);
    const uint64_t before = link.recordedCount();
    service.send(early);
    // Waiting until the link has recorded it puts it in the record before the send rather than
    // racing it.
    ASSERT_TRUE(eventually([&] { return link.recordedCount() > before; }));

    const auto sent = requester.send(r);
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->packet.seq, early.seq);
    const SimPacket in = received();
    struct Case {
        const char* what;
        std::function<void(SimPacket&)> change;
    };
    // Each case changes one field of an otherwise correct acknowledge, so each field is checked on
    // its own.
    const std::vector<Case> strangers = {
        {"another SEQ", [](SimPacket& p) { p.seq = static_cast<uint16_t>(p.seq + 7); }},
        {"another command", [](SimPacket& p) { p.cmdid = 2; }},
        {"from the gimbal", [](SimPacket& p) { p.sender = kDevGimbal; }},
        {"to the camera", [](SimPacket& p) { p.receiver = kDevCamera; }},
        {"another index", [](SimPacket& p) { p.receiverIndex = 1; }},
        {"a request", [](SimPacket& p) { p.pktType = kSyncCon; }},
    };
    for (const Case& c : strangers) {
        SimPacket p = makeAck(in);
        c.change(p);
        service.send(p);
    }
    // Each stranger is recorded, none is taken.
    EXPECT_FALSE(requester.wait(*sent, 200));
    // At least the early acknowledge plus the six strangers were recorded; the short 200 ms wait
    // above is not scaled.
    EXPECT_GE(link.recordedCount(), before + 1 + strangers.size());

    // A clear() meanwhile loses nothing that comes after it.
    link.clear();
    // Sent after clear(), this acknowledge still has to be found; makeAck's defaults give code 0
    // and no failure bit.
    SimPacket mine = makeAck(in);
    mine.payload = "mine";
    service.send(mine);
    const auto a = requester.wait(*sent, testsupport::scaledMs(kWaitMs));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->payload, "mine");
    EXPECT_EQ(a->code, 0);
    EXPECT_FALSE(a->failed);
}

// A kNon request is sent but has nothing to wait for, and a link with no service behind it cannot
// send.
TEST_F(RequesterTest, NothingToWaitForOrNobodyListening) {
    Request non;
    non.pktType = kNon;
    non.cmdid = 3;
    const auto sent = requester.send(non);
    ASSERT_TRUE(sent);
    EXPECT_EQ(received().pktType, kNon);
    // Not waited for: at once, whatever the time-out.
    const auto start = std::chrono::steady_clock::now();
    // The 60 s time-out against the 30 s bound shows wait() returns without waiting for a kNon
    // request.
    EXPECT_FALSE(requester.wait(*sent, 60000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

    TempDir empty;
    PacketLink alone(empty.path() + "/9999.sock", empty.path() + "/8888.sock");
    alone.start();
    Requester lonely(alone);
    Request r;
    r.cmdid = 1;
    EXPECT_FALSE(lonely.send(r));
    EXPECT_FALSE(lonely.request(r, 100));
    alone.stop();
}

// The simulated camera's own requests: from the camera, with its records.
TEST(CameraRequests, CarryTheCamerasRecords) {
    CameraModule camera;
    // State is changed before the requests are built, so statusPush carries fps 25.
    CameraModule::State s = camera.state();
    s.fps = 25;
    s.landscape = false;
    camera.setState(s);
    struct Case {
        Request request;
        int cmdid;
        std::string payload;
    };
    // Expected command id and payload per request, where an empty expected payload skips the
    // check; serviceView(true) sends 0 and false sends 1, and 2.5f appears as its IEEE-754 bytes
    // 0x40200000, low byte first.
    const std::vector<Case> cases = {
        {camera.statusPush(), 448, ""},
        {camera.zoomPush(), 463, ""},
        {camera.viewPush(), 465, std::string(1, '\1')},
        {CameraModule::serviceView(true), 475, std::string(1, '\0')},
        {CameraModule::serviceView(false), 475, std::string(1, '\1')},
        {CameraModule::manualZoomRatio(2.5f), 477, std::string("\x00\x00\x20\x40", 4)},
        {CameraModule::factoryReset(), 450, ""},
        {CameraModule::configAi(1, 0), 451, std::string("\x01\x00", 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmdid);
        EXPECT_EQ(c.request.cmdid, c.cmdid);
        EXPECT_EQ(c.request.sender, kDevCamera);
        EXPECT_EQ(c.request.receiver, kDevAi);
        EXPECT_EQ(c.request.cmdset, kAiCommandSet);
        EXPECT_EQ(c.request.pktType, kSyncCon);
        if (!c.payload.empty()) {
            EXPECT_EQ(c.request.payload, c.payload);
        }
    }
    // The status push is 32 bytes with the frame rate 25 at byte 3; the zoom push is 24 bytes.
    EXPECT_EQ(cases[0].request.payload.size(), 32u);
    EXPECT_EQ(static_cast<uint8_t>(cases[0].request.payload[3]), 25);
    EXPECT_EQ(cases[1].request.payload.size(), 24u);
}

// A chosen command's acknowledge carries the failure bit and the code until
// it is taken back; other commands are acknowledged as before.
TEST(CameraFailures, ChosenCommandIsFailedWithItsCode) {
    TempDir dir;
    PacketLink link(dir.path() + "/9999.sock", dir.path() + "/8888.sock");
    auto camera = std::make_shared<CameraModule>();
    // The camera is added before start(); ackOf's requests are addressed to kDevCamera.
    link.addModule(camera);
    link.start();
    ServiceEnd service(dir.path());
    uint16_t seq = 100;
    // Sends one request to the camera with SEQ counting up from 100, then decodes the packet that
    // comes back; a missing answer records a failure and yields a default Answer.
    auto ackOf = [&](int cmdid, std::string payload) {
        SimPacket p;
        p.pktType = kSyncCon;
        p.sender = kDevAi;
        p.receiver = kDevCamera;
        p.cmdset = kAiCommandSet;
        p.cmdid = cmdid;
        p.seq = seq++;
        p.payload = std::move(payload);
        p.pldType = p.payload.empty() ? kPayloadEmpty : kPayloadBinary;
        service.send(p);
        const auto a = service.receivePacket(testsupport::scaledMs(kWaitMs));
        EXPECT_TRUE(a);
        return a ? decodeAnswer(*a) : Answer{};
    };
    const std::string zoom("\x1e\x00\xc4\x09\x00\x00", 6);
    // From here, command 460 is acknowledged as failed with code 12 and is not acted on, so the
    // zoom target stays at 1.0.
    camera->failAcknowledge(460, 12);
    const Answer failed = ackOf(460, zoom);
    EXPECT_TRUE(failed.failed);
    EXPECT_EQ(failed.code, 12);
    EXPECT_FLOAT_EQ(camera->zoomTarget(), 1.0f);  // not acted on
    EXPECT_FALSE(ackOf(452, "").failed);
    // nullopt takes the failure back; the same payload then sets the zoom target to 2.5.
    camera->failAcknowledge(460, std::nullopt);
    const Answer ok = ackOf(460, zoom);
    EXPECT_FALSE(ok.failed);
    EXPECT_EQ(ok.code, 0);
    EXPECT_FLOAT_EQ(camera->zoomTarget(), 2.5f);
    link.stop();
}

}  // namespace
