#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace helper {

// Hands the version text to gflags and parses the command line (flags given
// as --name=value; parsed flags are removed from argv).
void gflag_init(const std::string& version, int* argc, char*** argv);

// Starts glog for `name`: log files in `logDir` (glog's default directory
// when empty), lines at or above `stderrThreshold` (0 INFO .. 3 FATAL) also on
// standard error. `options` is reserved and must be 0.
void glog_init(const std::string& name, const std::string& logDir, int stderrThreshold, int options);

// Stops glog so that glog_init can be called again (in a forked worker).
void glog_shutdown();

}  // namespace helper

// The moment this library was loaded, as local time "YYYY-MM-DD HH:MM:SS"
// followed by `digits` (0-9) fractional digits; with `compact`, digits only
// ("YYYYMMDDHHMMSS" and the fraction), fit for file names.
std::string global_inittime_str(int digits, bool compact);
// The current wall-clock time in the same form (names of dump files, time
// stamps of the debug overlay).
std::string global_currtime_str(int digits, bool compact);

// Collects telemetry samples: per series number the latest (time, value) and
// a count. Nothing leaves the process in the stand-in.
class LogServer {
public:
    using Ptr = std::shared_ptr<LogServer>;

    struct Sample {
        double time = 0;
        double value = 0;
        unsigned long count = 0;
    };

    void push_local(int series, double time, double value);
    bool latest(int series, Sample& out) const;

private:
    mutable std::mutex mutex_;
    std::map<int, Sample> series_;
};

void init_LogServer();
LogServer::Ptr singleton_LogServer();
