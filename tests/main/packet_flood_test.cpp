// A local process floods the packet link: the worker's memory and its log
// stay bounded, and it still answers, the other peers promptly.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Proto/rpcHandlerCenter.h"
#include "main/Flood.h"
#include "main/VordadFixture.h"
#include "sim/CameraModule.h"
#include "sim/GimbalModule.h"
#include "sim/PacketLink.h"
#include "sim/SimPacket.h"
#include "support/Eventually.h"
#include "support/Sanitizers.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kFairAiSet = 4;
constexpr int kFairGetVersion = 1;
constexpr int kFairSetXRef = 215;
constexpr int kFairGimbalStatusReport = 409;

devsim::SimPacket fairRequest(int sender, int cmdid, uint16_t seq, std::string payload = "") {
    devsim::SimPacket p;
    p.pktType = devsim::kSyncCon;
    p.pldType = payload.empty() ? devsim::kPayloadEmpty : devsim::kPayloadBinary;
    p.sender = sender;
    p.receiver = devsim::kDevAi;
    p.cmdset = kFairAiSet;
    p.cmdid = cmdid;
    p.seq = seq;
    p.payload = std::move(payload);
    return p;
}

// What a paced flood may send: the test adds some for each of its packets
// the service has answered, so that the flood keeps pace with the service.
class Credits {
public:
    void add(size_t n) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            count_ += n;
        }
        // One waiter per credit: waking every flooding thread for each
        // answer would cost the machine more than the flood.
        for (size_t i = 0; i < n; ++i) cv_.notify_one();
    }
    // Waits for a credit; false once closed.
    bool take() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return closed_ || count_ > 0; });
        if (closed_) return false;
        --count_;
        return true;
    }
    void close() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    size_t count_ = 0;
    bool closed_ = false;
};

// Local sockets that send one option change to the service, each from a
// thread of its own, until destroyed. Each socket sends as the `senders`
// bytes (device and index) in turn. Without credits it sends as fast as the
// service takes the datagrams; with them, `firstBurst` packets and then one
// for each credit it takes.
class OptionFlood {
public:
    OptionFlood(const std::string& dir, int sockets, std::vector<uint8_t> senders = {devsim::kDevApp},
                Credits* credits = nullptr, size_t firstBurst = 0)
        : senders_(std::move(senders)), credits_(credits), firstBurst_(firstBurst) {
        for (int s = 0; s < sockets; ++s) {
            flooders_.push_back(
                std::make_unique<Flooder>(dir + "/8888.sock", dir + "/flood-" + std::to_string(s) + ".sock"));
        }
        for (auto& flooder : flooders_) threads_.emplace_back([this, &flood = *flooder] { run(flood); });
    }
    ~OptionFlood() {
        running_.store(false);
        if (credits_) credits_->close();
        for (auto& t : threads_) t.join();
    }
    OptionFlood(const OptionFlood&) = delete;
    OptionFlood& operator=(const OptionFlood&) = delete;

    bool ready() const {
        for (const auto& flooder : flooders_)
            if (!flooder->ready()) return false;
        return true;
    }
    // The first flooding socket, to send something else over it too.
    Flooder& first() { return *flooders_.front(); }

private:
    void run(Flooder& flood) {
        // x_ref = 0.5, a little-endian float.
        const std::string payload("\x00\x00\x00\x3f", 4);
        for (size_t sent = 0; running_.load(); ++sent) {
            if (credits_ && sent >= firstBurst_ && !credits_->take()) return;
            const auto seq = static_cast<uint16_t>(sent);
            devsim::SimPacket p = fairRequest(devsim::kDevApp, kFairSetXRef, seq, payload);
            const uint8_t sender = senders_[seq % senders_.size()];
            p.sender = sender & 0x3f;
            p.senderIndex = sender >> 6;
            flood.send(devsim::encode(p));
        }
    }

