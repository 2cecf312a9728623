// The overlay publisher over a real socket in a temporary directory: every
// record reaches a subscriber as one message, a push never waits for the
// network or the worker, and a full queue drops its oldest record.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "kelo_core/Clock.h"
#include "kelo_util/Messaging.h"
#include "kelo_util/Publisher.h"
#include "support/Eventually.h"
#include "support/TempDir.h"

namespace {

struct Wire {
    TempDir dir;
    std::string endpoint = "ipc://" + dir.path() + "/overlay";
    zmq::socket_t sub{*singleton_ZmqContext(), zmq::socket_type::sub};
    std::vector<std::string> received;

    Wire() {
        sub.set(zmq::sockopt::subscribe, "");
        sub.set(zmq::sockopt::rcvtimeo, 0);
        sub.set(zmq::sockopt::linger, 0);
    }
    Publisher::Parameter parameter(EventPoller::Ptr worker, uint32_t capacity, int lastNumber = 1000,
                                   uint32_t intervalMs = 10) const {
        Publisher::Parameter p;
        p.worker = std::move(worker);
        p.context = singleton_ZmqContext();
        p.address = endpoint;
        p.asServer = true;
        p.name = "test";
        p.msgGroupCapacity = capacity;
        p.msgGroupIntervalMs = intervalMs;
        p.lastNumber = lastNumber;
        return p;
    }
    void drain() {
        zmq::message_t m;
        while (sub.recv(m, zmq::recv_flags::dontwait)) received.push_back(m.to_string());
    }
    // True once at least `n` records came.
    bool got(size_t n) {
        drain();
        return received.size() >= n;
    }
    // Connects, and returns once the subscriber hears the publisher and its
    // queue is empty.
    void join(Publisher& pub) {
        sub.connect(endpoint);
        // A subscriber misses what was sent before it joined: probe until it hears.
        ASSERT_TRUE(eventually([&] {
            pub.push(std::make_shared<std::string>("probe"));
            drain();
            return !received.empty();
        }));
        pub.push(std::make_shared<std::string>("marker"));
        ASSERT_TRUE(eventually([&] {
            drain();
            return !received.empty() && received.back() == "marker";
        }));
        received.clear();
    }
};

TEST(Publisher, EveryRecordIsOneMessage) {
    Wire w;
    Publisher pub(w.parameter(std::make_shared<EventPoller>("pub-test"), 8));
    w.join(pub);
    for (int i = 0; i < 5; ++i) pub.push(std::make_shared<std::string>("record " + std::to_string(i)));
    ASSERT_TRUE(eventually([&] {
        w.drain();
        return w.received.size() >= 5 && w.received.back() == "record 4";
    })) << ::testing::PrintToString(w.received);
    ASSERT_EQ(w.received.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(w.received[i], "record " + std::to_string(i));
}

// The worker is held while records arrive, as a loaded machine holds it.
struct HeldWorkerCase {
    const char* name;
    uint32_t capacity;
    int lastNumber;
    int firstSent;  // of r0..r11
};

class PublisherHeldWorker : public ::testing::TestWithParam<HeldWorkerCase> {};

TEST_P(PublisherHeldWorker, QueueKeepsUpToItsBoundAndDropsTheOldestWithoutBlocking) {
    const auto& c = GetParam();
    Wire w;
    const auto worker = std::make_shared<EventPoller>("pub-blocked");
    // A long interval: no record below comes an interval after the join's
    // last send, so each waits for the worker.
    Publisher pub(w.parameter(worker, c.capacity, c.lastNumber, 1000));
    w.join(pub);
    std::promise<void> release;
    std::promise<void> held;
    ASSERT_TRUE(worker->post([&] {
        held.set_value();
        release.get_future().wait();
    }));
    held.get_future().wait();
    constexpr int kPushed = 12;
    const uint64_t droppedBefore = pub.dropped();
    for (int i = 0; i < kPushed; ++i) pub.push(std::make_shared<std::string>("r" + std::to_string(i)));
    EXPECT_EQ(pub.dropped() - droppedBefore, static_cast<uint64_t>(c.firstSent));
    release.set_value();
    // The oldest kept record leads; a socket whose high-water mark the whole
    // queue fills may drop at the tail, which is the socket's business.
    ASSERT_TRUE(eventually([&] { return w.got(1); }));
    EXPECT_EQ(w.received.front(), "r" + std::to_string(c.firstSent));
    if (c.firstSent > 0) return;
    ASSERT_TRUE(eventually([&] { return w.got(kPushed); })) << ::testing::PrintToString(w.received);
    for (int i = 0; i < kPushed; ++i) EXPECT_EQ(w.received.at(i), "r" + std::to_string(i));
}

INSTANTIATE_TEST_SUITE_P(Cases, PublisherHeldWorker,
                         ::testing::Values(
                             // Groups of three wait up to the last number, then the oldest go.
                             HeldWorkerCase{"BoundIsTheLastNumber", 3, 8, 4},
                             HeldWorkerCase{"BoundIsTheGroup", 8, 8, 4},
                             // Groups of two that the worker cannot send yet are not lost.
                             HeldWorkerCase{"SeveralGroupsWait", 2, 1000, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Voluntary context switches of this process's thread named `name`: each is
// one wait that something ended.
long wakeupsOf(const std::string& name) {
    long total = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string threadName;
        if (!std::getline(comm, threadName) || threadName != name) continue;
        std::ifstream status(entry.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
        }
    }
    return total;
}

// Waits until the worker thread `name` is not woken over five group
// intervals.
bool goesQuiet(const std::string& name) {
    return eventually([&] {
        const long before = wakeupsOf(name);
        staysFalse([] { return false; }, 50);
        return wakeupsOf(name) == before;
    });
}

TEST(Publisher, QuietPublisherWakesNoWorkerAndSendsWhatComesLater) {
    Wire w;
    Publisher pub(w.parameter(std::make_shared<EventPoller>("pub-quiet"), 8));
    w.join(pub);
    // Once the last group is sent, the worker is not woken again while
    // nothing comes: a look over five group intervals finds no wake-up.
    ASSERT_TRUE(goesQuiet("pub-quiet"));
    // A record after the quiet still leaves within an interval or so.
    pub.push(std::make_shared<std::string>("after the quiet"));
    ASSERT_TRUE(eventually([&] { return w.got(1); }));
    EXPECT_EQ(w.received, (std::vector<std::string>{"after the quiet"}));
}

// On a ManualTime, which moves only when told: a record that comes an
// interval or more after the last send leaves at once, without the worker;
// one that follows it within the interval waits for the timer, a group's end.
TEST(Publisher, RecordAfterAQuietIntervalLeavesAtOnceAndTheNextWaitsForTheInterval) {
    Wire w;
    Publisher pub(w.parameter(std::make_shared<EventPoller>("pub-leading"), 8));
    w.join(pub);
    // The join's group timer ends: the worker sleeps through five intervals.
    ASSERT_TRUE(goesQuiet("pub-leading"));
    timesource::ManualTime time;
    const long wakeups = wakeupsOf("pub-leading");
    pub.push(std::make_shared<std::string>("first"));
    ASSERT_TRUE(eventually([&] { return w.got(1); }));
    EXPECT_EQ(w.received, (std::vector<std::string>{"first"}));
    EXPECT_EQ(wakeupsOf("pub-leading"), wakeups) << "sent from the pushing thread";

    pub.push(std::make_shared<std::string>("second"));
    EXPECT_TRUE(staysFalse([&] { return w.got(2); }, 50));
    time.advance_ms(10);
    ASSERT_TRUE(eventually([&] { return w.got(2); }));
    EXPECT_EQ(w.received, (std::vector<std::string>{"first", "second"}));
}

}  // namespace
