#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Proto/TransceiverLocal.h"
#include "Proto/rpcHandlerCenter.h"
#include "kelo_core/Clock.h"
#include "sim/PacketLink.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using devsim::SimPacket;

const int kWaitMs = testsupport::scaledMs(1000);

// A transceiver and the simulator's router end in a private socket directory.
class TransceiverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("VORDA_IPC_DIR", dir.path().c_str(), 1);
        router = std::make_unique<devsim::PacketLink>();
        router->start();
        trx = std::make_shared<TransceiverLocal>(8888, 9999, 30);
        trx->setOnCB();
    }
    void TearDown() override {
        trx.reset();
        router.reset();
        ::unsetenv("VORDA_IPC_DIR");
    }

    static rpccPacket request(int type, int cmdid) {
        PacketHeader h;
        h.pktType = type;
        h.sender = Device::AI;
        h.receiver = Device::CAMERA;
        h.cmdset = CmdSet::AI;
        h.cmdid = cmdid;
        return rpccPacket(h);
    }

    // Waits for the router to have received `count` packets of `cmdid`. The
    // router's wait looks at each packet once, so waiting for a whole
    // sequence space costs no more than receiving it.
    bool routerGot(int cmdid, size_t count = 1, int timeoutMs = 1000) {
        size_t seen = 0;
        return router->waitFor([&](const SimPacket& p) { return (seen += p.cmdid == cmdid) >= count; },
                               testsupport::scaledMs(timeoutMs));
    }

    SimPacket ackFor(const SimPacket& req) { return devsim::makeAck(req); }
    // Waits until a resend pass has judged the records at the current time.
    bool resendPassSeesNow() const {
        const auto now = timesource::now();
        return eventually([&] { return trx->last_resend_pass() >= now; });
    }
    // A push from the camera to the service, as the simulator sends it.
    static SimPacket cameraPush(int cmdid) {
        SimPacket p;
        p.pktType = devsim::kNon;
        p.sender = devsim::kDevCamera;
        p.receiver = devsim::kDevAi;
        p.cmdset = CmdSet::AI;
        p.cmdid = cmdid;
        return p;
    }

    TempDir dir;
    std::unique_ptr<devsim::PacketLink> router;
    std::shared_ptr<TransceiverLocal> trx;
    LogCapture log;
};

TEST_F(TransceiverTest, NumbersPacketsFromZeroAndAddsTokens) {
    for (int i = 0; i < 3; ++i) {
        rpccPacket pkt = request(PktType::NON, 100);
        trx->sendKeloPacket(pkt, i == 1 ? BufferRaw::make(std::string("RTOKEN")) : nullptr, 500, 1);
        EXPECT_EQ(pkt.seq(), i);
    }
    ASSERT_TRUE(routerGot(100, 3));
    const auto got = router->received();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i].seq, i);
    EXPECT_FALSE(got[0].recvToken());
    ASSERT_TRUE(got[1].recvToken());
    EXPECT_EQ(*got[1].recvToken(), "RTOKEN");
    EXPECT_FALSE(got[1].senderToken());     // the local token is empty
    EXPECT_EQ(trx->pending_records(), 0u);  // NON packets are not recorded
}

TEST_F(TransceiverTest, AckSettlesRecordAndLogsLatency) {
    timesource::ManualTime time;
    trx->set_log_options(true, false);
    router->holdAcks((101 << 6) | CmdSet::AI);
    rpccPacket fast = request(PktType::SYNC_CON, 101);
    trx->sendKeloPacket(fast, nullptr, 500, 1);
    rpccPacket slow = request(PktType::SYNC_CON, 101);
    trx->sendKeloPacket(slow, nullptr, 500, 1);
    ASSERT_TRUE(routerGot(101, 2));
    EXPECT_EQ(trx->pending_records(), 2u);

    const auto reqs = router->received();
    time.advance_ms(50);
    router->send(ackFor(reqs[0]));
    ASSERT_TRUE(eventually([&] { return trx->pending_records() == 1; }));
    EXPECT_TRUE(log.contains("SEQ=" + std::to_string(fast.seq()) + ", Latency=50 ms.", google::GLOG_INFO));

    time.advance_ms(100);
    router->send(ackFor(reqs[1]));
    ASSERT_TRUE(eventually([&] { return trx->pending_records() == 0; }));
    const auto warn = log.find("Msg = Latency = 150 ms.", google::GLOG_WARNING);
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_NE(warn[0].find("AI -> CAMERA, AI, CmdID=0x65"), std::string::npos);
}

