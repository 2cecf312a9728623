// The real vordad with its HTTP interface switched off and on: the log line
// it writes and the TCP ports its worker listens on.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "main/VordadFixture.h"
#include "support/Eventually.h"
#include "support/HttpClient.h"

namespace {

// The TCP ports that `pid` listens on: its socket descriptors matched with the
// listening sockets of /proc/<pid>/net/tcp and tcp6.
std::set<int> listeningPorts(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::set<std::string> inodes;
    if (DIR* fds = ::opendir((proc + "/fd").c_str())) {
        while (const dirent* entry = ::readdir(fds)) {
            char target[256] = {};
            const std::string link = proc + "/fd/" + entry->d_name;
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            const std::string text(target, n > 0 ? n : 0);
            if (text.rfind("socket:[", 0) == 0) inodes.insert(text.substr(8, text.size() - 9));
        }
        ::closedir(fds);
    }
    std::set<int> ports;
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        std::istringstream in(filebuffer::read(proc + table));
        std::string line;
        std::getline(in, line);  // column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                inode;
            const bool listening = state == "0A";
            if (listening && inodes.count(inode))
                ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
        }
    }
    return ports;
}

TEST_F(VordadTest, HttpSwitchDecidesWhetherAPortOpens) {
    struct Case {
        const char* name;
        nlohmann::json section;
        const char* line;
        size_t ports;  // the private TCP port, and the HTTP port when on
    };
    const Case kCases[] = {
        // With the switch off the other keys need not exist.
        {"off", {{"enable", false}}, "HttpServer Disabled.", 1},
        {"on",
         {{"enable", true},
          {"host", "127.0.0.1"},
          {"port", 0},
          {"workers", 2},
          {"loops", 1},
          {"docRoot", "www"}},
         "HTTP server listening on 127.0.0.1:",
         2},
    };
    const std::string pristine = makeBinaryRoot();
    int index = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string root = dir.path() + "/case" + std::to_string(index++);
        std::filesystem::copy(pristine, root, std::filesystem::copy_options::recursive);
        const std::string cfg = root + "/config/common/default.json";
        auto doc = nlohmann::json::parse(filebuffer::read(cfg));
        doc["HttpServer"] = c.section;
        std::ofstream(cfg, std::ios::trunc) << doc.dump(2);

        auto proc = start(root);
        ASSERT_TRUE(proc->waitForOutput("VORDA Initialized Successfully.", kStartMs)) << proc->output();
        ASSERT_TRUE(proc->waitForOutput(c.line, kStartMs)) << proc->output();
        const pid_t worker = proc->firstChild(kStartMs);
        ASSERT_GT(worker, 0);
        EXPECT_TRUE(eventually([&] { return listeningPorts(worker).size() == c.ports; }))
            << listeningPorts(worker).size();
        const std::set<int> ports = listeningPorts(worker);
        EXPECT_TRUE(ports.count(privatePort(proc->output())));
        for (const int port : ports) {
            if (port == privatePort(proc->output())) continue;
            // The other port is the HTTP interface, answering through a view.
            const HttpReply reply =
                httpRequest(static_cast<std::uint16_t>(port), "POST", "/zemrix/vexa5/ai", "{");
            EXPECT_EQ(reply.status, 400);
            EXPECT_EQ(reply.body, "data cannot be parsed by json");
        }
        ::kill(proc->pid(), SIGTERM);
        int status = 0;
        ASSERT_TRUE(proc->wait(kStartMs, status));
    }
}

}  // namespace
