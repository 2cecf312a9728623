// The monitor responder as an impatient or hostile client sees it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "main/VordadFixture.h"

namespace {

TEST_F(VordadTest, GoodRequestIsNotHeldUpByAbandonedOnes) {
    auto proc = start(makeBinaryRoot());
    ASSERT_TRUE(proc->waitForOutput("VORDA Initialized Successfully.", kStartMs)) << proc->output();
    zmq::context_t ctx(1);
    ASSERT_NE(askMonitor(ctx), "<no reply>");

    // Clients that ask and leave before the answer: their requests stay queued.
    constexpr int kAbandoned = 10;
    for (int i = 0; i < kAbandoned; ++i) {
        zmq::context_t gone(1);
        zmq::socket_t req(gone, zmq::socket_type::req);
        req.set(zmq::sockopt::linger, 1000);  // deliver the request, then leave
        req.connect("ipc://" + dir.path() + "/ai_monitor");
        const int32_t id = 1;
        req.send(zmq::buffer(&id, sizeof id), zmq::send_flags::sndmore);
        req.send(zmq::str_buffer(""), zmq::send_flags::none);
    }
    // Served one per main-loop pass, the good request would wait about a
    // second behind each abandoned one; all pending requests are served in
    // the same pass, so it comes well within this.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_NE(askMonitor(ctx, kAbandoned * 1000 / 2), "<no reply>");
    RecordProperty(
        "answer_ms",
        static_cast<int>(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count()));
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
    // Far below the 64 MiB that buffering the request would take.
    EXPECT_LT(after - before, 16 * 1024) << "peak RSS grew from " << before << " KiB to " << after << " KiB";
}

}  // namespace
