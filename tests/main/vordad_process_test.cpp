// Starts the real vordad binary on a temporary tree and watches what a peer
// and an operator see: its log, its monitor responder, how it ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>
#include <zmq.hpp>

#include "kelo_core/Helper.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace {

constexpr int kStartMs = 15000;  // generous: the machine may be busy

class VordadTest : public ::testing::Test {
protected:
    // A copy of the bundled binary root that a test may change, with the
    // private TCP port left to the system so that tests can run side by side.
    std::string makeBinaryRoot() {
        const std::string root = dir.path() + "/bin";
        if (std::filesystem::exists(root)) return root;
        std::filesystem::copy(DEPLOY_DIR, root, std::filesystem::copy_options::recursive);
        const std::string cfg = root + "/config/common/default.json";
        auto doc = nlohmann::json::parse(filebuffer::read(cfg));
        doc["AIPrivateServer"]["port"] = 0;
        std::ofstream(cfg, std::ios::trunc) << doc.dump(2);
        return root;
    }

    std::unique_ptr<ChildProcess> start(const std::string& binaryRoot, std::vector<std::string> extra = {}) {
        std::filesystem::create_directories(dir.path() + "/user");
        std::filesystem::create_directories(dir.path() + "/logs");
        std::vector<std::string> args = {
            "--binaryRootPath=" + binaryRoot, "--userdataRootPath=" + dir.path() + "/user",
            "--glogLogDir=" + dir.path() + "/logs", "--glogStderrThreshold=INFO"};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<ChildProcess>(
            VORDAD_PATH, args, std::map<std::string, std::string>{{"VORDA_IPC_DIR", dir.path()}},
            dir.path() + "/output.txt");
    }

    // Asks the monitor responder for the liveness counter.
    std::string askMonitor(zmq::context_t& ctx) {
        zmq::socket_t req(ctx, zmq::socket_type::req);
        req.set(zmq::sockopt::linger, 0);
        req.set(zmq::sockopt::rcvtimeo, 5000);
        req.connect("ipc://" + dir.path() + "/ai_monitor");
        const int32_t id = 1;
        req.send(zmq::buffer(&id, sizeof id), zmq::send_flags::sndmore);
        req.send(zmq::str_buffer(""), zmq::send_flags::none);
        zmq::message_t reply;
        if (!req.recv(reply)) return "<no reply>";
        return reply.to_string();
    }

    static void expectInOrder(const std::string& out, const std::vector<std::string>& lines) {
        size_t at = 0;
        for (const auto& line : lines) {
            const size_t found = out.find(line, at);
            ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line;
            at = found + line.size();
        }
    }

    TempDir dir;
};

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
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const int later = std::stoi(askMonitor(ctx));
    EXPECT_GT(later, first);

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

TEST_F(VordadTest, CrashPrintsBacktraceAndExitCodeOne) {
    auto proc = start(makeBinaryRoot());
    ASSERT_TRUE(proc->waitForOutput("VORDA Initialized Successfully.", kStartMs)) << proc->output();
    const pid_t worker = proc->firstChild(kStartMs);
    ASSERT_GT(worker, 0);
    ::kill(worker, SIGSEGV);
    int status = 0;
    ASSERT_TRUE(proc->wait(kStartMs, status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string out = proc->output();
    const size_t crash = out.find("Error: signal 11:\n");
    ASSERT_NE(crash, std::string::npos) << out;
    EXPECT_NE(out.find("vordad", crash), std::string::npos) << "no backtrace frames";
    EXPECT_NE(out.find("child exit with ExitCode 1"), std::string::npos) << out;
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

}  // namespace