    const std::vector<uint8_t> senders_;
    Credits* const credits_;
    const size_t firstBurst_;
    std::atomic<bool> running_{true};
    std::vector<std::unique_ptr<Flooder>> flooders_;
    std::vector<std::thread> threads_;
};

// When each version answer arrived, by its receiver byte and SEQ, and a mark
// the caller gives with it (a count of other answers at that moment).
class VersionAnswers {
public:
    void take(const devsim::SimPacket& p, long mark = 0) {
        if (p.pktType != devsim::kAck || p.cmdset != kFairAiSet || p.cmdid != kFairGetVersion) return;
        std::lock_guard<std::mutex> lock(mutex_);
        arrived_.emplace(std::make_pair(p.receiverByte(), p.seq), Arrival{SteadyClock::now(), mark});
        cv_.notify_all();
    }
    // The time from `sent` to the answer, or -1 when none came within
    // `timeoutMs`; `mark` is then the answer's.
    long waitMs(uint8_t receiver, uint16_t seq, SteadyClock::time_point sent, int timeoutMs,
                long* mark = nullptr) {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto key = std::make_pair(receiver, seq);
        if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [&] { return arrived_.count(key) > 0; }))
            return -1;
        const Arrival& arrival = arrived_[key];
        if (mark) *mark = arrival.mark;
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(arrival.at - sent).count());
    }

private:
    struct Arrival {
        SteadyClock::time_point at;
        long mark = 0;
    };
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::pair<uint8_t, uint16_t>, Arrival> arrived_;
};

TEST_F(VordadTest, GarbageFloodWritesABoundedLog) {
    auto proc = start(makeBinaryRoot());
    ASSERT_TRUE(proc->waitForOutput("VORDA Initialized Successfully.", kStartMs)) << proc->output();
    zmq::context_t ctx(1);
    ASSERT_NE(askMonitor(ctx), "<no reply>");
    const uintmax_t before = logBytes(dir.path() + "/logs") + proc->output().size();

    constexpr int kDatagrams = 100000;
    Flooder flood(dir.path() + "/8888.sock");
    const std::string garbage(40, '\x55');  // no sync byte: "Parse Failed"
    const auto floodStart = SteadyClock::now();
    for (int i = 0; i < kDatagrams; ++i) ASSERT_TRUE(flood.send(garbage));
    ASSERT_NE(askMonitor(ctx), "<no reply>");
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - floodStart).count();

    const uintmax_t written = logBytes(dir.path() + "/logs") + proc->output().size() - before;
    RecordProperty("log_bytes_per_100k_bad_datagrams", static_cast<int>(written));
    RecordProperty("flood_ms", static_cast<int>(seconds * 1000));
    // One line per datagram would be tens of megabytes (each ERROR line goes
    // to the output and three files). The limit allows about ten lines and a
    // summary per second from each place that logs: this flood's, and those
    // that fail all along while no router listens. So the bound grows with
    // the time the flood took, which a loaded machine stretches.
    const double allowed = 64 * 1024 + seconds * 32 * 1024;
    EXPECT_LT(static_cast<double>(written), allowed) << written << " bytes of log in " << seconds << " s";
    EXPECT_NE(proc->output().find("Parse Failed, error = "), std::string::npos);
    // The count of the lines held back is written with the first failure of
    // a later second; a fast flood may have ended within its first second.
    EXPECT_TRUE(eventually(
        [&] {
            flood.send(garbage);
            return proc->output().find("similar lines") != std::string::npos;
        },
        kStartMs, 50));
}

