#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "Proto/rpcHandlerCenter.h"
#include "kelo_core/EventPoller.h"
#include "kelo_core/LogLimit.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"

namespace {

rpccPacket packetFor(int cmdset, int cmdid, uint16_t seq = 0) {
    PacketHeader h;
    h.pktType = PktType::SYNC_CON;
    h.sender = Device::APP;
    h.receiver = Device::AI;
    h.cmdset = cmdset;
    h.cmdid = cmdid;
    rpccPacket pkt(h);
    pkt.set_seq(seq);
    return pkt;
}

}  // namespace

TEST(HandlerRegistry, DuplicateRegistrationRules) {
    rpcHandlerCenter center(std::make_shared<EventPoller>("reg-test"));
    LogCapture log;
    std::promise<int> got;
    EXPECT_TRUE(center.set_callback(
        4, 7, [&](const rpccPacket&) { got.set_value(1); }, false));
    EXPECT_TRUE(log.contains("Create Command Handler: AI, CmdID=0x7", google::GLOG_INFO));
    EXPECT_FALSE(center.set_callback(
        4, 7, [&](const rpccPacket&) { got.set_value(2); }, false));
    EXPECT_TRUE(log.contains("This Command Handler has been existed: CMDSET=4, CMDID=7", google::GLOG_ERROR));

    // The first handler still receives the packets; code (7 << 6) | 4 = 452.
    rpccPacket pkt = packetFor(4, 7);
    EXPECT_EQ(pkt.cmdCode(), 452);
    auto first = got.get_future();
    ASSERT_TRUE(center.execute(pkt));
    ASSERT_EQ(first.wait_for(testsupport::scaled(std::chrono::seconds(1))), std::future_status::ready);
    EXPECT_EQ(first.get(), 1);

    log.clear();
    std::promise<int> second;
    EXPECT_TRUE(center.set_callback(
        4, 7, [&](const rpccPacket&) { second.set_value(2); }, true));
    EXPECT_TRUE(
        log.contains("This Command Handler has been over-written: CMDSET=4 CMDID=7", google::GLOG_WARNING));
    EXPECT_TRUE(log.contains("Create Command Handler: AI, CmdID=0x7", google::GLOG_INFO));
    auto f2 = second.get_future();
    ASSERT_TRUE(center.execute(pkt));
    ASSERT_EQ(f2.wait_for(testsupport::scaled(std::chrono::seconds(1))), std::future_status::ready);
    EXPECT_EQ(f2.get(), 2);

    log.clear();
    EXPECT_FALSE(center.set_callback(4, 8, rpcHandlerCenter::Handler(), false));
    EXPECT_TRUE(log.lines().empty());
}

TEST(HandlerRegistry, UnknownSetOrIdIsRefused) {
    rpcHandlerCenter center(std::make_shared<EventPoller>("reg-test"));
    center.set_callback(
        4, 7, [](const rpccPacket&) {}, false);
    LogCapture log;
    EXPECT_FALSE(center.execute(packetFor(5, 7)));
    EXPECT_TRUE(log.contains("CMDSET=5 Unfound.", google::GLOG_ERROR));
    EXPECT_FALSE(center.execute(packetFor(4, 9)));
    EXPECT_TRUE(log.contains("CMDSET=4, CMDID=9 Unfound.", google::GLOG_ERROR));
}

// Handlers run on the one dispatch thread, in arrival order, one at a time.
TEST(HandlerRegistry, DispatchInOrderOnOneThread) {
    rpcHandlerCenter center(std::make_shared<EventPoller>("reg-test"));
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> events;
    std::vector<std::thread::id> threads;
    std::promise<void> done;
    auto record = [&](int seq, const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        events.emplace_back(seq, what);
        threads.push_back(std::this_thread::get_id());
    };
    center.set_callback(
        4, 20,
        [&](const rpccPacket& p) {
            record(p.seq(), "start");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            record(p.seq(), "end");
        },
        false);
    center.set_callback(
        4, 21,
        [&](const rpccPacket& p) {
            record(p.seq(), "start");
            record(p.seq(), "end");
            done.set_value();
        },
        false);
    ASSERT_TRUE(center.execute(packetFor(4, 20, 1)));
    ASSERT_TRUE(center.execute(packetFor(4, 21, 2)));
    ASSERT_EQ(done.get_future().wait_for(testsupport::scaled(std::chrono::seconds(1))), std::future_status::ready);
    const std::vector<std::pair<int, std::string>> expected{
        {1, "start"}, {1, "end"}, {2, "start"}, {2, "end"}};
    EXPECT_EQ(events, expected);
    for (const auto& t : threads) EXPECT_EQ(t, threads.front());
    EXPECT_NE(threads.front(), std::this_thread::get_id());
}

