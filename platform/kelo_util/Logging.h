#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kelo_core/Clock.h"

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

// The start of the names glog gives the files of one program,
// "<program>.<host>.<user>.log.", with the program it belongs to.
struct GlogPrefix {
    std::string program;
    std::string text;

    bool operator==(const GlogPrefix& other) const { return program == other.program && text == other.text; }
};

// The prefixes of glog's file names for each of `programs` in this process,
// host and user read as glog reads them (the node name, "(unknown)" when it
// has none; $USER, else the account's name, "uid<N>" or "invalid-user"), and
// read afresh at each call: glog reads the host name again for each file it
// opens, so a host renamed while the process runs names its later files.
// Both may hold dots. The host name the process started with is given too,
// and when $USER is unset or empty both of glog's fallbacks are.
std::vector<GlogPrefix> glog_file_prefixes(const std::vector<std::string>& programs);

// Keeps the glog files of some programs in a directory under a byte budget:
// past it, their oldest files are removed until the rest fit. Only regular
// files named exactly as glog names them count: a prefix the budget has been
// given (see glog_file_prefixes), then "<SEVERITY>.<YYYYMMDD>-<HHMMSS>.<pid>".
// Oldest means by the time stamp in the name, but a name stamped later than
// the present time (a leftover of a clock that ran ahead) is older than any:
// those go first, in their own order. A file open in one of `writers`
// (matched by device and inode through /proc/<pid>/fd, whatever its times
// say) is never removed; when a writer's open files cannot be read, nothing
// is. Of a program and severity with no open file the newest file not
// stamped in the future is kept too, whatever host or user its name holds.
// Links (glog's "<program>.<SEVERITY>") are neither counted nor followed, and
// a file is removed by its own name. One thread at a time.
class LogDirBudget {
public:
    // Asked at each check; every prefix it has given since counts.
    using PrefixSource = std::function<std::vector<GlogPrefix>()>;

    // At most this many prefixes are remembered: the oldest given is
    // forgotten first (only a host renamed over and over comes near it).
    static constexpr size_t kMaxPrefixes = 64;

    LogDirBudget(std::string dir, PrefixSource prefixes, std::vector<pid_t> writers, uint64_t budgetBytes);
    // With prefixes that never change.
    LogDirBudget(std::string dir, std::vector<GlogPrefix> prefixes, std::vector<pid_t> writers,
                 uint64_t budgetBytes);

    // One check; returns the bytes of the programs' files left.
    uint64_t trim();

private:
    // Adds what the source gives now to the prefixes seen.
    void learnPrefixes();

    std::string dir_;
    PrefixSource source_;
    std::vector<GlogPrefix> seen_;  // oldest given first
    std::vector<pid_t> writers_;
    uint64_t budgetBytes_;
};

// Owns the thread that trims a log directory to its budget at start and
// every kCheckInterval on the time source. stop() (also the destructor's)
// ends it.
class LogDirKeeper {
public:
    static constexpr std::chrono::seconds kCheckInterval{5};

    explicit LogDirKeeper(LogDirBudget budget);
    ~LogDirKeeper();
    LogDirKeeper(const LogDirKeeper&) = delete;
    LogDirKeeper& operator=(const LogDirKeeper&) = delete;

    // Idempotent.
    void stop();
    // Whether the thread sleeps until its next check (for tests).
    bool parked() { return sleeper_.parked(); }

private:
    void run();

    LogDirBudget budget_;
    timesource::Sleeper sleeper_;
    std::thread thread_;
};

constexpr int kMinLogDirMiB = 4;

// Keeps glog's directory under `budgetMiB` (at least kMinLogDirMiB) for the
// files of `programs`, from a thread of its own. The files this process and
// `otherWriters` hold open are never removed. Lowers --max_log_size to a
// quarter of the budget when it is larger, so that the files being written
// fit too. Call once glog runs, before other threads log.
std::unique_ptr<LogDirKeeper> glog_keep_dir(int budgetMiB, const std::vector<std::string>& programs,
                                            std::vector<pid_t> otherWriters = {});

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
