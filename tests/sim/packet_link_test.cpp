#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kelo_core/Clock.h"
#include "sim/PacketLink.h"
#include "sim/SimPacket.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include "ServiceEnd.h"

using namespace devsim;

namespace {

const std::string kToken("\xA1\xB2\xC3\xD4\xE5\xF6", 6);

SimPacket request(int type, uint16_t seq, int cmdid = 7) {
    SimPacket p;
    p.pktType = type;
    p.sender = kDevAi;
    p.receiver = kDevGimbal;
    p.receiverIndex = 2;
    p.cmdset = 3;
    p.cmdid = cmdid;
    p.seq = seq;
    p.options = {{kOptSenderToken, kToken}};
    return p;
}

auto withSeq(uint16_t seq) {
    return [seq](const SimPacket& p) { return p.seq == seq; };
}

// A module that answers one command itself with a payload-carrying ACK.
class AnsweringModule : public DeviceModule {
public:
    explicit AnsweringModule(uint16_t code) : code_(code) {}
    std::string name() const override { return "answering"; }
    bool handle(const SimPacket& in, PacketLink& link) override {
        if (in.commandCode() != code_) return false;
        SimPacket ack = makeAck(in);
        ack.payload = "module";
        link.send(ack);
        return true;
    }
    void tick(double dtSeconds, PacketLink&) override {
        std::lock_guard<std::mutex> lock(mutex);
        steps.push_back(dtSeconds);
    }
    std::vector<double> tickSteps() const {
        std::lock_guard<std::mutex> lock(mutex);
        return steps;
    }
    mutable std::mutex mutex;
    std::vector<double> steps;

private:
    uint16_t code_;
};

// A thread that is joined when it goes, however a test ends.
class JoiningThread {
public:
    template <class F>
    explicit JoiningThread(F work) : thread_(std::move(work)) {}
    ~JoiningThread() { join(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    pthread_t get() { return thread_.native_handle(); }

private:
    std::thread thread_;
};

// Holds another thread still wherever it is, until released, by a signal
// whose handler waits for a byte on a pipe: the one way to keep a thread that
// waits from waking while packets go by. The thread must hold no lock the
// test needs then, such as one waiting on a condition variable.
class ThreadHold {
public:
    ~ThreadHold() { release(); }

    // True once `thread` is held.
    bool hold(pthread_t thread) {
        if (releaseFds()[0] < 0 && ::pipe2(releaseFds(), O_CLOEXEC) != 0) return false;
        struct sigaction action {};
        action.sa_handler = &ThreadHold::onSignal;
        sigemptyset(&action.sa_mask);
        // Left installed: a signal still on its way later finds a handler
        // that returns at once, never the default that ends the process.
        if (sigaction(kSignal, &action, nullptr) != 0) return false;
        state() = kAsked;
        if (pthread_kill(thread, kSignal) != 0) return false;
        return eventually([] { return state().load() == kHeld; });
    }
    void release() {
        if (state().exchange(kReleased) == kHeld) (void)::write(releaseFds()[1], "r", 1);
    }

private:
    static constexpr int kSignal = SIGUSR2;
    enum { kReleased, kAsked, kHeld };
    static std::atomic<int>& state() {
        static std::atomic<int> value{kReleased};
        return value;
    }
    // One pipe for the process, never closed: a late signal reads no other file.
    static int* releaseFds() {
        static int fds[2] = {-1, -1};
        return fds;
    }
    static void onSignal(int) {
        int asked = kAsked;
        if (!state().compare_exchange_strong(asked, kHeld)) return;
        const int savedErrno = errno;
        char byte = 0;
        while (::read(releaseFds()[0], &byte, 1) < 0 && errno == EINTR) {
        }
        errno = savedErrno;
    }
};

class PacketLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("VORDA_IPC_DIR", dir_.path().c_str(), 1);
        link_ = std::make_unique<PacketLink>();
    }
    void TearDown() override {
        link_.reset();
        ::unsetenv("VORDA_IPC_DIR");
    }

