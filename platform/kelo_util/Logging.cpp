#include "kelo_util/Logging.h"

#include <dirent.h>
#include <fcntl.h>
#include <gflags/gflags.h>
#include <glog/logging.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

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
    std::string group;  // program and severity
    uint64_t size = 0;
    timespec written{};
};

// "<program>.<SEVERITY>" of a glog file name
// "<program>.<host>.<user>.log.<SEVERITY>.<YYYYMMDD-HHMMSS>.<pid>" of one of
// `programs`; empty for any other name. The host may hold dots: the name is
// read from its end.
std::string logFileGroup(const std::string& name, const std::vector<std::string>& programs) {
    static const std::string kLog = ".log";
    const auto pidDot = name.rfind('.');
    if (pidDot == std::string::npos || pidDot == 0) return {};
    const auto timeDot = name.rfind('.', pidDot - 1);
    if (timeDot == std::string::npos || timeDot == 0) return {};
    const auto severityDot = name.rfind('.', timeDot - 1);
    if (severityDot == std::string::npos || severityDot < kLog.size() ||
        name.compare(severityDot - kLog.size(), kLog.size(), kLog) != 0) {
        return {};
    }
    for (const auto& program : programs) {
        if (program.size() + kLog.size() < severityDot && name.compare(0, program.size(), program) == 0 &&
            name[program.size()] == '.') {
            return program + "." + name.substr(severityDot + 1, timeDot - severityDot - 1);
        }
    }
    return {};
}

bool writtenBefore(const LogFile& a, const LogFile& b) {
    if (a.written.tv_sec != b.written.tv_sec) return a.written.tv_sec < b.written.tv_sec;
    if (a.written.tv_nsec != b.written.tv_nsec) return a.written.tv_nsec < b.written.tv_nsec;
    return a.name < b.name;
}

// The programs' regular files in `dir`, oldest first. Links
// are left out: neither counted nor followed.
std::vector<LogFile> programFiles(DIR* dir, const std::vector<std::string>& programs) {
    std::vector<LogFile> files;
    while (const dirent* entry = ::readdir(dir)) {
        LogFile file;
        file.name = entry->d_name;
        file.group = logFileGroup(file.name, programs);
        if (file.group.empty()) continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        file.size = static_cast<uint64_t>(st.st_size);
        file.written = st.st_mtim;
        files.push_back(std::move(file));
    }
    std::sort(files.begin(), files.end(), writtenBefore);
    return files;
}

}  // namespace

LogDirBudget::LogDirBudget(std::string dir, std::vector<std::string> programs, uint64_t budgetBytes)
    : dir_(std::move(dir)), programs_(std::move(programs)), budgetBytes_(budgetBytes) {}

uint64_t LogDirBudget::trim() const {
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(dir_.c_str()), ::closedir);
    if (!dir) return 0;
    const std::vector<LogFile> files = programFiles(dir.get(), programs_);
    uint64_t total = 0;
    // The newest file of each program and severity is the one glog writes to.
    std::map<std::string, size_t> current;
    for (size_t i = 0; i < files.size(); ++i) {
        total += files[i].size;
        current[files[i].group] = i;
    }
    for (size_t i = 0; i < files.size() && total > budgetBytes_; ++i) {
        if (current[files[i].group] == i) continue;
        // unlinkat removes the name itself, whatever may have taken its place.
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

std::unique_ptr<LogDirKeeper> glog_keep_dir(int budgetMiB, std::vector<std::string> programs) {
    const int budget = std::max(budgetMiB, kMinLogDirMiB);
    // glog writes up to one file per severity at once, each up to the file size.
    const auto fileMiB = static_cast<uint32_t>(budget / 4);
    if (FLAGS_max_log_size > fileMiB) {
        LOG(WARNING) << "log files start anew at " << fileMiB << " MiB, a quarter of the log directory's "
                     << budget << " MiB";
        FLAGS_max_log_size = fileMiB;
    }
    const std::string dir = google::GetLoggingDirectories().front();
    return std::make_unique<LogDirKeeper>(
        LogDirBudget(dir, std::move(programs), static_cast<uint64_t>(budget) << 20));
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
