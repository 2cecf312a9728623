// The worker never outlives its parent, one instance owns a socket directory,
// and a crop channel that cannot be bound costs only the crop windows.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include "main/VordadFixture.h"
#include "support/Eventually.h"
#include "support/Sanitizers.h"

namespace {

constexpr int kGoneMs = 5000;

TEST_F(VordadTest, WorkerEndsWithItsParentAndAFreshStartComesUp) {
    struct Case {
        int sig;
        bool parentReports;  // the parent passes it on and logs the worker's end
    };
    const Case kCases[] = {
        {SIGTERM, true}, {SIGINT, true}, {SIGHUP, true}, {SIGKILL, false}, {SIGSEGV, false},
    };
    const std::string root = makeBinaryRoot();
    zmq::context_t ctx(1);
    for (const auto& c : kCases) {
        SCOPED_TRACE(strsignal(c.sig));
        auto proc =
            start(root, {}, c.sig == SIGSEGV ? letSegvSignalThrough() : std::map<std::string, std::string>{});
        // The output holds the parent's lines and its worker's (one file);
        // the state says where a process that does not end waits.
        const auto report = [&] { return proc->output() + processState(proc->pid()); };
        ASSERT_TRUE(proc->waitForOutput("VORDA Initialized Successfully.", kStartMs)) << report();
        const pid_t worker = proc->firstChild(kStartMs);
        ASSERT_GT(worker, 0) << report();

        proc->kill(c.sig);
        // Only a worker gone with all its threads has let go of the directory's lock.
        ASSERT_TRUE(eventually([&] { return processGone(worker); }, kGoneMs)) << report();
        int status = 0;
        ASSERT_TRUE(proc->wait(kStartMs, status)) << report();
        const std::string out = proc->output();
        if (c.parentReports) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << out;
            EXPECT_NE(out.find("child signal with SignalCode " + std::to_string(c.sig)), std::string::npos)
                << out;
            EXPECT_NE(out.find("run_once end"), std::string::npos) << out;
        }

        // The next start owns the directory and answers.
        auto next = start(root);
        ASSERT_TRUE(next->waitForOutput("VORDA Initialized Successfully.", kStartMs))
            << next->output() << processState(next->pid());
        EXPECT_NE(askMonitor(ctx), "<no reply>") << next->output() << processState(next->pid());
        const pid_t nextWorker = next->firstChild(kStartMs);
        next.reset();
        ASSERT_TRUE(eventually([&] { return processGone(nextWorker); }, kGoneMs)) << processState(nextWorker);
    }
}

// The environment that preloads the fork() of support/ForkHold.cpp into
// vordad. A sanitizer's runtime then no longer comes first among the
// libraries, which it would otherwise refuse.
std::map<std::string, std::string> forkHeldAfterFork() {
    std::map<std::string, std::string> env{{"LD_PRELOAD", FORK_HOLD_PATH}};
    if (!kSanitizedBuild) return env;
    const char* now = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = (now && *now ? std::string(now) + ":" : std::string()) + "verify_asan_link_order=0";
    return env;
}

// A stop signal that reaches the parent in the instant after fork(), before
// it has taken note of its worker, is still passed on: the worker ends of it
// and the parent reports that and ends by itself, as at any other time.
TEST_F(VordadTest, StopSignalRightAfterTheForkIsPassedOn) {
    const std::string root = makeBinaryRoot();
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        auto proc = start(root, {}, forkHeldAfterFork());
        const auto report = [&] { return proc->output() + processState(proc->pid()); };
        // The parent's fork() does not return before the signal is pending.
        const pid_t worker = proc->firstChild(kStartMs);
        ASSERT_GT(worker, 0) << report();

        proc->kill(sig);
        int status = 0;
        ASSERT_TRUE(proc->wait(kStartMs, status)) << report();
        const std::string out = proc->output();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << out;
        EXPECT_NE(out.find("child signal with SignalCode " + std::to_string(sig)), std::string::npos) << out;
        EXPECT_TRUE(eventually([&] { return processGone(worker); }, kGoneMs)) << processState(worker);
    }
}

TEST_F(VordadTest, SecondInstanceOnTheSameDirectoryIsRefused) {
    const std::string root = makeBinaryRoot();
    auto first = start(root);
    ASSERT_TRUE(first->waitForOutput("VORDA Initialized Successfully.", kStartMs)) << first->output();
    zmq::context_t ctx(1);
    const int before = std::stoi(askMonitor(ctx));

    auto second = std::make_unique<ChildProcess>(
        VORDAD_PATH,
        std::vector<std::string>{"--binaryRootPath=" + root, "--userdataRootPath=" + dir.path() + "/user",
                                 "--glogLogDir=" + dir.path() + "/logs", "--glogStderrThreshold=INFO"},
        std::map<std::string, std::string>{{"VORDA_IPC_DIR", dir.path()}}, dir.path() + "/second.txt");
    int status = 0;
    ASSERT_TRUE(second->wait(kStartMs, status));
    const std::string out = second->output();
    EXPECT_NE(out.find("another vordad is running on the socket directory " + dir.path()), std::string::npos)
        << out;
    EXPECT_EQ(out.find("Config Global Path"), std::string::npos) << "refused before start-up";
    second.reset();

    // The first still owns its endpoints once the second has gone.
    EXPECT_TRUE(eventually([&] { return std::stoi(askMonitor(ctx)) > before; }, kStartMs));
}

TEST_F(VordadTest, CropChannelThatCannotBeBoundIsAnErrorLine) {
    std::filesystem::create_directories(dir.path() + "/ai_camera_ipc_channel");
    auto proc = start(makeBinaryRoot());
    ASSERT_TRUE(proc->waitForOutput("VORDA Initialized Successfully.", kStartMs)) << proc->output();
    EXPECT_NE(proc->output().find("cannot bind the crop channel to ipc://" + dir.path() +
                                  "/ai_camera_ipc_channel: " + dir.path() +
                                  "/ai_camera_ipc_channel exists and is not a socket"),
              std::string::npos)
        << proc->output();
    zmq::context_t ctx(1);
    EXPECT_NE(askMonitor(ctx), "<no reply>");
}

}  // namespace