    // Waits for the link to record `seq`, then for an answer at the service end.
    std::optional<SimPacket> answerTo(uint16_t seq, int timeoutMs) {
        EXPECT_TRUE(link_->waitFor(withSeq(seq), testsupport::scaledMs(1000)))
            << "request " << seq << " never arrived";
        auto bytes = service_->receive(timeoutMs);
        if (!bytes) return std::nullopt;
        SimPacket p;
        EXPECT_EQ(decode(*bytes, p), kDecodeOk);
        return p;
    }

    TempDir dir_;
    std::unique_ptr<PacketLink> link_;
    std::unique_ptr<ServiceEnd> service_;

    void startBoth() {
        link_->start();
        service_ = std::make_unique<ServiceEnd>(dir_.path());
    }
};

}  // namespace

TEST_F(PacketLinkTest, BindsInIpcDir) {
    EXPECT_EQ(link_->bindPath(), dir_.path() + "/9999.sock");
    EXPECT_EQ(link_->peerPath(), dir_.path() + "/8888.sock");
    // A stale socket file from an earlier run does not stop the bind.
    dir_.write("9999.sock", "stale");
    EXPECT_NO_THROW(link_->start());
}

TEST_F(PacketLinkTest, AcknowledgesRequestsThatExpectIt) {
    startBoth();
    const int types[] = {kSyncCon, kAsyncCon, kAsyncFinished};
    uint16_t seq = 0x100;
    for (int type : types) {
        service_->send(request(type, seq));
        const auto ack = answerTo(seq, 5000);
        ASSERT_TRUE(ack) << "no ACK for type " << type;
        EXPECT_EQ(ack->pktType, kAck);
        EXPECT_EQ(ack->seq, seq);
        EXPECT_EQ(ack->commandCode(), request(type, seq).commandCode());
        EXPECT_EQ(ack->sender, kDevGimbal);
        EXPECT_EQ(ack->senderIndex, 2);
        EXPECT_EQ(ack->receiver, kDevAi);
        EXPECT_EQ(ack->receiverIndex, 0);
        ASSERT_TRUE(ack->recvToken());
        EXPECT_EQ(*ack->recvToken(), kToken);
        EXPECT_FALSE(ack->senderToken());
        ++seq;
    }
}

TEST_F(PacketLinkTest, NoAckWhenNotExpectedOrSwitchedOff) {
    startBoth();
    link_->holdAcks(request(kSyncCon, 0, 9).commandCode());
    service_->send(request(kNon, 1));
    EXPECT_FALSE(answerTo(1, 300)) << "NON must not be acknowledged";
    service_->send(request(kAsyncProcess, 2));
    EXPECT_FALSE(answerTo(2, 300)) << "ASYNC_PROCESS must not be acknowledged";
    service_->send(request(kSyncCon, 3, 9));
    EXPECT_FALSE(answerTo(3, 300)) << "held code must not be acknowledged";

    // Other codes are still answered while one is held; released codes again.
    service_->send(request(kSyncCon, 4));
    EXPECT_TRUE(answerTo(4, 5000));
    link_->holdAcks(request(kSyncCon, 0, 9).commandCode(), false);
    service_->send(request(kSyncCon, 5, 9));
    EXPECT_TRUE(answerTo(5, 5000));

    link_->setAutoAck(false);
    service_->send(request(kSyncCon, 6));
    EXPECT_FALSE(answerTo(6, 300)) << "autoAck off";
}

TEST_F(PacketLinkTest, ModuleAnswerReplacesAutoAck) {
    auto module = std::make_shared<AnsweringModule>(request(kSyncCon, 0, 11).commandCode());
    link_->addModule(module);
    startBoth();
    service_->send(request(kSyncCon, 42, 11));
    const auto answer = answerTo(42, 5000);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->payload, "module");
    EXPECT_FALSE(service_->receive(300)) << "the link must not add its own ACK";
    EXPECT_FALSE(module->tickSteps().empty());
}