TEST_F(VordadTest, RequestFloodKeepsTheWorkerBounded) {
    auto proc = start(makeBinaryRoot());
    ASSERT_TRUE(proc->waitForOutput("VORDA Initialized Successfully.", kStartMs)) << proc->output();
    const pid_t worker = proc->firstChild(kStartMs);
    ASSERT_GT(worker, 0);
    zmq::context_t ctx(1);
    ASSERT_NE(askMonitor(ctx), "<no reply>");
    const long before = statusKiB(worker, "VmHWM");

    // Valid zoom pushes from the camera, each with a handler to run.
    devsim::SimPacket push;
    push.pktType = devsim::kNon;
    push.pldType = devsim::kPayloadBinary;
    push.sender = devsim::kDevCamera;
    push.receiver = devsim::kDevAi;
    push.cmdset = 4;
    push.cmdid = 463;
    push.payload = std::string(24, '\0');
    Flooder flood(dir.path() + "/8888.sock");
    constexpr int kPackets = 300000;
    for (int i = 0; i < kPackets; ++i) {
        push.seq = static_cast<uint16_t>(i);
        ASSERT_TRUE(flood.send(devsim::encode(push)));
    }
    ASSERT_NE(askMonitor(ctx), "<no reply>");
    const long after = statusKiB(worker, "VmHWM");
    RecordProperty("worker_peak_growth_kib", static_cast<int>(after - before));
    if (kSanitizedBuild) {
        GTEST_SKIP() << "sanitizer allocators keep freed memory; the bound is checked in plain builds";
    }
    // The bounded queue holds at most a few thousand packets, a few MiB.
    // Unbounded, it held every packet the dispatcher had not reached yet:
    // tens of MiB on a fast machine for this flood, more on a slower one.
    EXPECT_LT(after - before, 16 * 1024) << "peak RSS grew from " << before << " KiB to " << after << " KiB";
}

// Two sockets flood the service with an option change, which the handlers
// cannot keep up with; a version request from another socket, or from
// another device over a flooding socket, is still answered within a second.
TEST_F(VordadTest, FloodingPeerLeavesTheOthersAnswered) {
    // Made before the link, whose thread hands it the answers.
    VersionAnswers answers;
    devsim::PacketLink router(dir.path() + "/9999.sock", dir.path() + "/8888.sock");
    router.setCallback([&](const devsim::SimPacket& p) { answers.take(p); });
    router.start();
    auto proc = start(makeBinaryRoot());
    ASSERT_TRUE(proc->waitForOutput("VORDA Initialized Successfully.", kStartMs)) << proc->output();

    OptionFlood flood(dir.path(), 2);
    ASSERT_TRUE(flood.ready());
    // The flood outruns the handlers: its packets are being dropped.
    ASSERT_TRUE(proc->waitForOutput("dispatch queue", kStartMs)) << proc->output();

    struct Case {
        const char* what;
        bool overFloodingSocket;
        int sender;
    };
    const Case cases[] = {
        {"another socket (the router's)", false, devsim::kDevApp},
        {"another device over a flooding socket", true, devsim::kDevCamera},
    };
    uint16_t seq = 0x7000;
    for (const Case& c : cases) {
        const devsim::SimPacket ask = fairRequest(c.sender, kFairGetVersion, ++seq);
        const auto sent = SteadyClock::now();
        ASSERT_TRUE(c.overFloodingSocket ? flood.first().send(devsim::encode(ask)) : router.send(ask))
            << c.what;
        const long ms = answers.waitMs(ask.senderByte(), ask.seq, sent, testsupport::scaledMs(1000));
        RecordProperty(std::string("version_answer_ms_") + (c.overFloodingSocket ? "device" : "socket"),
                       static_cast<int>(ms));
        std::cout << "version answer from " << c.what << " during the flood: " << ms << " ms\n";
        EXPECT_GE(ms, 0) << "no version answer for " << c.what << " within " << testsupport::scaledMs(1000)
                         << " ms";
    }
}

