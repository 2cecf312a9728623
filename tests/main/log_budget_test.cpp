// The real service keeps its log directory under --max_log_dir_mb: old files
// of earlier runs go at start-up, the files it writes and anyone else's stay,
// whatever the files' times say.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "main/VordadFixture.h"
#include "support/Eventually.h"
#include "support/HttpClient.h"

namespace {

namespace fs = std::filesystem;

constexpr uintmax_t kMiB = 1 << 20;

// The user the tests start the service as ($USER, which glog puts in its
// file names), with a dot in it as a user name may have.
constexpr const char* kLogUser = "log.tester";

std::string hostName() {
    utsname u{};
    return ::uname(&u) == 0 && u.nodename[0] != '\0' ? u.nodename : "(unknown)";
}

// A name of glog's form for `program` as the service under test names its
// files: kLogUser, and this machine's host name unless `host` is given.
std::string logName(const std::string& program, const std::string& severity, const std::string& stamp,
                    int pid, const std::string& host = hostName()) {
    return program + "." + host + "." + kLogUser + ".log." + severity + "." + stamp + "." +
           std::to_string(pid);
}

// `at` as glog stamps its file names: local time, "YYYYMMDD-HHMMSS".
std::string stampOf(std::time_t at) {
    std::tm local{};
    localtime_r(&at, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

// Bytes of the regular files named as the service's two programs name theirs
// under `host` (this machine's unless given).
uintmax_t ownLogBytes(const std::string& dir, const std::string& host = hostName()) {
    const std::string worker = "vordad." + host + "." + kLogUser + ".log.";
    const std::string parent = "parent." + host + "." + kLogUser + ".log.";
    uintmax_t total = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        const bool own = name.rfind(worker, 0) == 0 || name.rfind(parent, 0) == 0;
        if (own && e.is_regular_file() && !e.is_symlink()) total += e.file_size();
    }
    return total;
}

// A file of `bytes` bytes at `dir`/`name`, last written at `at` when given.
std::string sizedFile(const std::string& dir, const std::string& name, uintmax_t bytes, std::time_t at = 0) {
    const std::string path = dir + "/" + name;
    { std::ofstream(path, std::ios::trunc); }
    fs::resize_file(path, bytes);
    if (at != 0) {
        const timeval times[2] = {{at, 0}, {at, 0}};
        EXPECT_EQ(::utimes(path.c_str(), times), 0) << path;
    }
    return path;
}

TEST_F(VordadTest, OldLogFilesGoOnceTheDirectoryIsOverItsBudget) {
    const std::string logs = dir.path() + "/logs";
    fs::create_directories(logs);
    // Earlier runs' files, 14 MiB, and a file that is not the service's.
    const auto sized = [&](const std::string& name, uintmax_t bytes) { return sizedFile(logs, name, bytes); };
    for (int i = 0; i < 6; ++i)
        sized(logName("vordad", "INFO", "20000101-00000" + std::to_string(i), 7), 2 * kMiB);
    sized(logName("parent", "INFO", "20000101-000000", 6), 2 * kMiB);
    const std::string other = sized("someone.else.log.INFO.20000101-000000.5", 10 * kMiB);

    auto proc = start(makeBinaryRoot(), {"--max_log_dir_mb=4"}, {{"USER", kLogUser}});
    ASSERT_TRUE(proc->waitForOutput("VORDA Initialized Successfully.", kStartMs)) << proc->output();
    EXPECT_TRUE(eventually([&] { return ownLogBytes(logs) <= 4 * kMiB; }, kStartMs))
        << ownLogBytes(logs) << " bytes";
    EXPECT_EQ(fs::file_size(other), 10 * kMiB);
    // The files being written stay, and their links lead to them.
    EXPECT_TRUE(fs::exists(logs + "/vordad.INFO"));
    EXPECT_TRUE(fs::exists(logs + "/parent.INFO"));
}

// The files of `dir` that `pid` holds open, as /proc names them: " (deleted)"
// follows a file whose name is gone. Only that directory: descriptors
// inherited from whatever started the test (a test runner's own log, say)
// are none of the sweeper's.
std::vector<std::string> openFilesIn(pid_t pid, const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string target = fs::read_symlink(it->path(), ec).string();
        if (!ec && target.rfind(dir + "/", 0) == 0) out.push_back(target);
    }
    return out;
}

bool deleted(const std::string& target) {
    return target.find("(deleted)") != std::string::npos;
}

// A device whose clock ran ahead left files dated in the future; back on the
// right time, the service must still keep the files it writes, leave other
// programs' and users' files alone, and keep to its budget.
TEST_F(VordadTest, FutureDatedLeftoversNeitherCostTheOpenFilesNorTouchOthers) {
    const std::string logs = dir.path() + "/logs";
    fs::create_directories(logs);
    const auto sized = [&](const std::string& name, uintmax_t bytes, std::time_t mtime) {
        return sizedFile(logs, name, bytes, mtime);
    };
    const std::time_t now = std::time(nullptr);
    const std::time_t yearAhead = now + 365 * 24 * 3600;
    // 7 MiB of the service's own leftovers, all a year ahead in name and time.
    for (int i = 0; i < 4; ++i)
        sized(logName("vordad", "INFO", "20991231-00000" + std::to_string(i), 70 + i), kMiB, yearAhead + i);
    sized(logName("vordad", "WARNING", "20991231-000000", 70), kMiB, yearAhead);
    sized(logName("parent", "INFO", "20991231-000000", 69), kMiB, yearAhead);
    sized(logName("parent", "WARNING", "20991231-000000", 69), kMiB, yearAhead);
    // Not the service's: a user's archive and the logs of a program whose name
    // only starts like the service's; written a day ago, so that age alone
    // would pick them first.
    const std::vector<std::string> foreign = {
        sized("vordad.backup.log.INFO.tar.gz", kMiB, now - 86400),
        sized("vordad.sh." + hostName() + "." + kLogUser + ".log.INFO.20260101-000000.1", kMiB, now - 86400),
    };

    auto proc = start(makeBinaryRoot(), {"--max_log_dir_mb=4"}, {{"USER", kLogUser}});
    ASSERT_TRUE(proc->waitForOutput("VORDA Initialized Successfully.", kStartMs)) << proc->output();
    const pid_t worker = proc->firstChild(kStartMs);
    ASSERT_GT(worker, 0);
    // The worker's first check comes after its own INFO and WARNING files are
    // open (it logs the lowered file size first), the parent's long before.
    EXPECT_TRUE(eventually([&] { return ownLogBytes(logs) <= 4 * kMiB; }, kStartMs))
        << ownLogBytes(logs) << " bytes";
    for (const pid_t pid : {proc->pid(), worker}) {
        const std::vector<std::string> open = openFilesIn(pid, logs);
        EXPECT_FALSE(open.empty()) << "pid " << pid;
        EXPECT_TRUE(std::none_of(open.begin(), open.end(), deleted))
            << "pid " << pid << " writes into removed files: " << ::testing::PrintToString(open);
    }
    for (const auto& path : foreign) EXPECT_EQ(fs::file_size(path), kMiB) << path;
    EXPECT_TRUE(fs::exists(logs + "/vordad.INFO"));
    EXPECT_TRUE(fs::exists(logs + "/parent.INFO"));
}

// A device whose clock came back early after a reboot left an ERROR file
// stamped years ahead beside the previous run's crash log. The leftover goes
// first, and the crash log, the newest ERROR file of the present, stays.
TEST_F(VordadTest, AFutureStampedLeftoverGoesBeforeThePreviousRunsCrashLog) {
    const std::string logs = dir.path() + "/logs";
    fs::create_directories(logs);
    const auto sized = [&](const std::string& name, uintmax_t bytes, std::time_t at) {
        return sizedFile(logs, name, bytes, at);
    };
    constexpr std::time_t kDay = 24 * 3600;
    const std::time_t now = std::time(nullptr);
    const std::time_t ahead = now + 3 * 365 * kDay;
    const std::string info =
        sized(logName("vordad", "INFO", stampOf(now - 2 * kDay), 31), kMiB, now - 2 * kDay);
    const std::string crashLog =
        sized(logName("vordad", "ERROR", stampOf(now - kDay), 32), 2 * kMiB, now - kDay);
    const std::string leftover = sized(logName("vordad", "ERROR", stampOf(ahead), 33), 2 * kMiB, ahead);

    auto proc = start(makeBinaryRoot(), {"--max_log_dir_mb=4"}, {{"USER", kLogUser}});
    ASSERT_TRUE(proc->waitForOutput("VORDA Initialized Successfully.", kStartMs)) << proc->output();
    EXPECT_TRUE(eventually([&] { return !fs::exists(leftover); }, kStartMs)) << ownLogBytes(logs) << " bytes";
    EXPECT_TRUE(fs::exists(crashLog));
    EXPECT_TRUE(fs::exists(info));
    EXPECT_LE(ownLogBytes(logs), 4 * kMiB);
}

// Runs `step` in a child process and says whether it returned true.
template <typename Step>
bool inChild(Step step) {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) ::_exit(step() ? 0 : 1);
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Names the host of `pid`'s UTS namespace `name`.
bool renameHostOf(pid_t pid, const std::string& name) {
    const std::string ns = "/proc/" + std::to_string(pid) + "/ns/uts";
    return inChild([&] {
        const int fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
        return fd >= 0 && ::setns(fd, CLONE_NEWUTS) == 0 && ::sethostname(name.c_str(), name.size()) == 0;
    });
}

// The files of `dir` whose names start with `prefix`.
std::vector<std::string> namesStarting(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(prefix, 0) == 0) out.push_back(name);
    }
    return out;
}