TEST_F(PacketLinkTest, ModulesAreSteppedWithTheTimeThatPassed) {
    timesource::ManualTime time;
    auto module = std::make_shared<AnsweringModule>(0);
    link_->addModule(module);
    startBoth();
    // Time stands still: no step however long the link waits.
    service_->send(request(kSyncCon, 1));
    ASSERT_TRUE(answerTo(1, 5000));
    EXPECT_TRUE(module->tickSteps().empty());
    time.advance(std::chrono::milliseconds(1500));
    ASSERT_TRUE(eventually([&] { return !module->tickSteps().empty(); }));
    EXPECT_EQ(module->tickSteps(), std::vector<double>{1.5});
}

TEST_F(PacketLinkTest, GarbageIsDroppedAndLinkKeepsWorking) {
    LogCapture log;
    std::atomic<int> callbacks{0};
    link_->setCallback([&](const SimPacket&) { ++callbacks; });
    startBoth();
    service_->sendRaw("not a packet at all");
    std::string badCrc = encode(request(kSyncCon, 77));
    badCrc[9] ^= 1;
    service_->sendRaw(badCrc);
    service_->send(request(kSyncCon, 78));
    ASSERT_TRUE(answerTo(78, 5000));
    EXPECT_EQ(link_->decodeFailures(), 2);
    // The callback runs after the ACK has gone out.
    EXPECT_TRUE(eventually([&] { return callbacks.load() == 1; }));
    EXPECT_EQ(link_->received().size(), 1u);
    EXPECT_EQ(callbacks.load(), 1);
    EXPECT_TRUE(log.contains("decode error = 3", google::GLOG_WARNING));
    EXPECT_TRUE(log.contains("decode error = 6", google::GLOG_WARNING));
}

TEST_F(PacketLinkTest, SendsAndRecordsInOrder) {
    startBoth();
    SimPacket status = request(kNon, link_->nextSeq());
    status.sender = kDevGimbal;
    status.receiver = kDevAi;
    status.payload = "pose";
    ASSERT_TRUE(link_->send(status));
    const auto bytes = service_->receive(5000);
    ASSERT_TRUE(bytes);
    SimPacket got;
    ASSERT_EQ(decode(*bytes, got), kDecodeOk);
    EXPECT_EQ(got.payload, "pose");
    EXPECT_EQ(got.seq, 0);
    EXPECT_EQ(link_->nextSeq(), 1);

    for (uint16_t seq = 10; seq < 15; ++seq) service_->send(request(kNon, seq));
    ASSERT_TRUE(link_->waitFor(withSeq(14), testsupport::scaledMs(1000)));
    const auto all = link_->received();
    ASSERT_EQ(all.size(), 5u);
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].seq, 10 + i);
    link_->clear();
    EXPECT_TRUE(link_->received().empty());
}

TEST_F(PacketLinkTest, WaitForTimesOut) {
    startBoth();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(link_->waitFor(withSeq(5), 200));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(190));
    EXPECT_LT(waited, testsupport::scaled(std::chrono::seconds(5)));

    // A packet that arrives while waiting ends the wait with it.
    service_->send(request(kNon, 5));
    SimPacket out;
    ASSERT_TRUE(link_->waitFor(withSeq(5), testsupport::scaledMs(1000), &out));
    EXPECT_EQ(out.pktType, kNon);
}

TEST_F(PacketLinkTest, SendWithoutPeerFails) {
    link_->start();
    EXPECT_FALSE(link_->send(request(kNon, 1)));
    EXPECT_FALSE(link_->trySend(request(kNon, 2)));
}

TEST_F(PacketLinkTest, TrySendDropsInsteadOfWaitingForAFullPeer) {
    startBoth();
    // The service end does not read: its queue fills (its length and size
    // are the kernel's), and then packets are dropped rather than waited on.
    constexpr int kMaxTries = 100000;
    int sent = 0;
    while (sent < kMaxTries && link_->trySend(request(kNon, static_cast<uint16_t>(sent)))) ++sent;
    ASSERT_LT(sent, kMaxTries) << "the peer's queue never filled";
    EXPECT_GT(sent, 0);
    // Once the service reads again, packets get through again.
    while (service_->receive(0)) {
    }
    EXPECT_TRUE(link_->trySend(request(kNon, 1)));
    EXPECT_TRUE(service_->receive(5000));
}

