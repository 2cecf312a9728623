// The devsim program in a long run, played as the service plays it: fed the
// service's packets far faster than a device ever is, it keeps its memory,
// its gimbal's push period and its packet log within their bounds.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kelo_core/Helper.h"
#include "main/VordadFixture.h"
#include "sim/SimPacket.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/TempDir.h"

#include "ServiceEnd.h"

using namespace devsim;

namespace {

constexpr int kStopMs = 5000;
// A million packets or more in a plain build; the sanitized builds, several
// times slower, show the same with fewer.
constexpr uint64_t kFloodPackets = kSanitizedBuild ? uint64_t{1} << 17 : uint64_t{1} << 20;
// Packets before the first look at the resident size: well past what the
// simulator keeps, so that only growth with the packets counts after it.
constexpr uint64_t kWarmUpPackets = uint64_t{1} << 16;
// The gimbal pushes every 50 ms on ticks 20 ms apart: 60 ms between two
// pushes at most on an unloaded machine, with room for a busy moment.
constexpr int kPushGapMs = 150;
// The gimbal's status push as it reaches the service: set 3, command 0.
constexpr int kGimbalSet = 3;

// The bulk of a flood of the service's link: its answers to an app's version
// requests, which come through the simulator, the router.
std::string versionAnswer(uint16_t seq) {
    SimPacket p;
    p.pktType = kAck;
    p.pldType = kPayloadBinary;
    p.sender = kDevAi;
    p.receiver = kDevApp;
    p.cmdset = 4;
    p.cmdid = 1;
    p.seq = seq;
    p.options = {{kOptRecvToken, std::string("\x01\x02\x03\x04\x05\x06", 6)}};
    p.payload = std::string("\xb9\x01\x00\x03", 4);
    return encode(p);
}

// The file's size, 0 when it is not there.
uintmax_t sizeOf(const std::string& path) {
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

std::string lastLine(const std::string& path) {
    std::ifstream in(path);
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return last;
}

// devsim with the gimbal alone, a test's socket standing where the service's is.
class DevsimLongRun : public VordadTest {
protected:
    void SetUp() override { service_ = std::make_unique<ServiceEnd>(dir.path()); }

    void startDevsim(const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"--dir=" + dir.path(), "--no-camera"};
        args.insert(args.end(), extra.begin(), extra.end());
        devsim_ = std::make_unique<ChildProcess>(DEVSIM_PATH, args, std::map<std::string, std::string>{},
                                                 dir.path() + "/devsim.txt");
        ASSERT_TRUE(devsim_->waitForOutput("devsim: listening on", kStartMs)) << devsim_->output();
    }

    // Ends devsim as run.sh does, with SIGTERM: it stops cleanly.
    void stopDevsim() {
        devsim_->kill(SIGTERM);
        int status = 0;
        ASSERT_TRUE(devsim_->wait(kStopMs, status)) << devsim_->output();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << devsim_->output();
    }

    // Sends `count` copies of `bytes` as fast as devsim takes them: a full
    // socket holds the sender until devsim has read some.
    void feed(const std::string& bytes, uint64_t count) {
        for (uint64_t i = 0; i < count; ++i) service_->sendRaw(bytes);
    }

    std::unique_ptr<ServiceEnd> service_;
    std::unique_ptr<ChildProcess> devsim_;
};

// Watches the gimbal's status pushes at the service's socket from a thread
// of its own: the longest gap between two of them.
class PushWatch {
public:
    explicit PushWatch(ServiceEnd& service)
        : thread_([this, &service] {
              auto last = std::chrono::steady_clock::time_point{};
              while (!stop_) {
                  const auto packet = service.receivePacket(20);
                  if (!packet || packet->sender != kDevGimbal || packet->cmdset != kGimbalSet) continue;
                  const auto now = std::chrono::steady_clock::now();
                  if (last != std::chrono::steady_clock::time_point{}) {
                      const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
                      longestMs_ = std::max<int64_t>(longestMs_, gap.count());
                  }
                  last = now;
                  ++pushes_;
              }
          }) {}
    ~PushWatch() { stopNow(); }

