// A local process floods the packet link: the worker's memory and its log
// stay bounded, and it still answers, the other peers promptly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "main/Flood.h"
#include "main/VordadFixture.h"
#include "sim/PacketLink.h"
#include "sim/SimPacket.h"
#include "support/Eventually.h"
#include "support/Sanitizers.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kFairAiSet = 4;
constexpr int kFairGetVersion = 1;
constexpr int kFairSetXRef = 215;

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

// Local sockets that send one option change to the service as fast as it
// takes the datagrams, each from a thread of its own, until destroyed.
class OptionFlood {
public:
    OptionFlood(const std::string& dir, int sockets) {
        for (int s = 0; s < sockets; ++s) {
            flooders_.push_back(
                std::make_unique<Flooder>(dir + "/8888.sock", dir + "/flood-" + std::to_string(s) + ".sock"));
        }
        for (auto& flooder : flooders_) {
            threads_.emplace_back([this, &flood = *flooder] {
                // x_ref = 0.5, a little-endian float.
                const std::string payload("\x00\x00\x00\x3f", 4);
                for (uint16_t seq = 0; running_.load(); ++seq) {
                    flood.send(devsim::encode(fairRequest(devsim::kDevApp, kFairSetXRef, seq, payload)));
                }
            });
        }
    }
    ~OptionFlood() {
        running_.store(false);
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
    std::atomic<bool> running_{true};
    std::vector<std::unique_ptr<Flooder>> flooders_;
    std::vector<std::thread> threads_;
};

// When each version answer arrived, by its receiver byte and SEQ.
class VersionAnswers {
public:
    void take(const devsim::SimPacket& p) {
        if (p.pktType != devsim::kAck || p.cmdset != kFairAiSet || p.cmdid != kFairGetVersion) return;
        std::lock_guard<std::mutex> lock(mutex_);
        arrived_.emplace(std::make_pair(p.receiverByte(), p.seq), SteadyClock::now());
        cv_.notify_all();
    }
    // The time from `sent` to the answer, or -1 when none came within `timeoutMs`.
    long waitMs(uint8_t receiver, uint16_t seq, SteadyClock::time_point sent, int timeoutMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto key = std::make_pair(receiver, seq);
        if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [&] { return arrived_.count(key) > 0; }))
            return -1;
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(arrived_[key] - sent).count());
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::pair<uint8_t, uint16_t>, SteadyClock::time_point> arrived_;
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
    for (int i = 0; i < kDatagrams; ++i) ASSERT_TRUE(flood.send(garbage));
    ASSERT_NE(askMonitor(ctx), "<no reply>");

    const uintmax_t written = logBytes(dir.path() + "/logs") + proc->output().size() - before;
    RecordProperty("log_bytes_per_100k_bad_datagrams", static_cast<int>(written));
    // One line per datagram would be several megabytes; the limit allows about
    // ten lines and a summary per second in each of the log files.
    EXPECT_LT(written, 256u * 1024) << written << " bytes of log";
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

}  // namespace
