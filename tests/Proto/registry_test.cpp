#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Proto/rpcHandlerCenter.h"
#include "kelo_core/EventPoller.h"
#include "kelo_core/LogLimit.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"

namespace {

rpccPacket packetFor(int cmdset, int cmdid, uint16_t seq = 0, int sender = Device::APP) {
    PacketHeader h;
    h.pktType = PktType::SYNC_CON;
    h.sender = sender;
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
    ASSERT_EQ(done.get_future().wait_for(testsupport::scaled(std::chrono::seconds(1))),
              std::future_status::ready);
    const std::vector<std::pair<int, std::string>> expected{
        {1, "start"}, {1, "end"}, {2, "start"}, {2, "end"}};
    EXPECT_EQ(events, expected);
    for (const auto& t : threads) EXPECT_EQ(t, threads.front());
    EXPECT_NE(threads.front(), std::this_thread::get_id());
}

// Handler 4/9 records each packet's peer and SEQ and, until opened, holds the
// dispatch thread in the first packet it gets.
class GatedRegistry {
public:
    struct Ran {
        std::string from;
        uint8_t device;
        uint16_t seq;
    };

    GatedRegistry() {
        center->set_callback(
            4, 9,
            [this](const rpccPacket& p) {
                ++started_;
                gate_.wait();
                std::lock_guard<std::mutex> lock(mutex_);
                ran_.push_back({from_.at(p.seq()), p.senderByte(), p.seq()});
            },
            false);
    }
    ~GatedRegistry() { open(); }

    // A packet for 4/9 from `from` as `device`, its SEQ unique within the test.
    rpcHandlerCenter::Arrival arrival(const std::string& from, uint8_t device) {
        const uint16_t seq = nextSeq_++;
        from_.emplace(seq, from);
        return {from, packetFor(4, 9, seq, device)};
    }
    // Sends one packet and waits until the dispatch thread holds in it.
    void block(const std::string& from, uint8_t device) {
        rpcHandlerCenter::Arrival a = arrival(from, device);
        ASSERT_TRUE(center->execute(a.packet, a.from));
        ASSERT_TRUE(eventually([&] { return started_.load() == 1; }));
    }
    void open() {
        if (!opened_.exchange(true)) release_.set_value();
    }
    std::vector<Ran> waitRan(size_t count) {
        EXPECT_TRUE(eventually([&] { return ranCount() == count; }));
        std::lock_guard<std::mutex> lock(mutex_);
        return ran_;
    }

private:
    size_t ranCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ran_.size();
    }

    std::promise<void> release_;
    std::shared_future<void> gate_ = release_.get_future().share();
    std::atomic<bool> opened_{false};
    std::atomic<int> started_{0};
    std::mutex mutex_;
    std::vector<Ran> ran_;
    // Written by the test thread before a packet is queued.
    std::map<uint16_t, std::string> from_;
    uint16_t nextSeq_ = 0;

public:
    // Made last, so that its dispatch thread stops before the state above
    // goes. On the heap, so that its mutex never lies where a stack object of
    // an earlier test had one, which ThreadSanitizer would take for the same.
    const std::unique_ptr<rpcHandlerCenter> center =
        std::make_unique<rpcHandlerCenter>(std::make_shared<EventPoller>("reg-gated"));
};

TEST(HandlerRegistry, QueueOfAPeerIsBounded) {
    GatedRegistry reg;
    LogCapture log;
    // The first packet runs (and blocks); up to the bound more wait behind it.
    const size_t offered = rpcHandlerCenter::kMaxQueuedPerPeer + 1000;
    size_t accepted = 0;
    for (size_t i = 0; i < offered; ++i) {
        rpcHandlerCenter::Arrival a = reg.arrival("/run/app.sock", Device::APP);
        accepted += reg.center->execute(a.packet, a.from) ? 1 : 0;
    }
    EXPECT_LE(accepted, rpcHandlerCenter::kMaxQueuedPerPeer + 1);
    EXPECT_GE(accepted, rpcHandlerCenter::kMaxQueuedPerPeer);
    EXPECT_EQ(reg.center->dropped(), offered - accepted);
    EXPECT_TRUE(
        log.contains("dispatch queue of APP at /run/app.sock full (1024 packets): dropped 1 packets so far",
                     google::GLOG_ERROR));
    EXPECT_LE(log.find("dispatch queue of").size(), static_cast<size_t>(LogLimiter::kLinesPerWindow));

    // Once the handlers catch up, packets are taken again; all in order.
    reg.open();
    reg.waitRan(accepted);
    rpcHandlerCenter::Arrival late = reg.arrival("/run/app.sock", Device::APP);
    EXPECT_TRUE(reg.center->execute(late.packet, late.from));
    const auto ran = reg.waitRan(accepted + 1);
    for (size_t i = 1; i < ran.size(); ++i) ASSERT_LT(ran[i - 1].seq, ran[i].seq);
}