    void stopNow() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int64_t longestMs() const { return longestMs_; }
    int pushes() const { return pushes_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> longestMs_{0};
    std::atomic<int> pushes_{0};
    std::thread thread_;
};

}  // namespace

TEST_F(DevsimLongRun, AFloodOfTheServicesPacketsLeavesMemoryFlatAndPushesOnTime) {
    const std::string log = dir.path() + "/packets.log";
    ASSERT_NO_FATAL_FAILURE(startDevsim({"--log=" + log, "--log-max-mb=1"}));
    PushWatch watch(*service_);
    ASSERT_TRUE(eventually([&] { return watch.pushes() >= 2; })) << devsim_->output();

    const std::string answer = versionAnswer(1);
    feed(answer, kWarmUpPackets);
    const long before = statusKiB(devsim_->pid(), "VmRSS");
    const auto start = std::chrono::steady_clock::now();
    feed(answer, kFloodPackets - kWarmUpPackets);
    const long after = statusKiB(devsim_->pid(), "VmRSS");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    watch.stopNow();
    RecordProperty("flood_seconds", std::to_string(seconds));
    RecordProperty("rss_before_kib", static_cast<int>(before));
    RecordProperty("rss_after_kib", static_cast<int>(after));
    RecordProperty("longest_push_gap_ms", static_cast<int>(watch.longestMs()));

    // Every push on time, however many packets waited behind it.
    EXPECT_LE(watch.longestMs(), testsupport::scaledMs(kPushGapMs));
    // The packet log stayed within its two files of a megabyte each.
    EXPECT_EQ(namesStartingWith(dir.path(), "packets.log"),
              (std::set<std::string>{"packets.log", "packets.log.1"}));
    EXPECT_LE(sizeOf(log + ".1"), (1u << 20) + 512);
    EXPECT_LE(sizeOf(log), (1u << 20) + 512);
    ASSERT_NO_FATAL_FAILURE(stopDevsim());
    if (kSanitizedBuild) {
        GTEST_SKIP() << "sanitizer allocators keep freed memory; the bound is checked in plain builds";
    }
    // A copy of every packet kept was a few hundred MiB for this flood.
    EXPECT_LT(after - before, 16 * 1024) << "RSS grew from " << before << " KiB to " << after << " KiB";
}

TEST_F(DevsimLongRun, APacketLogAtItsCapGoesOnInANewFile) {
    const std::string log = dir.path() + "/packets.log";
    dir.write("packets.log.1", "an earlier run's lines\n");
    // 64 KiB: a few hundred packet lines a file.
    ASSERT_NO_FATAL_FAILURE(startDevsim({"--log=" + log, "--log-max-mb=0.0625"}));
    // Gone at start, long before a rotation would replace it.
    EXPECT_EQ(namesStartingWith(dir.path(), "packets.log"), (std::set<std::string>{"packets.log"}));
    feed(versionAnswer(1), 4000);
    feed(versionAnswer(0xBEEF), 1);
    ASSERT_TRUE(eventually([&] { return lastLine(log).find("SEQ=48879 (0xbeef)") != std::string::npos; }))
        << lastLine(log);

    EXPECT_EQ(namesStartingWith(dir.path(), "packets.log"),
              (std::set<std::string>{"packets.log", "packets.log.1"}));
    // The older file was full when it was moved aside; neither holds more
    // than the cap and the line that reached it.
    const uintmax_t cap = 64 * 1024;
    EXPECT_GE(sizeOf(log + ".1"), cap);
    EXPECT_LE(sizeOf(log + ".1"), cap + 512);
    EXPECT_LE(sizeOf(log), cap + 512);
    ASSERT_NO_FATAL_FAILURE(stopDevsim());
}
