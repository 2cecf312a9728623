// A local process floods the packet link: the worker's memory and its log
// stay bounded, and it still answers.
#include <gtest/gtest.h>

#include <string>

#include "main/Flood.h"
#include "main/VordadFixture.h"
#include "sim/SimPacket.h"
#include "support/Eventually.h"
#include "support/Sanitizers.h"

namespace {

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

}  // namespace
