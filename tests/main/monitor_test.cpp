// The monitor responder as an impatient or hostile client sees it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "main/VordadFixture.h"

namespace {

TEST_F(VordadTest, GoodRequestIsNotHeldUpByAbandonedOnes) {
    auto proc = start(makeBinaryRoot());
    ASSERT_TRUE(proc->waitForOutput("VORDA Initialized Successfully.", kStartMs)) << proc->output();
    zmq::context_t ctx(1);
    std::string previous = askMonitor(ctx);
    ASSERT_NE(previous, "<no reply>");

    // Clients that asked and gave up waiting: they never read their answer,
    // and their requests are queued ahead of the good one.
    constexpr int kAbandoned = 10;
    std::vector<zmq::socket_t> gaveUp;
    for (int i = 0; i < kAbandoned; ++i) {
        zmq::socket_t& req = gaveUp.emplace_back(ctx, zmq::socket_type::req);
        req.set(zmq::sockopt::linger, 0);
        req.connect("ipc://" + dir.path() + "/ai_monitor");
        const int32_t id = 1;
        req.send(zmq::buffer(&id, sizeof id), zmq::send_flags::sndmore);
        req.send(zmq::str_buffer(""), zmq::send_flags::none);
    }
    // The answer is the count of main-loop passes. Served one per pass, a good
    // request would wait a pass behind each abandoned one (the first may slip
    // in before the abandoned ones arrive, so ask twice). All pending requests
    // are served in the same pass, so each good one comes within a pass or
    // two, however slow the machine.
    for (int i = 0; i < 2; ++i) {
        const std::string answer = askMonitor(ctx);
        ASSERT_NE(answer, "<no reply>") << "good request " << i;
        EXPECT_LT(std::stoi(answer) - std::stoi(previous), kAbandoned / 2) << "good request " << i;
        previous = answer;
    }
}

TEST_F(VordadTest, OversizedRequestDoesNotGrowTheWorker) {
    auto proc = start(makeBinaryRoot());
    ASSERT_TRUE(proc->waitForOutput("VORDA Initialized Successfully.", kStartMs)) << proc->output();
    const pid_t worker = proc->firstChild(kStartMs);
    ASSERT_GT(worker, 0);
    zmq::context_t ctx(1);
    ASSERT_NE(askMonitor(ctx), "<no reply>");
    const long before = statusKiB(worker, "VmHWM");

    {
        constexpr size_t kHuge = 64 * 1024 * 1024;
        zmq::socket_t req(ctx, zmq::socket_type::req);
        req.set(zmq::sockopt::linger, 2000);
        req.connect("ipc://" + dir.path() + "/ai_monitor");
        const int32_t id = 1;
        const std::string content(kHuge, 'x');
        req.send(zmq::buffer(&id, sizeof id), zmq::send_flags::sndmore);
        req.send(zmq::buffer(content), zmq::send_flags::none);
    }
    // The responder drops the connection of an oversized request and goes on.
    EXPECT_NE(askMonitor(ctx), "<no reply>");
    const long after = statusKiB(worker, "VmHWM");
    RecordProperty("worker_peak_growth_kib", static_cast<int>(after - before));
    // Far below the 64 MiB that buffering the request would take.
    EXPECT_LT(after - before, 16 * 1024) << "peak RSS grew from " << before << " KiB to " << after << " KiB";
}

}  // namespace
