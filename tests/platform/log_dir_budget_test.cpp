// The log directory's budget on real files in a temporary directory: which
// files count, which go first, and which are never touched (files held open
// by this test stand in for the ones glog writes).
#include <fcntl.h>
#include <gflags/gflags.h>
#include <glog/logging.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kelo_core/Clock.h"
#include "kelo_util/Logging.h"
#include "support/Eventually.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// glog fixes its log directory on first use for the life of the process:
// whatever here has glog write files writes them in this one.
TempDir& glogDir() {
    static TempDir dir;
    return dir;
}
[[maybe_unused]] const bool kGlogDirSet = [] {
    FLAGS_log_dir = glogDir().path();
    return true;
}();

// A file of `bytes` bytes last written `ageS` seconds ago (ahead, when
// negative).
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

// One budget of a table: the bytes trim() reports left and the files it removes.
struct TrimCase {
    const char* name;
    uint64_t budget;
    uint64_t left;
    std::vector<std::string> removed;
};

// Trims `logs` with `budget` (the case's) and checks what is left of it.
void expectTrim(helper::LogDirBudget budget, const std::string& logs, const TrimCase& c) {
    std::set<std::string> expected = namesIn(logs);
    for (const auto& name : c.removed) expected.erase(name);
    EXPECT_EQ(budget.trim(), c.left);
    EXPECT_EQ(namesIn(logs), expected);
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
const std::string kLogNamedLink = "vordad.host.a.b.user.log.INFO.20000101-000000.1";
// Named like the service's by its first and last parts only: a user's archive
// and the log of a program called "vordad.sh" on the same host.
const std::string kArchive = "vordad.backup.log.INFO.tar.gz";
const std::string kOtherVordad = "vordad.sh.host.a.b.user.log.INFO.20240101-000000.1";

// The host "host.a.b" and user "user": both may hold dots.
const std::vector<helper::GlogPrefix> kPrefixes = {{"vordad", "vordad.host.a.b.user.log."},
                                                   {"parent", "parent.host.a.b.user.log."}};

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
        makeFile(logs + "/" + kArchive, 9000, 1000);
        makeFile(logs + "/" + kOtherVordad, 9000, 1000);
        makeFile(elsewhere, 50000, 2000);
        fs::create_symlink(kInfo3, logs + "/" + kGlogLink);
        fs::create_symlink(elsewhere, logs + "/" + kLogNamedLink);
    }
    helper::LogDirBudget budget(uint64_t bytes) const { return {logs, kPrefixes, {::getpid()}, bytes}; }
};

TEST(LogDirBudget, OldestServiceFilesGoFirstAndNothingElseIsTouched) {
    const TrimCase kCases[] = {
        {"under the budget", 13500, 13500, {}},
        {"one file over", 13000, 9500, {kInfo1}},
        {"two files over", 6000, 5500, {kInfo1, kInfo2}},
        // Below what the files being written take: those stay.
        {"below the current files", 0, 5500, {kInfo1, kInfo2}},
    };
    for (const TrimCase& c : kCases) {
        SCOPED_TRACE(c.name);
        Dir dir;
        expectTrim(dir.budget(c.budget), dir.logs, c);
        EXPECT_EQ(fs::file_size(dir.elsewhere), 50000u);
        EXPECT_TRUE(fs::is_symlink(dir.logs + "/" + kGlogLink));
    }
}

TEST(LogDirBudget, AMissingDirectoryIsNoFault) {
    TempDir tmp;
    EXPECT_EQ(helper::LogDirBudget(tmp.path() + "/gone", kPrefixes, {::getpid()}, 0).trim(), 0u);
}

