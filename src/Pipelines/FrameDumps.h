#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kelo_core/Clock.h"
#include "kelo_core/Image.h"

// The frame pairs the service saves as JPEG files: on request (the dump
// command, the HTTP view) and before the two-stream check ends the worker.
// Each pair is "<dir>/ai_frame_large_<time>.jpg" and
// "<dir>/ai_frame_small_<time>.jpg", made afresh and readable by the owner
// only. Requests may be repeated by any peer, so the disk they cost is
// bounded twice over: a requested pair is written at most once a second
// (on the time source), and only the newest kKeptPairs pairs that this
// object wrote stay on disk. Retention tracks the files it made itself:
// it never removes a file of another process or a user's, and removes a
// file by its exact name, never through a link. Any thread.
class FrameDumps {
public:
    using Ptr = std::shared_ptr<FrameDumps>;

    static constexpr size_t kKeptPairs = 16;
    static constexpr std::chrono::milliseconds kMinInterval{1000};
    static constexpr const char* kLargePrefix = "ai_frame_large_";
    static constexpr const char* kSmallPrefix = "ai_frame_small_";

    // The time text of a pair's names; the wall clock's by default.
    using TimeText = std::function<std::string()>;

    // Files go into `dir` (no trailing slash).
    explicit FrameDumps(std::string dir, TimeText timeText = nullptr);

    // Whether a requested pair may be written now: none has been, or the
    // last one is at least kMinInterval old. A request that is not yet due
    // waits, and requests in between join it.
    bool due() const;
    // Writes a requested pair (without large image when `large` is null)
    // and starts the next interval.
    void write_requested(const ImageBase* large, const ImageBase& small);
    // Writes a pair whatever the interval: the evidence of a failed check.
    void write(const ImageBase* large, const ImageBase& small);

private:
    std::string dir_;
    TimeText timeText_;
    mutable std::mutex mutex_;
    std::optional<timesource::TimePoint> lastRequested_;
    // The files of each pair this object wrote, oldest first.
    std::deque<std::vector<std::string>> pairs_;
};

// The process's dumps: in $VORDA_DUMP_DIR when set (tests run side by side),
// else in /tmp.
FrameDumps::Ptr singleton_FrameDumps();