// A burst reaches the dispatch thread with one wake-up: its handlers run in
// order, the bound still counts every packet, and each packet refused (no
// handler, no room) is reported to the caller.
TEST(HandlerRegistry, BurstKeepsOrderAndTheBound) {
    GatedRegistry reg;
    const size_t room = rpcHandlerCenter::kMaxQueuedPerPeer;
    std::vector<rpcHandlerCenter::Arrival> burst;
    burst.push_back({"", packetFor(4, 10, 60000)});  // nobody handles id 10
    for (size_t i = 0; i < room + 100; ++i) burst.push_back(reg.arrival("", Device::APP));
    std::vector<int> refused;
    reg.center->execute(burst, [&](const rpccPacket& p) { refused.push_back(p.seq()); });
    reg.open();

    EXPECT_TRUE(burst.empty());
    EXPECT_EQ(reg.center->dropped(), 100u);
    ASSERT_EQ(refused.size(), 101u);
    EXPECT_EQ(refused.front(), 60000);
    for (size_t i = 1; i < refused.size(); ++i) EXPECT_EQ(refused[i], static_cast<int>(room + i - 1));

    const auto ran = reg.waitRan(room);
    for (size_t i = 0; i < ran.size(); ++i) ASSERT_EQ(ran[i].seq, i);
    // Room again once the queue has run.
    rpcHandlerCenter::Arrival late = reg.arrival("", Device::APP);
    EXPECT_TRUE(reg.center->execute(late.packet, late.from));
    reg.waitRan(room + 1);
}

// One peer floods while the dispatch thread is busy; another peer's packet
// runs right after the flood's next one, not behind all of them. A peer is
// the source address together with the sender device.
TEST(HandlerRegistry, FloodingPeerDelaysOnlyItself) {
    struct Case {
        const char* what;
        std::string from;
        uint8_t device;
    };
    const std::string flooder = "/run/router.sock";
    const Case cases[] = {
        {"another socket", "/run/app.sock", Device::APP},
        {"an unnamed socket", "", Device::APP},
        {"another device behind the same socket", flooder, Device::CAMERA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GatedRegistry reg;
        reg.block(flooder, Device::APP);
        std::vector<rpcHandlerCenter::Arrival> burst;
        const size_t flood = rpcHandlerCenter::kMaxQueuedPerPeer + 100;
        for (size_t i = 0; i < flood; ++i) burst.push_back(reg.arrival(flooder, Device::APP));
        size_t refused = 0;
        reg.center->execute(burst, [&](const rpccPacket&) { ++refused; });
        EXPECT_EQ(refused, 100u);

        rpcHandlerCenter::Arrival other = reg.arrival(c.from, c.device);
        ASSERT_TRUE(reg.center->execute(other.packet, other.from));
        reg.open();

        const auto ran = reg.waitRan(1 + rpcHandlerCenter::kMaxQueuedPerPeer + 1);
        ASSERT_GE(ran.size(), 3u);
        // The packet in hand, the flood's next, then the other peer's.
        EXPECT_EQ(ran[2].seq, other.packet.seq());
        // The flood's packets in their order.
        uint16_t last = 0;
        for (size_t i = 0; i < ran.size(); ++i) {
            if (i == 2) continue;
            EXPECT_EQ(ran[i].from, flooder);
            EXPECT_EQ(ran[i].device, Device::APP);
            if (i > 0) {
                EXPECT_GT(ran[i].seq, last);
            }
            last = ran[i].seq;
        }
    }
}

// Every queue together holds at most the overall bound: a packet of a peer
// with a short queue takes the place of the newest of the longest one, and
// as many peers as there is room for are kept, no more.
TEST(HandlerRegistry, AllQueuesTogetherAreBounded) {
    GatedRegistry reg;
    reg.block("/run/first.sock", Device::APP);
    LogCapture log;
    // Flooders fill the overall bound between them.
    const size_t flooders = rpcHandlerCenter::kMaxQueuedPackets / rpcHandlerCenter::kMaxQueuedPerPeer;
    std::vector<rpcHandlerCenter::Arrival> burst;
    for (size_t f = 0; f < flooders; ++f) {
        for (size_t i = 0; i < rpcHandlerCenter::kMaxQueuedPerPeer; ++i)
            burst.push_back(reg.arrival("/run/flood-" + std::to_string(f) + ".sock", Device::APP));
    }
    std::vector<uint16_t> refused;
    reg.center->execute(burst, [&](const rpccPacket& p) { refused.push_back(p.seq()); });
    ASSERT_TRUE(refused.empty());

    // A newcomer still gets in, in the place of a flooder's newest.
    rpcHandlerCenter::Arrival newcomer = reg.arrival("/run/app.sock", Device::APP);
    burst.push_back(newcomer);
    reg.center->execute(burst, [&](const rpccPacket& p) { refused.push_back(p.seq()); });
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0] % rpcHandlerCenter::kMaxQueuedPerPeer, 0u);  // a flooder's newest
    EXPECT_EQ(reg.center->dropped(), 1u);
    EXPECT_TRUE(
        log.contains("dispatch queue full (4096 packets): dropped 1 packets so far", google::GLOG_ERROR));

    // Peers of one packet each take the flooders' places until every queue
    // is down to one packet, and are refused beyond that: the peers kept
    // never outnumber the overall bound.
    const size_t many = rpcHandlerCenter::kMaxQueuedPackets;
    for (size_t i = 0; i < many; ++i)
        burst.push_back(reg.arrival("/run/peer-" + std::to_string(i) + ".sock", Device::APP));
    refused.clear();
    reg.center->execute(burst, [&](const rpccPacket& p) { refused.push_back(p.seq()); });
    // Each either took a place, which gave up its packet, or gave up its own.
    EXPECT_EQ(refused.size(), many);
    EXPECT_EQ(reg.center->dropped(), 1u + many);
    reg.open();

    const auto ran = reg.waitRan(1 + rpcHandlerCenter::kMaxQueuedPackets);
    // The newcomer ran in the first round, after the packet in hand and one
    // of each flooder.
    size_t at = 0;
    while (at < ran.size() && ran[at].seq != newcomer.packet.seq()) ++at;
    EXPECT_EQ(at, 1 + flooders);
}