TEST_F(TransceiverTest, GivesUpAfterOneSendAndReportsLateAck) {
    timesource::ManualTime time;
    const int cmdid = 102;
    std::promise<int> handled;
    rpcHandlerCenter::Instance().set_callback(
        CmdSet::AI, cmdid,
        [&](const rpccPacket& p) {
            if (p.pktType() == PktType::ACK) handled.set_value(p.seq());
        },
        false);
    router->holdAcks((cmdid << 6) | CmdSet::AI);
    rpccPacket pkt = request(PktType::SYNC_CON, cmdid);
    trx->sendKeloPacket(pkt, nullptr, 500, 1);
    ASSERT_TRUE(routerGot(cmdid));

    time.advance_ms(500);  // not more than the interval: still waiting
    ASSERT_TRUE(resendPassSeesNow());
    EXPECT_EQ(trx->pending_records(), 1u);
    time.advance_ms(TransceiverLocal::kResendPassMs);  // past it, at the next pass
    ASSERT_TRUE(eventually([&] { return trx->pending_records() == 0; }));
    EXPECT_TRUE(
        log.contains("Msg = no acknowledge received from peer after sending 1 times.", google::GLOG_ERROR));
    EXPECT_FALSE(log.contains("resend "));
    EXPECT_EQ(router->received().size(), 1u);

    router->send(ackFor(router->received()[0]));
    auto f = handled.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    EXPECT_EQ(f.get(), pkt.seq());
    EXPECT_TRUE(log.contains(
        "Msg = Recv acknowledge after its record has been removed, later than max repeats intervals!",
        google::GLOG_ERROR));
}

TEST_F(TransceiverTest, ResendsTwiceThenGivesUp) {
    timesource::ManualTime time;
    const int cmdid = 103;
    router->holdAcks((cmdid << 6) | CmdSet::AI);
    rpccPacket pkt = request(PktType::SYNC_CON, cmdid);
    trx->sendKeloPacket(pkt, nullptr, 200, 3);
    ASSERT_TRUE(routerGot(cmdid, 1));
    time.advance_ms(201);
    ASSERT_TRUE(routerGot(cmdid, 2));
    EXPECT_TRUE(log.contains("Msg = resend 1 times.", google::GLOG_ERROR));
    time.advance_ms(201);
    ASSERT_TRUE(routerGot(cmdid, 3));
    EXPECT_TRUE(log.contains("Msg = resend 2 times.", google::GLOG_ERROR));
    time.advance_ms(201);
    ASSERT_TRUE(eventually([&] { return trx->pending_records() == 0; }));
    EXPECT_TRUE(
        log.contains("Msg = no acknowledge received from peer after sending 3 times.", google::GLOG_ERROR));
    for (const auto& p : router->received()) EXPECT_EQ(p.seq, pkt.seq());  // resends keep the SEQ
    EXPECT_EQ(router->received().size(), 3u);
}

