// A local process opens more private TCP connections than the worker has
// descriptors: the worker must keep enough of them for its own sockets.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <memory>
#include <string>
#include <vector>

#include "Server/TestClient.h"
#include "main/VordadFixture.h"

namespace {

TEST_F(VordadTest, MonitorAnswersThroughAPrivateConnectionFlood) {
    constexpr rlim_t kWorkerLimit = 1024;
    constexpr int kClients = 1100;
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max < kClients + 200) GTEST_SKIP() << "this test needs " << kClients + 200 << " descriptors";
    own.rlim_cur = own.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

    auto proc = start(makeBinaryRoot());
    ASSERT_TRUE(proc->waitForOutput("VORDA Initialized Successfully.", kStartMs)) << proc->output();
    const pid_t worker = proc->firstChild(kStartMs);
    ASSERT_GT(worker, 0);
    // The device's usual limit, whatever this machine grants.
    const rlimit limit{kWorkerLimit, kWorkerLimit};
    ASSERT_EQ(::prlimit(worker, RLIMIT_NOFILE, &limit, nullptr), 0);
    const int port = privatePort(proc->output());
    ASSERT_GT(port, 0);
    zmq::context_t ctx(1);
    ASSERT_NE(askMonitor(ctx), "<no reply>");

    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<TestClient>(static_cast<uint16_t>(port)));
        EXPECT_TRUE(clients.back()->connected()) << "client " << i;
    }
    EXPECT_TRUE(proc->waitForOutput("sessions already, the most allowed", kStartMs));
    // During the flood, while the first 64 clients hold their sessions.
    EXPECT_NE(askMonitor(ctx), "<no reply>") << proc->output();
    clients.clear();
    // After it, the worker is still there and serves a new client.
    EXPECT_NE(askMonitor(ctx), "<no reply>");
    TestClient late(static_cast<uint16_t>(port));
    EXPECT_TRUE(late.connected());
    EXPECT_FALSE(late.closedByPeer(std::chrono::milliseconds(300)));
    EXPECT_FALSE(processGone(worker));
}

}  // namespace