// Many one-packet peers behind few addresses fill every place: a packet of an
// address holding at least two fewer packets than the fullest still gets in,
// in the place of a packet of the fullest address; an address that already
// holds its share is refused rather than push another one out.
TEST(HandlerRegistry, FewAddressesOfManyPeersLeaveRoomForAnotherAddress) {
    constexpr size_t kAddresses = 64;
    constexpr size_t kDevicesEach = rpcHandlerCenter::kMaxQueuedPackets / kAddresses;
    const std::string router = "/run/router.sock";
    auto floodAddress = [](size_t a) { return "/run/flood-" + std::to_string(a) + ".sock"; };
    struct Case {
        const char* what;
        std::string from;
        uint8_t device;
        bool admitted;
    };
    const Case cases[] = {
        {"a new address", "/run/app.sock", Device::APP, true},
        {"an unnamed socket", "", Device::APP, true},
        {"another device of an address with fewer packets", router, Device::APP, true},
        {"another device of a flooding address", floodAddress(0), 250, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GatedRegistry reg;
        reg.block(router, Device::CAMERA);
        std::vector<rpcHandlerCenter::Arrival> burst;
        burst.push_back(reg.arrival(router, Device::GIMBAL));
        // One packet short of full: the last flood address gets one less.
        for (size_t d = 0; d < kDevicesEach; ++d) {
            for (size_t a = 0; a < kAddresses; ++a) {
                if (burst.size() < rpcHandlerCenter::kMaxQueuedPackets)
                    burst.push_back(reg.arrival(floodAddress(a), static_cast<uint8_t>(d)));
            }
        }
        size_t refused = 0;
        reg.center->execute(burst, [&](const rpccPacket&) { ++refused; });
        ASSERT_EQ(refused, 0u);
        // The flood goes on as further devices: all places are taken, and
        // every address already holds as many packets as the others.
        for (size_t a = 0; a < kAddresses; ++a) burst.push_back(reg.arrival(floodAddress(a), 200));
        std::vector<uint16_t> gaveUp;
        reg.center->execute(burst, [&](const rpccPacket& p) { gaveUp.push_back(p.seq()); });
        ASSERT_EQ(gaveUp.size(), kAddresses);
        gaveUp.clear();

        rpcHandlerCenter::Arrival other = reg.arrival(c.from, c.device);
        burst.push_back(other);
        reg.center->execute(burst, [&](const rpccPacket& p) { gaveUp.push_back(p.seq()); });
        ASSERT_EQ(gaveUp.size(), 1u);
        EXPECT_EQ(gaveUp[0] == other.packet.seq(), !c.admitted);
        EXPECT_EQ(reg.center->dropped(), kAddresses + 1);
        reg.open();

        const auto ran = reg.waitRan(1 + rpcHandlerCenter::kMaxQueuedPackets);
        const auto at = std::find_if(
            ran.begin(), ran.end(), [&](const GatedRegistry::Ran& r) { return r.seq == other.packet.seq(); });
        EXPECT_EQ(at != ran.end(), c.admitted);
        // Admitted, it runs in the first round of the addresses.
        if (c.admitted) {
            EXPECT_LE(at - ran.begin(), static_cast<std::ptrdiff_t>(2 + kAddresses + 1));
        }
    }
}

// The fullest address gives up the newest packet of its longest device
// queue, and within an address the longest device queue makes room for a
// shorter one the same way.
TEST(HandlerRegistry, FullestAddressGivesUpItsNewest) {
    GatedRegistry reg;
    reg.block("/run/first.sock", Device::APP);
    // "big" holds the most packets, its device 1 the longest queue; "small"
    // few; three more addresses fill the rest.
    const size_t room = rpcHandlerCenter::kMaxQueuedPackets;
    const size_t bigDevice1 = 700, bigDevice2 = 600, small = 10;
    std::vector<rpcHandlerCenter::Arrival> burst;
    for (size_t i = 0; i < bigDevice2; ++i) burst.push_back(reg.arrival("/run/big.sock", 2));
    for (size_t i = 0; i < bigDevice1; ++i) burst.push_back(reg.arrival("/run/big.sock", 1));
    for (size_t i = 0; i < small; ++i) burst.push_back(reg.arrival("/run/small.sock", 1));
    for (size_t i = 0; burst.size() < room; ++i)
        burst.push_back(reg.arrival("/run/rest-" + std::to_string(i % 3) + ".sock", 1));
    const uint16_t bigDevice1Newest = static_cast<uint16_t>(bigDevice2 + bigDevice1);  // after the blocked 0
    size_t refused = 0;
    reg.center->execute(burst, [&](const rpccPacket&) { ++refused; });
    ASSERT_EQ(refused, 0u);

    struct Case {
        const char* what;
        std::string from;
        uint8_t device;
        uint16_t gaveUp;  // the SEQ that makes room; the arrival's own when refused
    };
    const uint16_t nextSeq = static_cast<uint16_t>(1 + room);
    const Case cases[] = {
        {"a short address: the big one's longest device gives up its newest", "/run/small.sock", 1,
         bigDevice1Newest},
        {"the big address as a new device: its longest device makes room", "/run/big.sock", 3,
         static_cast<uint16_t>(bigDevice1Newest - 1)},
        {"the big address's longest device itself: refused", "/run/big.sock", 1,
         static_cast<uint16_t>(nextSeq + 2)},
    };
    uint16_t expectedSeq = nextSeq;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rpcHandlerCenter::Arrival a = reg.arrival(c.from, c.device);
        ASSERT_EQ(a.packet.seq(), expectedSeq++);
        burst.push_back(a);
        std::vector<uint16_t> gaveUp;
        reg.center->execute(burst, [&](const rpccPacket& p) { gaveUp.push_back(p.seq()); });
        ASSERT_EQ(gaveUp.size(), 1u);
        EXPECT_EQ(gaveUp[0], c.gaveUp);
    }
    reg.open();
    reg.waitRan(1 + room);
}

