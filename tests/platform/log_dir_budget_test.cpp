// The log directory's budget on real files in a temporary directory: which
// files count, which go first, and which are never touched.
#include <fcntl.h>
#include <gflags/gflags.h>
#include <glog/logging.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "kelo_core/Clock.h"
#include "kelo_util/Logging.h"
#include "support/Eventually.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// A file of `bytes` bytes last written `ageS` seconds ago.
void makeFile(const std::string& path, uintmax_t bytes, int ageS) {
    fs::create_directories(fs::path(path).parent_path());
    { std::ofstream(path, std::ios::trunc); }
    fs::resize_file(path, bytes);
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = std::time(nullptr) - ageS;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::set<std::string> namesIn(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

const std::string kInfo1 = "vordad.host.a.b.user.log.INFO.20240101-000001.11";
const std::string kInfo2 = "vordad.host.a.b.user.log.INFO.20240101-000002.11";
const std::string kInfo3 = "vordad.host.a.b.user.log.INFO.20240101-000003.12";
const std::string kWarning1 = "vordad.host.a.b.user.log.WARNING.20240101-000001.11";
const std::string kParentInfo = "parent.host.a.b.user.log.INFO.20240101-000000.10";
// Not the service's: another program's log, a user's file, a file whose name
// only starts like the service's.
const std::string kOtherProgram = "devsim.host.user.log.INFO.20240101-000000.9";
const std::string kUserFile = "notes.txt";
const std::string kLookalike = "vordad.notes";
// Links: glog's own, and one named like an old log file that points away.
const std::string kGlogLink = "vordad.INFO";
const std::string kLogNamedLink = "vordad.host.user.log.INFO.20000101-000000.1";

// The service's files: 13,500 bytes, of which the newest of each program and
// severity (INFO 3, WARNING 1, the parent's INFO) take 5,500.
struct Dir {
    TempDir tmp;
    std::string elsewhere = tmp.path() + "/elsewhere/big.log";
    std::string logs = tmp.path() + "/logs";

    Dir() {
        makeFile(logs + "/" + kParentInfo, 500, 600);
        makeFile(logs + "/" + kInfo1, 4000, 500);
        makeFile(logs + "/" + kWarning1, 1000, 450);
        makeFile(logs + "/" + kInfo2, 4000, 400);
        makeFile(logs + "/" + kInfo3, 4000, 0);
        makeFile(logs + "/" + kOtherProgram, 9000, 1000);
        makeFile(logs + "/" + kUserFile, 9000, 1000);
        makeFile(logs + "/" + kLookalike, 9000, 1000);
        makeFile(elsewhere, 50000, 2000);
        fs::create_symlink(kInfo3, logs + "/" + kGlogLink);
        fs::create_symlink(elsewhere, logs + "/" + kLogNamedLink);
    }
    helper::LogDirBudget budget(uint64_t bytes) const { return {logs, {"vordad", "parent"}, bytes}; }
};

TEST(LogDirBudget, OldestServiceFilesGoFirstAndNothingElseIsTouched) {
    struct Case {
        const char* name;
        uint64_t budget;
        uint64_t left;
        std::vector<std::string> removed;
    };
    const Case kCases[] = {
        {"under the budget", 13500, 13500, {}},
        {"one file over", 13000, 9500, {kInfo1}},
        {"two files over", 6000, 5500, {kInfo1, kInfo2}},
        // Below what the files being written take: those stay.
        {"below the current files", 0, 5500, {kInfo1, kInfo2}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Dir dir;
        const auto before = namesIn(dir.logs);
        EXPECT_EQ(dir.budget(c.budget).trim(), c.left);
        std::set<std::string> expected = before;
        for (const auto& name : c.removed) expected.erase(name);
        EXPECT_EQ(namesIn(dir.logs), expected);
        EXPECT_EQ(fs::file_size(dir.elsewhere), 50000u);
        EXPECT_TRUE(fs::is_symlink(dir.logs + "/" + kGlogLink));
    }
}

TEST(LogDirBudget, AMissingDirectoryIsNoFault) {
    TempDir tmp;
    EXPECT_EQ(helper::LogDirBudget(tmp.path() + "/gone", {"vordad"}, 0).trim(), 0u);
}

TEST(LogDirKeeper, TrimsAtStartAndAfterEachInterval) {
    timesource::ManualTime time;
    Dir dir;
    helper::LogDirKeeper keeper(dir.budget(6000));
    EXPECT_TRUE(eventually([&] { return !fs::exists(dir.logs + "/" + kInfo2); }));
    EXPECT_TRUE(fs::exists(dir.logs + "/" + kInfo3));

    // glog moves on to a new file: the one before it is old now.
    const std::string info4 = "vordad.host.a.b.user.log.INFO.20240101-000004.12";
    makeFile(dir.logs + "/" + info4, 4000, -1);
    ASSERT_TRUE(eventually([&] { return keeper.parked(); }));
    time.advance(helper::LogDirKeeper::kCheckInterval);
    EXPECT_TRUE(eventually([&] { return !fs::exists(dir.logs + "/" + kInfo3); }));
    EXPECT_TRUE(fs::exists(dir.logs + "/" + info4));
    keeper.stop();
    keeper.stop();
}

TEST(LogDirKeeper, AFileSizeAboveAQuarterOfTheBudgetIsLowered) {
    const uint32_t saved = FLAGS_max_log_size;
    struct Case {
        int budgetMiB;
        uint32_t fileMiB, wantFileMiB;
    };
    const Case kCases[] = {{64, 10, 10}, {16, 10, 4}, {1, 10, 1}, {64, 30, 16}};
    for (const Case& c : kCases) {
        FLAGS_max_log_size = c.fileMiB;
        helper::glog_keep_dir(c.budgetMiB, {"no-such-program"})->stop();
        EXPECT_EQ(FLAGS_max_log_size, c.wantFileMiB) << c.budgetMiB << " MiB";
    }
    FLAGS_max_log_size = saved;
}

}  // namespace