// The host is renamed while the service writes (a host name of its own, in a
// UTS namespace of its own): the files it opens from then on carry the new
// name. Files under both names count against one budget, the oldest going
// first whichever name they carry; a name the service never had is someone
// else's.
TEST_F(VordadTest, FilesUnderEveryHostNameTheServiceHadShareTheBudget) {
    if (!inChild([] { return ::unshare(CLONE_NEWUTS) == 0; })) {
        GTEST_SKIP() << "this test may not make a UTS namespace (it needs root)";
    }
    const std::string logs = dir.path() + "/logs";
    fs::create_directories(logs);
    const auto sized = [&](const std::string& name) { return sizedFile(logs, name, kMiB); };
    const auto allGone = [](const std::vector<std::string>& paths) {
        return std::none_of(paths.begin(), paths.end(),
                            [](const std::string& path) { return fs::exists(path); });
    };
    // The namespace starts with this machine's name; the rename gives it
    // kRenamed. The files under kRenamed are older than those under the
    // start's name, those of a host the service never had older still.
    const std::string started = hostName();
    const std::string kRenamed = "vorda-renamed.lan";
    const std::string kNever = "vorda-never";
    std::vector<std::string> startLeftovers, renamedLeftovers, neverLeftovers;
    for (int i = 0; i < 4; ++i)
        startLeftovers.push_back(sized(logName("vordad", "INFO", "20010101-00000" + std::to_string(i), 7)));
    for (int i = 0; i < 3; ++i) {
        const std::string stamp = "20000101-00000" + std::to_string(i);
        renamedLeftovers.push_back(sized(logName("vordad", "INFO", stamp, 8, kRenamed)));
        neverLeftovers.push_back(sized(logName("vordad", "INFO", "1999" + stamp.substr(4), 9, kNever)));
    }

    auto proc = start(makeBinaryRoot(), {"--max_log_dir_mb=4"}, {{"USER", kLogUser}},
                      {"/usr/bin/unshare", "--uts", "--"});
    ASSERT_TRUE(proc->waitForOutput("VORDA Initialized Successfully.", kStartMs)) << proc->output();
    const pid_t worker = proc->firstChild(kStartMs);
    ASSERT_GT(worker, 0);
    // Before the rename only the start's name counts: its oldest file goes,
    // the older ones under the other names stay.
    ASSERT_TRUE(eventually([&] { return !fs::exists(startLeftovers.front()); }, kStartMs))
        << ownLogBytes(logs, started) << " bytes";
    for (const auto& path : renamedLeftovers) EXPECT_TRUE(fs::exists(path)) << path;

    // A later check reads the new name: the oldest files, those under it, go.
    ASSERT_TRUE(renameHostOf(proc->pid(), kRenamed));
    EXPECT_TRUE(eventually([&] { return allGone(renamedLeftovers); }, 2 * kStartMs))
        << ownLogBytes(logs, kRenamed) << " bytes under the new name";

    // Each AI switch over HTTP writes two WARNING lines: the worker's INFO
    // file (1 MiB at most with this budget) fills and the next one opens
    // under the new name.
    ASSERT_TRUE(proc->waitForOutput("HTTP server listening on 127.0.0.1:", kStartMs)) << proc->output();
    HttpClient http(loggedHttpPort(proc->output()));
    ASSERT_TRUE(http.connected());
    const std::string renamedInfo = "vordad." + kRenamed + "." + kLogUser + ".log.INFO.";
    constexpr int kMaxRequests = 40000;
    int requests = 0;
    for (; requests < kMaxRequests && namesStarting(logs, renamedInfo).empty(); ++requests) {
        ASSERT_EQ(http.request("POST", "/zemrix/vexa5/ai", R"({"cmd":"AiEnable","enable":true})").status,
                  200);
    }
    ASSERT_FALSE(namesStarting(logs, renamedInfo).empty()) << requests << " requests";
    // The files under both names together keep to the budget: the start's
    // oldest leftovers go to make room for what the worker wrote.
    EXPECT_TRUE(eventually(
        [&] { return ownLogBytes(logs, started) + ownLogBytes(logs, kRenamed) <= 4 * kMiB; }, 2 * kStartMs))
        << ownLogBytes(logs, started) << " bytes under the start's name, " << ownLogBytes(logs, kRenamed)
        << " under the new one";
    EXPECT_FALSE(fs::exists(startLeftovers[1]));
    for (const auto& path : neverLeftovers) EXPECT_TRUE(fs::exists(path)) << path;
    for (const pid_t pid : {proc->pid(), worker}) {
        const std::vector<std::string> open = openFilesIn(pid, logs);
        EXPECT_TRUE(std::none_of(open.begin(), open.end(), deleted))
            << "pid " << pid << " writes into removed files: " << ::testing::PrintToString(open);
    }
    EXPECT_FALSE(openFilesIn(worker, logs).empty());
}

}  // namespace