TEST(LogDirBudget, OnlyGlogsExactNamesOfTheProgramsCount) {
    struct Case {
        const char* name;
        bool counts;
    };
    const Case kCases[] = {
        {"vordad.host.a.b.user.log.INFO.20240101-000000.12", true},
        {"vordad.host.a.b.user.log.WARNING.20240101-235959.1", true},
        {"vordad.host.a.b.user.log.ERROR.20240101-000000.4194304", true},
        {"parent.host.a.b.user.log.FATAL.20240101-000000.12", true},
        {"vordad.backup.log.INFO.tar.gz", false},
        {"vordad.sh.host.a.b.user.log.INFO.20240101-000000.1", false},
        {"vordad.other.user.log.INFO.20240101-000000.12", false},
        {"vordad.host.a.b.user.log.DEBUG.20240101-000000.12", false},
        {"vordad.host.a.b.user.log.info.20240101-000000.12", false},
        {"vordad.host.a.b.user.log.INFO.2024010-000000.12", false},
        {"vordad.host.a.b.user.log.INFO.20240101-0000000.12", false},
        {"vordad.host.a.b.user.log.INFO.20240101_000000.12", false},
        {"vordad.host.a.b.user.log.INFO.2024010a-000000.12", false},
        {"vordad.host.a.b.user.log.INFO.20240101-000000", false},
        {"vordad.host.a.b.user.log.INFO.20240101-000000.", false},
        {"vordad.host.a.b.user.log.INFO.20240101-000000.-12", false},
        {"vordad.host.a.b.user.log.INFO.20240101-000000.12a", false},
        {"vordad.host.a.b.user.log.INFO.20240101-000000.12.gz", false},
        {"vordad.host.a.b.user.log.INFO.20240101-000000.12345678901", false},
        {"vordad.host.a.b.user.log.INFOX.20240101-000000.12", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        makeFile(tmp.path() + "/" + c.name, 100, 0);
        EXPECT_EQ(helper::LogDirBudget(tmp.path(), kPrefixes, {::getpid()}, UINT64_MAX).trim(),
                  c.counts ? 100u : 0u);
    }
}

// A file this test holds open, as glog holds the file it writes.
class OpenFile {
public:
    OpenFile(const std::string& path, uintmax_t bytes) : fd_(::open(path.c_str(), O_WRONLY | O_CREAT, 0644)) {
        EXPECT_GE(fd_, 0) << path;
        EXPECT_EQ(::ftruncate(fd_, static_cast<off_t>(bytes)), 0) << path;
    }
    ~OpenFile() { ::close(fd_); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    // Whether its name still leads to it.
    bool linked() const {
        struct stat st {};
        return ::fstat(fd_, &st) == 0 && st.st_nlink > 0;
    }

private:
    int fd_;
};

// A device whose clock ran ahead left files dated a year ahead, in their
// names and their times. The files being written are known by being open,
// whatever the times say; names stamped later than the present time go
// first, in their own order, then the rest oldest first by the name's stamp.
TEST(LogDirBudget, FutureStampedLeftoversGoFirstAndNeverCostTheOpenFiles) {
    const std::string infoNow = "vordad.host.a.b.user.log.INFO.20240601-000000.50";
    const std::string warningNow = "vordad.host.a.b.user.log.WARNING.20240601-000000.50";
    const std::string parentNow = "parent.host.a.b.user.log.INFO.20240601-000000.49";
    const std::string info40 = "vordad.host.a.b.user.log.INFO.20990101-000001.40";
    const std::string info41 = "vordad.host.a.b.user.log.INFO.20990101-000004.41";
    const std::string warning40 = "vordad.host.a.b.user.log.WARNING.20990101-000002.40";
    const std::string parent39 = "parent.host.a.b.user.log.INFO.20990101-000000.39";
    // No ERROR file is open: the newest whose stamp is not in the future
    // stays, though the other was written later and says it is newer.
    const std::string error40 = "vordad.host.a.b.user.log.ERROR.20990101-000003.40";
    const std::string error30 = "vordad.host.a.b.user.log.ERROR.20240101-000000.30";
    constexpr int kYearAhead = -365 * 24 * 3600;

    // 2,000 bytes open, 24,000 of leftovers.
    const TrimCase kCases[] = {
        {"under the budget", 26000, 26000, {}},
        {"over by two files", 18000, 18000, {parent39, info40}},
        {"over by four files", 10000, 10000, {parent39, info40, warning40, error40}},
        {"nothing left but what is open and the newest ERROR of the present",
         0,
         6000,
         {parent39, info40, warning40, error40, info41}},
    };
    for (const TrimCase& c : kCases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const std::string logs = tmp.path();
        for (const auto& name : {info40, info41, warning40, parent39, error40})
            makeFile(logs + "/" + name, 4000, kYearAhead);
        makeFile(logs + "/" + error30, 4000, 2 * kYearAhead);
        makeFile(logs + "/" + kArchive, 9000, kYearAhead);
        makeFile(logs + "/" + kOtherVordad, 9000, 1000);
        const OpenFile open[] = {
            {logs + "/" + infoNow, 1000}, {logs + "/" + warningNow, 500}, {logs + "/" + parentNow, 500}};
        expectTrim(helper::LogDirBudget(logs, kPrefixes, {::getpid()}, c.budget), logs, c);
        for (const auto& file : open) EXPECT_TRUE(file.linked());
    }
}

// glog names each file it opens with the host name of that moment. Files
// under every name the budget has been given count together, whatever the
// name of the moment, and the newest kept of a severity is one of the
// program's, whichever host it names; a name never given is not the
// service's.
TEST(LogDirBudget, FilesUnderEveryHostNameSeenCountTogether) {
    TempDir tmp;
    const std::string logs = tmp.path();
    std::string host = "first.host";
    const helper::LogDirBudget::PrefixSource now = [&host] {
        return std::vector<helper::GlogPrefix>{{"vordad", "vordad." + host + ".user.log."}};
    };
    const std::string first = "vordad.first.host.user.log.INFO.20240101-000001.1";
    const std::string second2 = "vordad.second.user.log.INFO.20240101-000002.1";
    const std::string second3 = "vordad.second.user.log.INFO.20240101-000003.1";
    // Older than any, under a name the service never had.
    const std::string never = "vordad.never.user.log.INFO.20000101-000000.1";
    for (const auto& name : {first, second2, second3, never}) makeFile(logs + "/" + name, 4000, 100);

    helper::LogDirBudget budget(logs, now, {::getpid()}, 5000);
    // Only the first name so far; its one file is the newest INFO file.
    EXPECT_EQ(budget.trim(), 4000u);
    EXPECT_EQ(namesIn(logs).size(), 4u);

    host = "second";
    const OpenFile written(logs + "/vordad.second.user.log.INFO.20240101-000004.2", 1000);
    expectTrim(budget, logs, {"after the rename", 5000, 5000, {first, second2}});
    EXPECT_TRUE(written.linked());
    EXPECT_TRUE(fs::exists(logs + "/" + never));
}

// Without knowing what a writer holds open, nothing is safe to remove; a
// writer that has ended holds nothing.
TEST(LogDirBudget, AWriterWhoseFilesCannotBeSeenStopsTheRemoval) {
    const pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    struct Case {
        const char* name;
        pid_t writer;
        uint64_t left;
    };
    const Case kCases[] = {
        {"a writer that has ended", gone, 5500},
        // The first process belongs to the system: its descriptors are not
        // this test's to read, unless the test runs as that process's owner.
        {"a writer whose descriptors cannot be read", 1, 13500},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        if (c.writer == 1) {
            struct stat st {};
            const bool readable = ::stat("/proc/1/fd/0", &st) == 0 || errno == ENOENT;
            if (readable) {
                std::printf("skipped: this test may read the descriptors of process 1\n");
                continue;
            }
        }
        Dir dir;
        EXPECT_EQ(helper::LogDirBudget(dir.logs, kPrefixes, {c.writer}, 0).trim(), c.left);
    }
}

// glog's own names in this process take the prefixes glog_file_prefixes
// gives, and the files glog holds open stay whatever the budget, even when a
// leftover of the same severity looks newer.
TEST(LogDirBudget, GlogsOwnFilesCountAndStayWhileOpen) {
    const std::string logs = glogDir().path();
    for (const auto& e : fs::directory_iterator(logs)) fs::remove(e.path());
    const uint32_t savedSize = FLAGS_max_log_size;
    helper::glog_init("namecheck", logs, google::GLOG_FATAL, 0);
    LOG(ERROR) << "one line in the INFO, WARNING and ERROR files";
    google::FlushLogFiles(google::GLOG_INFO);
    std::vector<std::string> written;
    uintmax_t bytes = 0;
    for (const auto& e : fs::directory_iterator(logs)) {
        if (!e.is_regular_file() || e.is_symlink()) continue;
        written.push_back(e.path().string());
        bytes += e.file_size();
    }
    EXPECT_EQ(written.size(), 3u);
    const auto prefixes = helper::glog_file_prefixes({"namecheck"});
    ASSERT_FALSE(prefixes.empty());
    const std::string leftover = logs + "/" + prefixes.front().text + "INFO.20990101-000000.1";
    makeFile(leftover, 100, -365 * 24 * 3600);

    EXPECT_EQ(helper::LogDirBudget(logs, prefixes, {::getpid()}, 0).trim(), bytes);
    EXPECT_FALSE(fs::exists(leftover));
    for (const auto& path : written) EXPECT_TRUE(fs::exists(path)) << path;
    helper::glog_shutdown();
    FLAGS_max_log_size = savedSize;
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