// The resend thread makes no passes over an empty table, nor while the
// pending records are inside their intervals: it wakes when the earliest one
// falls due, and a request acknowledged in time costs it nothing.
TEST_F(TransceiverTest, ResendPassesRunOnlyWhenARecordFallsDue) {
    timesource::ManualTime time;
    const int cmdid = 109;
    const uint64_t idle = trx->resend_passes();
    const auto quiet = [&](uint64_t passes) {
        return staysFalse([&] { return trx->resend_passes() != passes; }, 100);
    };
    for (int i = 0; i < 10; ++i) time.advance_ms(100);
    EXPECT_TRUE(resendPassSeesNow()) << "with nothing pending, no resend is owed";
    EXPECT_TRUE(quiet(idle));

    // Acknowledged within its interval: never judged.
    router->holdAcks((cmdid << 6) | CmdSet::AI);
    rpccPacket answered = request(PktType::SYNC_CON, cmdid);
    trx->sendKeloPacket(answered, nullptr, 300, 2);
    ASSERT_TRUE(routerGot(cmdid));
    time.advance_ms(100);
    ASSERT_TRUE(resendPassSeesNow());
    router->send(ackFor(router->received()[0]));
    ASSERT_TRUE(eventually([&] { return trx->pending_records() == 0; }));
    for (int i = 0; i < 10; ++i) time.advance_ms(100);
    EXPECT_TRUE(resendPassSeesNow());
    EXPECT_TRUE(quiet(idle));

    // Left unanswered: one pass when its interval has run out, which resends
    // it, and one when the second interval has, which gives it up.
    rpccPacket unanswered = request(PktType::SYNC_CON, cmdid);
    trx->sendKeloPacket(unanswered, nullptr, 150, 2);
    ASSERT_TRUE(routerGot(cmdid, 2));
    time.advance_ms(150);  // not more than the interval
    ASSERT_TRUE(resendPassSeesNow());
    EXPECT_TRUE(quiet(idle));
    time.advance_ms(1);
    ASSERT_TRUE(routerGot(cmdid, 3));
    EXPECT_EQ(trx->resend_passes(), idle + 1);
    time.advance_ms(151);
    ASSERT_TRUE(eventually([&] { return trx->pending_records() == 0; }));
    EXPECT_EQ(trx->resend_passes(), idle + 2);
    for (int i = 0; i < 10; ++i) time.advance_ms(100);
    EXPECT_TRUE(resendPassSeesNow());
    EXPECT_TRUE(quiet(idle + 2));
    EXPECT_EQ(router->received().size(), 3u);
}

// A record due before the one the resend thread waits for is judged in time.
TEST_F(TransceiverTest, AnEarlierRecordIsJudgedAtItsOwnTime) {
    timesource::ManualTime time;
    const int cmdid = 110;
    router->holdAcks((cmdid << 6) | CmdSet::AI);
    rpccPacket slow = request(PktType::SYNC_CON, cmdid);
    trx->sendKeloPacket(slow, nullptr, 5000, 1);
    ASSERT_TRUE(routerGot(cmdid));
    ASSERT_TRUE(resendPassSeesNow());
    rpccPacket fast = request(PktType::SYNC_CON, cmdid);
    trx->sendKeloPacket(fast, nullptr, 200, 2);
    ASSERT_TRUE(routerGot(cmdid, 2));
    time.advance_ms(201);
    ASSERT_TRUE(routerGot(cmdid, 3));
    EXPECT_EQ(router->received()[2].seq, fast.seq());
    EXPECT_EQ(trx->pending_records(), 2u);
}

TEST_F(TransceiverTest, DisabledSendingStillAnswers) {
    trx->set_send_enabled(false);
    rpccPacket note = request(PktType::NON, 104);
    trx->sendKeloPacket(note, nullptr, 500, 1);
    rpccPacket req = request(PktType::SYNC_CON, 104);
    trx->sendKeloPacket(req, nullptr, 500, 1);
    rpccPacket ack = request(PktType::ACK, 105);
    ack.set_seq(0x4242);
    trx->sendKeloPacket(ack, nullptr, 500, 1);
    ASSERT_TRUE(routerGot(105));
    const auto got = router->received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].seq, 0x4242);  // an answer keeps the request's SEQ
    EXPECT_EQ(trx->pending_records(), 0u);
}