TEST_F(PacketLinkTest, KeepsTheNewestPacketsAndShowsAWaiterEveryOne) {
    constexpr uint16_t kKept = 4;
    link_->setKeptLimit(kKept);
    startBoth();
    service_->send(request(kNon, 1));
    ASSERT_TRUE(link_->waitFor(withSeq(1), testsupport::scaledMs(1000)));

    std::atomic<bool> asked{false};
    bool found = false;
    JoiningThread waiter([&] {
        found = link_->waitFor(
            [&](const SimPacket& p) {
                asked = true;
                return p.seq == 50;
            },
            testsupport::scaledMs(1000));
    });
    // It looks at the packets kept under the link's lock and lets that go
    // only to wait: once the lock can be had, it waits.
    ASSERT_TRUE(eventually([&] { return asked.load(); }));
    (void)link_->recordedCount();
    // Held still while the awaited packet and one more than are kept go by,
    // so that a waiter that looks only at what is kept when it wakes finds
    // nothing, every time.
    ThreadHold hold;
    ASSERT_TRUE(hold.hold(waiter.get())) << "the waiter never took the signal";
    for (uint16_t seq = 50; seq <= 50 + kKept + 1; ++seq) service_->send(request(kNon, seq));
    ASSERT_TRUE(eventually([&] { return link_->recordedCount() == 1u + kKept + 2; }));
    EXPECT_EQ(link_->received().front().seq, 52);
    hold.release();
    waiter.join();
    EXPECT_TRUE(found) << "the packet went by unseen";

    // Far more than are kept, as fast as the link takes them: the newest
    // kept, every one counted.
    for (uint16_t seq = 100; seq <= 200; ++seq) service_->send(request(kNon, seq));
    ASSERT_TRUE(link_->waitFor(withSeq(200), testsupport::scaledMs(1000)));
    const auto kept = link_->received();
    ASSERT_EQ(kept.size(), kKept);
    EXPECT_EQ(kept.front().seq, 197);
    EXPECT_EQ(kept.back().seq, 200);
    EXPECT_EQ(link_->recordedCount(), 1u + kKept + 2 + 101);
    // A packet no longer kept is not found looking back.
    EXPECT_FALSE(link_->waitFor(withSeq(50), 0));
}

TEST_F(PacketLinkTest, AnswersToAPeerThatStopsReadingAreDroppedNotWaitedFor) {
    LogCapture log;
    auto module = std::make_shared<AnsweringModule>(0);
    link_->addModule(module);
    startBoth();
    // The service end asks and reads nothing: its queue (the kernel's length)
    // fills with the answers, and then an answer is given up after a moment.
    constexpr uint16_t kMaxRequests = 10000;
    uint16_t seq = 1;
    for (; seq < kMaxRequests && link_->droppedAnswers() == 0; ++seq) {
        service_->send(request(kSyncCon, seq));
        ASSERT_TRUE(link_->waitFor(withSeq(seq), testsupport::scaledMs(2000)))
            << "the link stopped at request " << seq;
    }
    ASSERT_GT(link_->droppedAnswers(), 0u) << "the peer's queue never filled";
    // More of the same: each handled, none waited for, one line for them all.
    for (const uint16_t last = seq + 20; seq < last; ++seq) service_->send(request(kSyncCon, seq));
    ASSERT_TRUE(link_->waitFor(withSeq(seq - 1), testsupport::scaledMs(2000)));
    const uint64_t dropped = link_->droppedAnswers();
    EXPECT_GE(dropped, 21u);
    EXPECT_EQ(log.find("answers are dropped until one gets through", google::GLOG_WARNING).size(), 1u);
    // The devices went on meanwhile.
    const size_t ticks = module->tickSteps().size();
    EXPECT_TRUE(eventually([&] { return module->tickSteps().size() > ticks; }));

    // Once the service reads again, answers get through, and the run of
    // drops is counted in one line.
    while (service_->receive(0)) {
    }
    service_->send(request(kSyncCon, seq));
    ASSERT_TRUE(answerTo(seq, 5000));
    EXPECT_TRUE(log.contains(
        "answers to " + link_->peerPath() + " get through again; " + std::to_string(dropped) + " dropped",
        google::GLOG_WARNING));
}
