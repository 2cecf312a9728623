// The real service keeps its log directory under --max_log_dir_mb: old files
// of earlier runs go at start-up, the files it writes and anyone else's stay,
// whatever the files' times say.
#include <gtest/gtest.h>
#include <sys/time.h>
#include <sys/utsname.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "main/VordadFixture.h"
#include "support/Eventually.h"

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
// files: this machine's host name and kLogUser.
std::string logName(const std::string& program, const std::string& severity, const std::string& stamp,
                    int pid) {
    return program + "." + hostName() + "." + kLogUser + ".log." + severity + "." + stamp + "." +
           std::to_string(pid);
}

// Bytes of the regular files named as the service's two programs name theirs.
uintmax_t ownLogBytes(const std::string& dir) {
    const std::string worker = "vordad." + hostName() + "." + kLogUser + ".log.";
    const std::string parent = "parent." + hostName() + "." + kLogUser + ".log.";
    uintmax_t total = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        const bool own = name.rfind(worker, 0) == 0 || name.rfind(parent, 0) == 0;
        if (own && e.is_regular_file() && !e.is_symlink()) total += e.file_size();
    }
    return total;
}

TEST_F(VordadTest, OldLogFilesGoOnceTheDirectoryIsOverItsBudget) {
    const std::string logs = dir.path() + "/logs";
    fs::create_directories(logs);
    // Earlier runs' files, 14 MiB, and a file that is not the service's.
    const auto sized = [&](const std::string& name, uintmax_t bytes) {
        const std::string path = logs + "/" + name;
        { std::ofstream(path, std::ios::trunc); }
        fs::resize_file(path, bytes);
        return path;
    };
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
        const std::string path = logs + "/" + name;
        { std::ofstream(path, std::ios::trunc); }
        fs::resize_file(path, bytes);
        const timeval times[2] = {{mtime, 0}, {mtime, 0}};
        EXPECT_EQ(::utimes(path.c_str(), times), 0) << path;
        return path;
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

}  // namespace
