#pragma once

// The real vordad binary on a temporary tree: a copy of the bundled binary
// root, its own socket directory, its log on one output file.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "kelo_core/Helper.h"
#include "support/ChildProcess.h"
#include "support/Sanitizers.h"
#include "support/Slowdown.h"
#include "support/TempDir.h"

// The start-up of an unloaded plain build; the waits stretch it by the test
// slow-down factor. Passing tests return as soon as they can.
constexpr int kStartMs = 4000;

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
        doc["HttpServer"]["port"] = 0;
        std::ofstream(cfg, std::ios::trunc) << doc.dump(2);
        return root;
    }

    // `env` adds to (or replaces in) the test's own environment. A
    // `launcher` (a program and its arguments) is started instead, with
    // vordad's path and arguments after its own; it is to exec vordad.
    std::unique_ptr<ChildProcess> start(const std::string& binaryRoot, std::vector<std::string> extra = {},
                                        std::map<std::string, std::string> env = {},
                                        std::vector<std::string> launcher = {}) {
        std::filesystem::create_directories(dir.path() + "/user");
        std::filesystem::create_directories(dir.path() + "/logs");
        std::vector<std::string> args = {
            "--binaryRootPath=" + binaryRoot, "--userdataRootPath=" + dir.path() + "/user",
            "--glogLogDir=" + dir.path() + "/logs", "--glogStderrThreshold=INFO"};
        args.insert(args.end(), extra.begin(), extra.end());
        env["VORDA_IPC_DIR"] = dir.path();
        std::string program = VORDAD_PATH;
        if (!launcher.empty()) {
            args.insert(args.begin(), program);
            args.insert(args.begin(), launcher.begin() + 1, launcher.end());
            program = launcher.front();
        }
        return std::make_unique<ChildProcess>(program, args, env, dir.path() + "/output.txt");
    }

    // Asks the monitor responder for the liveness counter; `timeoutMs` is
    // stretched by the test slow-down factor.
    std::string askMonitor(zmq::context_t& ctx, int timeoutMs = 3000) {
        zmq::socket_t req(ctx, zmq::socket_type::req);
        req.set(zmq::sockopt::linger, 0);
        req.set(zmq::sockopt::rcvtimeo, testsupport::scaledMs(timeoutMs));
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

    // A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when gone.
    static long statusKiB(pid_t pid, const std::string& field) {
        std::istringstream in(filebuffer::read("/proc/" + std::to_string(pid) + "/status"));
        std::string line;
        while (std::getline(in, line)) {
            if (line.compare(0, field.size() + 1, field + ":") == 0)
                return std::stol(line.substr(field.size() + 1));
        }
        return -1;
    }

    // True once every thread of `pid` has ended (a zombie waiting for its
    // reaper counts as ended). The main thread alone says too little: killed,
    // it often turns zombie while the other threads still tear the process
    // down and hold its descriptors, the socket directory's lock among them.
    static bool processGone(pid_t pid) {
        const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
        std::error_code ec;
        for (std::filesystem::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
            if (!threadEnded(it->path() / "stat")) return false;
        }
        return true;
    }

    // A thread whose stat file is gone or says zombie or dead has let go of
    // what it held.
    static bool threadEnded(const std::filesystem::path& statFile) {
        const std::string stat = filebuffer::read(statFile.string());
        // The state follows the parenthesised name, which may hold spaces.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size()) return true;
        const char state = stat[close + 2];
        return state == 'Z' || state == 'X';
    }

    // Where `pid` and its children stand, for a failure message: each
    // thread's name, state and kernel wait channel, and for `pid`'s own
    // threads the kernel stack where the system lets it be read. A process
    // that does not end says where it waits.
    static std::string processState(pid_t pid, bool withStacks = true) {
        const std::string base = "/proc/" + std::to_string(pid);
        std::ostringstream out;
        out << "process " << pid << ":\n";
        std::error_code ec;
        for (std::filesystem::directory_iterator it(base + "/task", ec), end; !ec && it != end;
             it.increment(ec)) {
            const std::string task = it->path().string();
            std::string stat = filebuffer::read(task + "/stat");
            // Up to the state, which follows the parenthesised name.
            if (const size_t close = stat.rfind(')'); close != std::string::npos) stat.resize(close + 3);
            out << "  " << stat << " wchan=" << filebuffer::read(task + "/wchan") << "\n";
            if (!withStacks) continue;
            std::istringstream stack(filebuffer::read(task + "/stack"));
            for (std::string frame; std::getline(stack, frame);) out << "    " << frame << "\n";
        }
        std::istringstream children(filebuffer::read(base + "/task/" + std::to_string(pid) + "/children"));
        for (pid_t child = 0; children >> child;) out << processState(child, false);
        return out.str();
    }

    // How often `what` stands in `output` (a line the service logged, say).
    static size_t occurrences(const std::string& output, const std::string& what) {
        size_t n = 0;
        for (size_t at = output.find(what); at != std::string::npos; at = output.find(what, at + what.size()))
            ++n;
        return n;
    }

    // The private TCP port the worker logged, 0 when not (yet) logged.
    static int privatePort(const std::string& output) {
        const std::string key = "TCP Server listening on ";
        const size_t at = output.find(key);
        if (at == std::string::npos) return 0;
        const size_t colon = output.find(':', at + key.size());
        return colon == std::string::npos ? 0 : std::atoi(output.c_str() + colon + 1);
    }

    TempDir dir;
};