// The dispatch thread serves the addresses in turn and, within an address,
// its devices in turn; each peer's packets keep their order.
TEST(HandlerRegistry, AddressesThenDevicesServedInTurn) {
    GatedRegistry reg;
    reg.block("/run/first.sock", Device::APP);
    struct Sent {
        const char* from;
        uint8_t device;
    };
    // Arrival order; the expected order of service below names each packet
    // by its arrival index.
    const Sent sent[] = {
        {"/run/a.sock", 1}, {"/run/a.sock", 1}, {"/run/b.sock", 1}, {"/run/a.sock", 2},
        {"/run/a.sock", 1}, {"/run/b.sock", 1}, {"/run/c.sock", 1}, {"/run/a.sock", 2},
    };
    const std::vector<size_t> expected = {0, 2, 6, 3, 5, 1, 7, 4};
    std::vector<rpcHandlerCenter::Arrival> burst;
    for (const Sent& s : sent) burst.push_back(reg.arrival(s.from, s.device));
    reg.center->execute(burst, [](const rpccPacket&) { ADD_FAILURE() << "nothing is refused"; });
    reg.open();

    const auto ran = reg.waitRan(1 + expected.size());
    std::vector<size_t> order;
    for (size_t i = 1; i < ran.size(); ++i) order.push_back(ran[i].seq - 1u);  // SEQ 0 was the blocked one
    EXPECT_EQ(order, expected);
}
