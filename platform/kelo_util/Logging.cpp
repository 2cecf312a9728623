#include "kelo_util/Logging.h"

#include <dirent.h>
#include <fcntl.h>
#include <gflags/gflags.h>
#include <glog/logging.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <utility>

#include "kelo_core/LogLimit.h"

namespace helper {

namespace {
constexpr int kMaxLogFileMiB = 10;
}  // namespace

void gflag_init(const std::string& version, int* argc, char*** argv) {
    gflags::SetVersionString(version);
    gflags::ParseCommandLineFlags(argc, argv, true);
}

void glog_init(const std::string& name, const std::string& logDir, int stderrThreshold, int) {
    // glog keeps the pointer it is given: the name must outlive logging.
    static std::string programName;
    programName = name;
    if (!logDir.empty()) FLAGS_log_dir = logDir;
    FLAGS_stderrthreshold = stderrThreshold;
    // glog starts a new file once one reaches this size; the default would let
    // one file grow to gigabytes. --max_log_size on the command line wins.
    gflags::CommandLineFlagInfo info;
    if (gflags::GetCommandLineFlagInfo("max_log_size", &info) && info.is_default) {
        FLAGS_max_log_size = kMaxLogFileMiB;
    }
    // A full disk then costs the lines, not the process's time.
    FLAGS_stop_logging_if_full_disk = true;
    google::InitGoogleLogging(programName.c_str());
}

void glog_shutdown() {
    google::ShutdownGoogleLogging();
}

namespace {

// A log file of one of the budget's programs.
struct LogFile {
    std::string name;
    std::string group;    // program and severity, whatever the host and user
    std::string stamp;    // "YYYYMMDD-HHMMSS" from the name
    bool future = false;  // stamped later than the present time
    uint64_t size = 0;
    dev_t device = 0;
    ino_t inode = 0;
    timespec written{};
};

using FileId = std::pair<dev_t, ino_t>;

// "YYYYMMDD-HHMMSS" in a glog file name.
constexpr size_t kStampDate = 8;
constexpr size_t kStampTime = 6;
constexpr size_t kStampLength = kStampDate + 1 + kStampTime;

bool digitsAt(const std::string& text, size_t at, size_t count) {
    if (at + count > text.size()) return false;
    return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(at),
                       text.begin() + static_cast<std::ptrdiff_t>(at + count),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// glog's file names after "<program>.<host>.<user>.log.":
//   <SEVERITY>           INFO, WARNING, ERROR or FATAL
//   .<YYYYMMDD>-<HHMMSS>  local time the file was started, exactly 8 and 6 digits
//   .<pid>               1 to 10 digits, nothing after them
// The severity's length, or 0 for any other form.
size_t glogNameTail(const std::string& name, size_t at) {
    static const char* const kSeverities[] = {"INFO", "WARNING", "ERROR", "FATAL"};
    constexpr size_t kMaxPidDigits = 10;
    for (const char* severity : kSeverities) {
        const size_t length = std::strlen(severity);
        if (name.compare(at, length, severity) != 0) continue;
        size_t pos = at + length;
        if (pos >= name.size() || name[pos] != '.') return 0;
        ++pos;
        if (!digitsAt(name, pos, kStampDate) || pos + kStampDate >= name.size() ||
            name[pos + kStampDate] != '-' || !digitsAt(name, pos + kStampDate + 1, kStampTime)) {
            return 0;
        }
        pos += kStampLength;
        if (pos >= name.size() || name[pos] != '.') return 0;
        const size_t pidDigits = name.size() - pos - 1;
        if (pidDigits == 0 || pidDigits > kMaxPidDigits || !digitsAt(name, pos + 1, pidDigits)) return 0;
        return length;
    }
    return 0;
}

// Fills the group and stamp of `file` when its name is a glog file name of
// one of `prefixes`.
bool readGlogName(LogFile& file, const std::vector<GlogPrefix>& prefixes) {
    for (const auto& prefix : prefixes) {
        const std::string& text = prefix.text;
        if (file.name.compare(0, text.size(), text) != 0) continue;
        const size_t severity = glogNameTail(file.name, text.size());
        if (severity == 0) continue;
        file.group = prefix.program + "." + file.name.substr(text.size(), severity);
        file.stamp = file.name.substr(text.size() + severity + 1, kStampLength);
        return true;
    }
    return false;
}

// The present time as glog stamps its file names: local time, "YYYYMMDD-HHMMSS".
std::string presentStamp() {
    return global_currtime_str(0, true).insert(kStampDate, "-");
}

// Oldest first: a name stamped in the future before any other (its clock ran
// ahead: it is older than it says), then by the time the name says the file
// was started; the modification time and then the name only break ties.
bool startedBefore(const LogFile& a, const LogFile& b) {
    if (a.future != b.future) return a.future;
    if (a.stamp != b.stamp) return a.stamp < b.stamp;
    if (a.written.tv_sec != b.written.tv_sec) return a.written.tv_sec < b.written.tv_sec;
    if (a.written.tv_nsec != b.written.tv_nsec) return a.written.tv_nsec < b.written.tv_nsec;
    return a.name < b.name;
}

// The programs' regular files in `dir`, oldest first. Links are left out:
// neither counted nor followed.
std::vector<LogFile> programFiles(DIR* dir, const std::vector<GlogPrefix>& prefixes) {
    const std::string present = presentStamp();
    std::vector<LogFile> files;
    while (const dirent* entry = ::readdir(dir)) {
        LogFile file;
        file.name = entry->d_name;
        if (!readGlogName(file, prefixes)) continue;
        file.future = file.stamp > present;
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        file.size = static_cast<uint64_t>(st.st_size);
        file.device = st.st_dev;
        file.inode = st.st_ino;
        file.written = st.st_mtim;
        files.push_back(std::move(file));
    }
    std::sort(files.begin(), files.end(), startedBefore);
    return files;
}

// Adds the regular files `pid` holds open, by device and inode, to `open`.
// False when they cannot all be read; a process that is gone holds none.
bool addOpenFiles(pid_t pid, std::set<FileId>& open) {
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(fdDir.c_str()), ::closedir);
    if (!dir) return errno == ENOENT;
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (entry->d_name[0] == '.') continue;
        struct stat st {};
        // Follows the descriptor to the file it is open on, whatever became
        // of that file's name.
        if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, 0) != 0) {
            if (errno != ENOENT) return false;  // ENOENT: closed since listed
        } else if (S_ISREG(st.st_mode)) {
            open.emplace(st.st_dev, st.st_ino);
        }
        errno = 0;
    }
    return errno == 0;
}

