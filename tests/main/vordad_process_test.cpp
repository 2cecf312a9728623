// Starts the real vordad binary on a temporary tree and watches what a peer
// and an operator see: its log, its monitor responder, how it ends.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "main/VordadFixture.h"
#include "support/Eventually.h"

namespace {

TEST_F(VordadTest, StartsInOrderAnswersMonitorAndParentReportsKill) {
    const auto t0 = std::chrono::steady_clock::now();
    auto proc = start(makeBinaryRoot());
    ASSERT_TRUE(proc->waitForOutput("VORDA Initialized Successfully.", kStartMs)) << proc->output();
    const auto startMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    RecordProperty("startup_ms", static_cast<int>(startMs));
    // The AI status is made right after the ready line; wait for its lines too.
    ASSERT_TRUE(proc->waitForOutput("VORDA Init Successfully.", kStartMs)) << proc->output();

    expectInOrder(proc->output(), {"parent loop = 0",
                                   "Config Global Path",
                                   "Binary path: " + dir.path() + "/bin",
                                   "Userdata path: " + dir.path() + "/user",
                                   "ParamCfg Config",
                                   "loading configure file from ",
                                   "ParamCfg init successfully.",
                                   "Load Enum Configuration",
                                   "Load Enum Successfully.",
                                   "Load ParamStore for Landscape",
                                   "Load ParamStore for Landscape Successfully.",
                                   "Load ParamStore for Portrait",
                                   "Load ParamStore for Portrait Successfully.",
                                   "Init LogServer",
                                   "Init LogServer Successfully.",
                                   "Init Transceiver",
                                   "Init Transceiver Successfully.",
                                   "Load USettings.",
                                   "Load USettings Successfully.",
                                   "Init Devices",
                                   "register AI common commands",
                                   "register AI aux commands",
                                   "register AI options commands",
                                   "Devices Init Successfully.",
                                   "Init FrameReader",
                                   "Init FrameReader Successfully.",
                                   "Collect NetworkDetail",
                                   "Collect NetworkDetail Successfully.",
                                   "Init Network",
                                   "Init Network Successfully.",
                                   "Init Task Pipelines",
                                   "Task Pipelines Init Successfully.",
                                   "Init Http Server",
                                   "Http Server Init Successfully.",
                                   "VORDA Initialized Successfully.",
                                   "AIStatus ctor"});

    zmq::context_t ctx(1);
    const int first = std::stoi(askMonitor(ctx));
    EXPECT_GE(first, 1);
    // The counter grows with every pass of the main loop.
    EXPECT_TRUE(eventually(
        [&] {
            const std::string count = askMonitor(ctx);
            return count != "<no reply>" && std::stoi(count) > first;
        },
        kStartMs, 100));

    const pid_t worker = proc->firstChild(kStartMs);
    ASSERT_GT(worker, 0);
    ::kill(worker, SIGKILL);
    int status = 0;
    ASSERT_TRUE(proc->wait(kStartMs, status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(proc->output().find("child signal with SignalCode 9: Killed"), std::string::npos)
        << proc->output();
    EXPECT_NE(proc->output().find("run_once end"), std::string::npos);
}

// The sanitizer options of the test's environment with their reports sent
// to the child's standard error instead of the run's log folder: there the
// test's output check reads them, for the try it keeps only. A try where the
// signal landed inside the sanitizer's runtime can end with the runtime's own
// failed check, which says nothing about the service.
std::map<std::string, std::string> sanitizerReportsToOutput() {
    std::map<std::string, std::string> env;
    for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
        const char* value = std::getenv(name);
        if (value == nullptr) continue;
        std::istringstream in(value);
        std::string option, kept;
        while (std::getline(in, option, ':')) {
            if (option.empty() || option.rfind("log_path=", 0) == 0) continue;
            kept += (kept.empty() ? "" : ":") + option;
        }
        env[name] = kept;
    }
    return env;
}

TEST_F(VordadTest, CrashPrintsBacktraceAndExitCodeOne) {
    // The signal comes from outside, at whatever point the worker is. In a
    // sanitized build that point can lie inside the sanitizer's runtime,
    // where the handler cannot run or unwind: the worker dies of the signal
    // itself ("child signal with SignalCode 11"), or, where the runtime held
    // a lock of its own that the handler's calls then wait on, hangs. There
    // the test ends that worker and starts the service again, a few times at
    // most; the try that reached the handler must show all of it.
    const int tries = kSanitizedBuild ? 3 : 1;
    for (int attempt = 1; attempt <= tries; ++attempt) {
        auto proc = start(makeBinaryRoot(), {}, sanitizerReportsToOutput());
        ASSERT_TRUE(proc->waitForOutput("VORDA Initialized Successfully.", kStartMs)) << proc->output();
        const pid_t worker = proc->firstChild(kStartMs);
        ASSERT_GT(worker, 0);
        ::kill(worker, SIGSEGV);
        int status = 0;
        const bool ended = proc->wait(kStartMs, status);
        if (!ended && attempt < tries) {
            std::cout << "try " << attempt << ": the worker hung in its crash handler; starting again\n";
            ::kill(worker, SIGKILL);
            ASSERT_TRUE(proc->wait(kStartMs, status)) << proc->output();
            continue;
        }
        ASSERT_TRUE(ended) << proc->output();
        const std::string out = proc->output();
        const size_t crash = out.find("Error: signal 11:\n");
        if (crash == std::string::npos && attempt < tries &&
            out.find("child signal with SignalCode 11") != std::string::npos) {
            std::cout << "try " << attempt << ": the signal did not reach the handler; starting again\n";
            continue;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ASSERT_NE(crash, std::string::npos) << out;
        EXPECT_NE(out.find("vordad", crash), std::string::npos) << "no backtrace frames";
        EXPECT_NE(out.find("child exit with ExitCode 1"), std::string::npos) << out;
        return;
    }
}

TEST_F(VordadTest, FatalStartupPathsEndTheWorker) {
    struct Case {
        const char* name;
        std::function<std::vector<std::string>(VordadTest&)> args;
        std::string expected;
    };
    const std::string emptyRoot = dir.path() + "/empty";
    std::filesystem::create_directories(emptyRoot);
    const Case kCases[] = {
        {"no config file",
         [&](VordadTest&) { return std::vector<std::string>{"--binaryRootPath=" + emptyRoot}; },
         "Check failed: helper::path_exists(cfgfile) cannot find " + emptyRoot + "/config/common/default.ep"},
        {"empty binary root", [](VordadTest&) { return std::vector<std::string>{"--binaryRootPath="}; },
         "Check failed: not binaryRoot.empty() "},
        {"empty user-data root", [](VordadTest&) { return std::vector<std::string>{"--userdataRootPath="}; },
         "Check failed: not userdataRoot.empty() "},
    };
    for (const auto& c : kCases) {
        auto proc = start(makeBinaryRoot(), c.args(*this));
        int status = 0;
        ASSERT_TRUE(proc->wait(kStartMs, status)) << c.name;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
        const std::string out = proc->output();
        EXPECT_NE(out.find(c.expected), std::string::npos) << c.name << "\n" << out;
        EXPECT_NE(out.find("child signal with SignalCode 6"), std::string::npos) << c.name;
        EXPECT_EQ(out.find("VORDA Initialized Successfully."), std::string::npos) << c.name;
    }
}

TEST_F(VordadTest, MissingKeyAndBadEnumFileAreFatal) {
    const std::string root = makeBinaryRoot();
    auto writeFile = [](const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::trunc) << text;
    };
    const std::string cfg = root + "/config/common/default.json";
    const std::string original = filebuffer::read(cfg);

    writeFile(cfg, R"({"EnumFile": {"encrypt": false, "secret_id": 0}})");
    auto missingKey = start(root);
    int status = 0;
    ASSERT_TRUE(missingKey->wait(kStartMs, status));
    EXPECT_NE(missingKey->output().find(
                  "Check failed: ! (exactOneValue && value.size() != 1) EnumFile/relativePath: "),
              std::string::npos)
        << missingKey->output();

    writeFile(cfg, original);
    writeFile(root + "/config/common/enum.json", "{not json");
    auto badEnum = start(root);
    ASSERT_TRUE(badEnum->wait(kStartMs, status));
    EXPECT_NE(badEnum->output().find("cannot read enum file"), std::string::npos) << badEnum->output();
}

TEST_F(VordadTest, LoadsEncipheredConfigurationWhenNoJson) {
    const std::string root = makeBinaryRoot();
    std::filesystem::rename(root + "/config/common/default.json", root + "/config/common/default.ep");
    auto proc = start(root + "/", {"--interval=-1", "--autoTestOpt=SimulateCamera"});
    ASSERT_TRUE(proc->waitForOutput("VORDA Initialized Successfully.", kStartMs)) << proc->output();
    const std::string out = proc->output();
    EXPECT_NE(out.find("cannot find " + root + "/config/common/default.json"), std::string::npos);
    EXPECT_NE(out.find("loading configure file from " + root + "/config/common/default.ep"),
              std::string::npos);
    EXPECT_NE(out.find("Binary path: " + root + "\n"), std::string::npos);
}

TEST_F(VordadTest, LowerCaseSeverityStopsTheParent) {
    auto proc = start(makeBinaryRoot(), {"--glogStderrThreshold=warning"});
    int status = 0;
    ASSERT_TRUE(proc->wait(kStartMs, status));
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_NE(proc->output().find("Check failed: it != mapDesc2Type.end() warning"), std::string::npos)
        << proc->output();
}

// An operator's questions are answered on standard output and end with 0; a
// mistyped flag is named and ends with an error status. None starts a worker.
TEST_F(VordadTest, HelpAndVersionAnswerWithStatusZero) {
    struct Case {
        const char* arg;
        int exitCode;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const Case kCases[] = {
        {"--help",
         0,
         {"vordad: the on-device AI service", "Usage: vordad --binaryRootPath=<dir>", "-binaryRootPath",
          "-glogStderrThreshold"},
         {"-log_dir", "SetUsageMessage"}},
        {"--helpfull", 0, {"Usage: vordad", "-binaryRootPath", "-log_dir"}, {}},
        {"--version", 0, {"vordad version 3."}, {"Usage"}},
        {"--noSuchFlag", 1, {"unknown command line flag 'noSuchFlag'"}, {"parent loop"}},
    };
    for (const auto& c : kCases) {
        ChildProcess proc(VORDAD_PATH, {c.arg}, {{"VORDA_IPC_DIR", dir.path()}}, dir.path() + "/help.txt");
        int status = 0;
        ASSERT_TRUE(proc.wait(kStartMs, status)) << c.arg;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exitCode) << c.arg << " status " << status;
        const std::string out = proc.output();
        for (const auto& text : c.present)
            EXPECT_NE(out.find(text), std::string::npos) << c.arg << ": " << text;
        for (const auto& text : c.absent)
            EXPECT_EQ(out.find(text), std::string::npos) << c.arg << ": " << text;
    }
}

}  // namespace