TEST(HandlerRegistry, QueueToTheDispatchThreadIsBounded) {
    rpcHandlerCenter center(std::make_shared<EventPoller>("reg-bound"));
    LogCapture log;
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> ran{0};
    ASSERT_TRUE(center.set_callback(
        4, 9,
        [&](const rpccPacket&) {
            gate.wait();  // the dispatch thread is busy until released
            ++ran;
        },
        false));

    // The first job runs (and blocks); up to the bound more wait behind it.
    const size_t offered = rpcHandlerCenter::kMaxQueuedPackets + 1000;
    size_t accepted = 0;
    for (size_t i = 0; i < offered; ++i) accepted += center.execute(packetFor(4, 9)) ? 1 : 0;
    EXPECT_LE(accepted, rpcHandlerCenter::kMaxQueuedPackets + 1);
    EXPECT_GE(accepted, rpcHandlerCenter::kMaxQueuedPackets);
    EXPECT_EQ(center.dropped(), offered - accepted);
    EXPECT_TRUE(
        log.contains("dispatch queue full (4096 packets): dropped 1 packets so far", google::GLOG_ERROR));
    EXPECT_LE(log.find("dispatch queue full").size(), static_cast<size_t>(LogLimiter::kLinesPerWindow));

    // Once the handlers catch up, packets are taken again, in order.
    release.set_value();
    ASSERT_TRUE(eventually([&] { return ran.load() == static_cast<int>(accepted); }));
    EXPECT_TRUE(center.execute(packetFor(4, 9)));
    ASSERT_TRUE(eventually([&] { return ran.load() == static_cast<int>(accepted) + 1; }));
}

// A burst goes to the dispatch thread as one job: its handlers run in order,
// the bound still counts every packet, and each packet refused (no handler,
// no room) is reported to the caller.
TEST(HandlerRegistry, BurstKeepsOrderAndTheBound) {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::mutex mutex;
    std::vector<int> ran;
    const auto ranCount = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return ran.size();
    };
    // Made last, so that its dispatch thread stops before the state above goes.
    rpcHandlerCenter center(std::make_shared<EventPoller>("reg-burst"));
    ASSERT_TRUE(center.set_callback(
        4, 9,
        [&](const rpccPacket& p) {
            gate.wait();
            std::lock_guard<std::mutex> lock(mutex);
            ran.push_back(p.seq());
        },
        false));

    const size_t room = rpcHandlerCenter::kMaxQueuedPackets;
    std::vector<rpccPacket> burst;
    burst.push_back(packetFor(4, 10, 60000));  // nobody handles id 10
    for (size_t i = 0; i < room + 100; ++i) burst.push_back(packetFor(4, 9, static_cast<uint16_t>(i)));
    std::vector<int> refused;
    center.execute(burst, [&](const rpccPacket& p) { refused.push_back(p.seq()); });
    release.set_value();

    EXPECT_TRUE(burst.empty());
    EXPECT_EQ(center.dropped(), 100u);
    ASSERT_EQ(refused.size(), 101u);
    EXPECT_EQ(refused.front(), 60000);
    for (size_t i = 1; i < refused.size(); ++i) EXPECT_EQ(refused[i], static_cast<int>(room + i - 1));

    ASSERT_TRUE(eventually([&] { return ranCount() == room; }));
    for (size_t i = 0; i < room; ++i) ASSERT_EQ(ran[i], static_cast<int>(i));
    // Room again once the queue has run.
    EXPECT_TRUE(center.execute(packetFor(4, 9, 1)));
    ASSERT_TRUE(eventually([&] { return ranCount() == room + 1; }));
}