// Which of `files` (oldest first) stay whatever the budget: those open in a
// writer, and the newest of a program and severity none of whose files is
// open (its writer, if any, is not one this process can see). A name stamped
// in the future is never that newest: its stamp says nothing of its age.
std::vector<bool> filesToKeep(const std::vector<LogFile>& files, const std::set<FileId>& open) {
    std::vector<bool> keep(files.size(), false);
    std::set<std::string> writtenGroups;
    std::map<std::string, size_t> newest;
    for (size_t i = 0; i < files.size(); ++i) {
        if (!files[i].future) newest[files[i].group] = i;
        if (open.count({files[i].device, files[i].inode}) != 0) {
            keep[i] = true;
            writtenGroups.insert(files[i].group);
        }
    }
    for (const auto& [group, i] : newest) {
        if (writtenGroups.count(group) == 0) keep[i] = true;
    }
    return keep;
}

}  // namespace

namespace {

// The host name as glog reads it for each file it opens.
std::string currentHostName() {
    utsname host{};
    return ::uname(&host) == 0 && host.nodename[0] != '\0' ? host.nodename : "(unknown)";
}

// Read as the process starts (the worker inherits its parent's): files glog
// opened before a rename carry it.
const std::string g_startHostName = currentHostName();

// The user names glog may put in the file names of this process.
std::vector<std::string> glogUserNames() {
    std::vector<std::string> users;
    const char* const envUser = std::getenv("USER");
    if (envUser != nullptr && envUser[0] != '\0') {
        users.emplace_back(envUser);
        return users;
    }
    // glog reads the account's name when $USER is unset; releases before
    // that, and any when it is empty, say "invalid-user".
    passwd entry{};
    passwd* found = nullptr;
    char buffer[1024];
    if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        entry.pw_name[0] != '\0') {
        users.emplace_back(entry.pw_name);
    } else {
        users.push_back("uid" + std::to_string(::geteuid()));
    }
    users.emplace_back("invalid-user");
    return users;
}

}  // namespace

std::vector<GlogPrefix> glog_file_prefixes(const std::vector<std::string>& programs) {
    std::vector<std::string> hosts = {currentHostName()};
    if (g_startHostName != hosts.front()) hosts.push_back(g_startHostName);
    const std::vector<std::string> users = glogUserNames();
    std::vector<GlogPrefix> prefixes;
    for (const auto& program : programs) {
        for (const auto& host : hosts) {
            for (const auto& user : users)
                prefixes.push_back({program, program + "." + host + "." + user + ".log."});
        }
    }
    return prefixes;
}

LogDirBudget::LogDirBudget(std::string dir, PrefixSource prefixes, std::vector<pid_t> writers,
                           uint64_t budgetBytes)
    : dir_(std::move(dir)),
      source_(std::move(prefixes)),
      writers_(std::move(writers)),
      budgetBytes_(budgetBytes) {}

LogDirBudget::LogDirBudget(std::string dir, std::vector<GlogPrefix> prefixes, std::vector<pid_t> writers,
                           uint64_t budgetBytes)
    : LogDirBudget(
          std::move(dir), [prefixes = std::move(prefixes)] { return prefixes; }, std::move(writers),
          budgetBytes) {}

void LogDirBudget::learnPrefixes() {
    for (GlogPrefix& prefix : source_()) {
        if (std::find(seen_.begin(), seen_.end(), prefix) != seen_.end()) continue;
        if (seen_.size() >= kMaxPrefixes) seen_.erase(seen_.begin());
        seen_.push_back(std::move(prefix));
    }
}

