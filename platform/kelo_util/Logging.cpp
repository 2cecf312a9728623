#include "kelo_util/Logging.h"

#include <gflags/gflags.h>
#include <glog/logging.h>

#include <chrono>
#include <cstdio>
#include <ctime>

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