// Many sockets flood the service with an option change as every sender
// device but the app's, faster than the handlers run: more peers of one
// packet each than there are places. The app's version request from a socket
// of its own is answered within a few of the dispatch thread's rounds over
// the addresses, during the flood and right after it, and the gimbal's
// status pushes keep reaching the camera meanwhile: the service handles them
// at least at half the share of the handlers that the gimbal is due, or
// handles them all. Handlers counted, not time: with every address due a
// handler in each round, how long a round takes is the machine's (each
// option change writes the settings file, and a busy disk takes its time),
// and the gimbal watchdog's 300 ms of wall-clock time are lost on a slow,
// loaded machine without any fault of the queue.
TEST_F(VordadTest, ManySocketsAsManyDevicesLeaveTheOthersAnswered) {
    // More peers than places (17 sockets would do), few enough threads for a
    // 2-core machine.
    constexpr int kSockets = 24;
    // The flooding sockets, the router's and the app's. The router's address
    // is the gimbal's and the camera's, served in turn: the gimbal is due one
    // handler in two of its address's turns.
    constexpr int kAddresses = kSockets + 2;
    constexpr int kDevicesAtTheRouter = 2;
    // The sockets together first send more packets than there are places,
    // which takes every place at once however slowly the handlers run, and
    // then the flood two more for each of its packets the service answers:
    // from then on half the flood is refused. It never outruns the service by
    // more than that, so the service's socket keeps room for the gimbal's
    // pushes on a slow machine.
    constexpr size_t kFirstBurst = 192;
    constexpr size_t kCreditsPerAnswer = 2;
    static_assert(kSockets * kFirstBurst > rpcHandlerCenter::kMaxQueuedPackets,
                  "the first burst fills every place");
    static_assert(kSockets * 255 > static_cast<int>(rpcHandlerCenter::kMaxQueuedPackets),
                  "one-packet peers fill every place");
    // Each round asks for the version and then waits for two more of the
    // gimbal's pushes (50 ms apart) to reach the camera: a few seconds of flood.
    constexpr int kRounds = 20;
    constexpr int kPushesPerRound = 2;
    const std::string watchdogLine = "Gimbal Status is not updated.";

    VersionAnswers answers;
    std::atomic<int> statusReports{0};
    std::atomic<long> floodAnswers{0};
    Credits credits;
    devsim::PacketLink router(dir.path() + "/9999.sock", dir.path() + "/8888.sock");
    const auto gimbal = std::make_shared<devsim::GimbalModule>();
    router.addModule(std::make_shared<devsim::CameraModule>());
    router.addModule(gimbal);
    router.setCallback([&](const devsim::SimPacket& p) {
        answers.take(p, floodAnswers.load());
        if (p.pktType == devsim::kAck && p.cmdset == kFairAiSet && p.cmdid == kFairSetXRef) {
            ++floodAnswers;
            credits.add(kCreditsPerAnswer);
        }
        if (p.receiver == devsim::kDevCamera && p.cmdid == kFairGimbalStatusReport) ++statusReports;
    });
    router.start();
    auto proc = start(makeBinaryRoot());
    ASSERT_TRUE(proc->waitForOutput("VORDA Init Successfully.", kStartMs)) << proc->output();
    // The gimbal pushes steadily, and the service passes each push on to the
    // camera, before the flood starts.
    ASSERT_TRUE(eventually([&] { return statusReports.load() >= 5; }, kStartMs));

    Flooder app(dir.path() + "/8888.sock", dir.path() + "/app.sock");
    ASSERT_TRUE(app.ready());
    uint16_t seq = 0x7000;
    // The app's request waits its address's turn: at most a round of the
    // dispatch thread over every address. Counted in the flood's answers
    // meanwhile, not in time: how long a round takes is the machine's. An
    // answer can still be lost on a loaded machine when this test's own
    // socket stays full for longer than the service waits to send to it; a
    // request with no answer after ten rounds counts as unanswered, and so
    // does one still waiting at a wall-clock deadline, for handlers that
    // hardly move.
    constexpr long kHandlersBeforeTheAnswer = 3 * kAddresses;
    constexpr long kHandlersGivingUp = 10 * kAddresses;
    auto ask = [&](const char* when) {
        const devsim::SimPacket request = fairRequest(devsim::kDevApp, kFairGetVersion, ++seq);
        const long answeredBefore = floodAnswers.load();
        const auto sent = SteadyClock::now();
        EXPECT_TRUE(app.send(devsim::encode(request)));
        long answeredThen = 0;
        long ms = -1;
        eventually(
            [&] {
                ms = answers.waitMs(request.senderByte(), request.seq, sent, 0, &answeredThen);
                return ms >= 0 || floodAnswers.load() - answeredBefore > kHandlersGivingUp;
            },
            4000);
        const long handlers = answeredThen - answeredBefore;
        std::cout << "version answer " << when << " the flood: " << ms << " ms, " << handlers
                  << " option changes answered meanwhile\n";
        if (ms >= 0) {
            EXPECT_LE(handlers, kHandlersBeforeTheAnswer) << "the version request waited behind the flood";
        }
        return ms >= 0;
    };

    std::vector<uint8_t> senders;
    for (int b = 0; b < 256; ++b) {
        if (b != devsim::kDevApp) senders.push_back(static_cast<uint8_t>(b));
    }
    // What happened during the flood: pushes the gimbal got onto the
    // service's socket, pushes the service passed on, option changes it
    // answered, watchdog lines.
    long pushed = 0, passedOn = 0, answered = 0;
    int asked = 0, unanswered = 0;
    size_t linesDuring = 0;
    {
        OptionFlood flood(dir.path(), kSockets, senders, &credits, kFirstBurst);
        ASSERT_TRUE(flood.ready());
        // Every place is taken: packets are being dropped.
        ASSERT_TRUE(proc->waitForOutput("dispatch queue full", kStartMs)) << proc->output();
        const long pushedBefore = static_cast<long>(gimbal->pushCount());
        const int passedOnBefore = statusReports.load();
        const long answeredAtStart = floodAnswers.load();
        const size_t linesBefore = occurrences(proc->output(), watchdogLine);
        for (int round = 0; round < kRounds; ++round) {
            ++asked;
            if (!ask("during")) ++unanswered;
            // The share below judges the pushes: a wait that ends without two
            // more (a slow machine's long turns, or pushes that stopped) only
            // ends the flood sooner.
            const int pushes = statusReports.load() + kPushesPerRound;
            if (!eventually([&] { return statusReports.load() >= pushes; }, 1000)) break;
        }
        pushed = static_cast<long>(gimbal->pushCount()) - pushedBefore;
        passedOn = statusReports.load() - passedOnBefore;
        answered = floodAnswers.load() - answeredAtStart;
        linesDuring = occurrences(proc->output(), watchdogLine) - linesBefore;
    }
    EXPECT_TRUE(ask("after")) << "no version answer after the flood";
    // Most are answered: a lost answer is the machine's, a refused request the queue's.
    EXPECT_LE(4 * unanswered, asked) << unanswered << " of " << asked
                                     << " version requests unanswered during the flood";
    RecordProperty("gimbal_pushes_during_flood", static_cast<int>(pushed));
    RecordProperty("gimbal_pushes_passed_on_during_flood", static_cast<int>(passedOn));
    RecordProperty("flood_answers", static_cast<int>(answered));
    RecordProperty("gimbal_watchdog_lines_during_flood", static_cast<int>(linesDuring));
    std::cout << "during the flood: " << pushed << " gimbal pushes, " << passedOn << " passed on, "
              << answered << " option changes answered, " << linesDuring << " watchdog lines\n";
    const long share = answered / (kAddresses * kDevicesAtTheRouter);
    EXPECT_GE(2 * passedOn, std::min(pushed, share))
        << "the gimbal's status pushes were starved: " << passedOn << " of " << pushed
        << " passed on, while it was due one handler in " << kAddresses * kDevicesAtTheRouter << " of the "
        << answered << " the flood had";
}

}  // namespace