TEST_F(TransceiverTest, BadDatagramsAreLoggedAndDropped) {
    const int cmdid = 106;
    std::promise<void> handled;
    rpcHandlerCenter::Instance().set_callback(
        CmdSet::AI, cmdid, [&](const rpccPacket&) { handled.set_value(); }, false);
    router->sendRaw(std::string("\x55\x00\x00\x00\x0c\x00\x00\x00\x02\x04\x84\x1a", 12));
    router->sendRaw("short");
    router->send(cameraPush(cmdid));
    ASSERT_EQ(handled.get_future().wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    EXPECT_TRUE(log.contains("Parse Failed, error = 3", google::GLOG_ERROR));
    EXPECT_TRUE(log.contains("Parse Failed, error = 2", google::GLOG_ERROR));

    router->send(cameraPush(1000));  // nobody handles it
    ASSERT_TRUE(eventually([&] { return log.contains("commit to handler failed.", google::GLOG_ERROR); }));
    EXPECT_TRUE(log.contains("CAMERA -> AI, AI, CmdID=0x3e8, PktType=NON"));
}

// The SEQ wraps after 65535; a request whose SEQ is still pending is refused.
TEST_F(TransceiverTest, SeqWrapsAndRefusesPendingSeq) {
    // The router is read back over the whole sequence space and the request before it.
    router->setKeptLimit(0x10000 + 16);
    const int cmdid = 107;
    router->holdAcks((cmdid << 6) | CmdSet::AI);
    rpccPacket first = request(PktType::SYNC_CON, cmdid);
    trx->sendKeloPacket(first, nullptr, 600000, 1);
    ASSERT_EQ(first.seq(), 0);
    for (int i = 1; i <= 65535; ++i) {
        rpccPacket filler = request(PktType::NON, 108);
        trx->sendKeloPacket(filler, nullptr, 500, 1);
        ASSERT_EQ(filler.seq(), i);
    }
    rpccPacket again = request(PktType::SYNC_CON, cmdid);
    trx->sendKeloPacket(again, nullptr, 500, 1);
    EXPECT_EQ(again.seq(), 0);
    EXPECT_TRUE(log.contains("Msg = Found same SEQ when sending packets", google::GLOG_ERROR));
    // A whole sequence space of datagrams takes a few seconds to pass.
    ASSERT_TRUE(routerGot(108, 65535, 10000));
    size_t requests = 0;
    for (const auto& p : router->received()) requests += p.cmdid == cmdid;
    EXPECT_EQ(requests, 1u);
}

// A burst far larger than one read of the socket (the receive thread takes
// at most NetLinkClient::kMaxBurst datagrams per wake-up) reaches the handler
// whole and in the order it was sent, parse failures in between included.
TEST_F(TransceiverTest, BurstIsDispatchedWholeAndInOrder) {
    const int cmdid = 109;
    const int count = 3 * NetLinkClient::kMaxBurst + 17;
    std::mutex mutex;
    std::vector<int> seqs;
    rpcHandlerCenter::Instance().set_callback(
        CmdSet::AI, cmdid,
        [&](const rpccPacket& p) {
            std::lock_guard<std::mutex> lock(mutex);
            seqs.push_back(p.seq());
        },
        false);
    SimPacket pkt = cameraPush(cmdid);
    pkt.payload = "burst";
    for (int i = 0; i < count; ++i) {
        pkt.seq = static_cast<uint16_t>(i);
        ASSERT_TRUE(router->send(pkt));
        if (i % 100 == 0) {
            ASSERT_TRUE(router->sendRaw("short"));
        }
    }
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return seqs.size() >= static_cast<size_t>(count);
    }));
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(seqs.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) ASSERT_EQ(seqs[i], i);
    EXPECT_TRUE(log.contains("Parse Failed, error = 2", google::GLOG_ERROR));
}

}  // namespace