uint64_t LogDirBudget::trim() {
    learnPrefixes();
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(dir_.c_str()), ::closedir);
    if (!dir) return 0;
    const std::vector<LogFile> files = programFiles(dir.get(), seen_);
    uint64_t total = 0;
    for (const auto& file : files) total += file.size;
    if (total <= budgetBytes_) return total;
    // Read after the listing: a file opened since is not listed, and one
    // closed since is no longer written.
    std::set<FileId> open;
    for (const pid_t pid : writers_) {
        if (!addOpenFiles(pid, open)) {
            const int error = errno;
            LOG_LIMITED(WARNING) << "cannot tell which log files process " << pid
                                 << " writes: none removed from " << dir_ << ": " << std::strerror(error);
            return total;
        }
    }
    const std::vector<bool> keep = filesToKeep(files, open);
    for (size_t i = 0; i < files.size() && total > budgetBytes_; ++i) {
        if (keep[i]) continue;
        // Only the file that was listed: a name that now leads elsewhere stays.
        struct stat st {};
        if (::fstatat(::dirfd(dir.get()), files[i].name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            st.st_dev != files[i].device || st.st_ino != files[i].inode) {
            continue;
        }
        // unlinkat removes the name itself, not what a link would lead to.
        if (::unlinkat(::dirfd(dir.get()), files[i].name.c_str(), 0) == 0 || errno == ENOENT) {
            total -= files[i].size;
        } else {
            LOG_LIMITED(WARNING) << "cannot remove old log file " << dir_ << "/" << files[i].name << ": "
                                 << std::strerror(errno);
        }
    }
    return total;
}

LogDirKeeper::LogDirKeeper(LogDirBudget budget) : budget_(std::move(budget)) {
    thread_ = std::thread([this] { run(); });
}

LogDirKeeper::~LogDirKeeper() {
    stop();
}

void LogDirKeeper::stop() {
    sleeper_.interrupt();
    if (thread_.joinable()) thread_.join();
}

void LogDirKeeper::run() {
    do {
        budget_.trim();
    } while (sleeper_.sleep_for(kCheckInterval));
}

std::unique_ptr<LogDirKeeper> glog_keep_dir(int budgetMiB, const std::vector<std::string>& programs,
                                            std::vector<pid_t> otherWriters) {
    const int budget = std::max(budgetMiB, kMinLogDirMiB);
    // glog writes up to one file per severity at once, each up to the file size.
    const auto fileMiB = static_cast<uint32_t>(budget / 4);
    if (FLAGS_max_log_size > fileMiB) {
        LOG(WARNING) << "log files start anew at " << fileMiB << " MiB, a quarter of the log directory's "
                     << budget << " MiB";
        FLAGS_max_log_size = fileMiB;
    }
    const std::string dir = google::GetLoggingDirectories().front();
    std::vector<pid_t> writers = {::getpid()};
    writers.insert(writers.end(), otherWriters.begin(), otherWriters.end());
    // Asked at every check: a host renamed meanwhile names the files opened since.
    LogDirBudget::PrefixSource prefixes = [programs] { return glog_file_prefixes(programs); };
    return std::make_unique<LogDirKeeper>(
        LogDirBudget(dir, std::move(prefixes), std::move(writers), static_cast<uint64_t>(budget) << 20));
}

}  // namespace helper

namespace {
const auto g_initTime = std::chrono::system_clock::now();
}

namespace {

// Local time as "YYYY-MM-DD HH:MM:SS.fff" (`digits` fractional digits, 0-9),
// or digits only with `compact`.
std::string time_text(std::chrono::system_clock::time_point at, int digits, bool compact) {
    if (digits < 0) digits = 0;
    if (digits > 9) digits = 9;
    const std::time_t secs = std::chrono::system_clock::to_time_t(at);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char text[64];
    std::strftime(text, sizeof text, compact ? "%Y%m%d%H%M%S" : "%Y-%m-%d %H:%M:%S", &tm);
    std::string out = text;
    if (digits > 0) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count() %
                        1000000000LL;
        char frac[16];
        std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(ns));
        if (!compact) out += ".";
        out.append(frac, static_cast<size_t>(digits));
    }
    return out;
}

}  // namespace

std::string global_inittime_str(int digits, bool compact) {
    return time_text(g_initTime, digits, compact);
}

std::string global_currtime_str(int digits, bool compact) {
    return time_text(std::chrono::system_clock::now(), digits, compact);
}

void LogServer::push_local(int series, double time, double value) {
    std::lock_guard<std::mutex> lock(mutex_);
    Sample& s = series_[series];
    s.time = time;
    s.value = value;
    ++s.count;
}

bool LogServer::latest(int series, Sample& out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = series_.find(series);
    if (it == series_.end()) return false;
    out = it->second;
    return true;
}

namespace {
std::mutex g_logServerMutex;
LogServer::Ptr g_logServer;
}  // namespace

void init_LogServer() {
    singleton_LogServer();
}

LogServer::Ptr singleton_LogServer() {
    std::lock_guard<std::mutex> lock(g_logServerMutex);
    if (!g_logServer) g_logServer = std::make_shared<LogServer>();
    return g_logServer;
}
