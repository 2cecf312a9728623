/*
 * Saves a large and a small frame as JPEG files in one directory, naming both with the same time
 * text, and keeps only the newest kKeptPairs groups on disk. due and write_requested rate-limit
 * requested dumps, but write itself is not limited. mutex_ guards the request time and the list of
 * saved groups, not the encoding.
 */
#include "Pipelines/FrameDumps.h"

#include <glog/logging.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kelo_core/ImageYuv420sp.h"
#include "kelo_core/LogLimit.h"
#include "kelo_util/Logging.h"

FrameDumps::FrameDumps(std::string dir, TimeText timeText)
    : dir_(std::move(dir)), timeText_(std::move(timeText)) {
    // An empty time function is replaced by the default text, so write can always call it.
    if (!timeText_) timeText_ = [] { return global_currtime_str(3, false); };
}

bool FrameDumps::due() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !lastRequested_ || timesource::now() - *lastRequested_ >= kMinInterval;
}

void FrameDumps::write_requested(const ImageBase* large, const ImageBase& small) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The request time is stamped before writing, so the encoding runs outside the lock.
        lastRequested_ = timesource::now();
    }
    write(large, small);
}

void FrameDumps::write(const ImageBase* large, const ImageBase& small) {
    const std::string t = timeText_();
    const std::string largePath = dir_ + "/" + kLargePrefix + t + ".jpg";
    const std::string smallPath = dir_ + "/" + kSmallPrefix + t + ".jpg";
    // Only files this call made are remembered: a name that was taken is
    // someone else's file and is never removed.
    std::vector<std::string> made;
    LOG(WARNING) << "Save large frame to " << largePath;
    if (large && save_jpeg(*large, largePath)) made.push_back(largePath);
    LOG(WARNING) << "Save small frame to " << smallPath;
    if (save_jpeg(small, smallPath)) made.push_back(smallPath);
    // When neither file was saved nothing is recorded, so a failed dump never pushes out an older
    // one.
    if (made.empty()) return;

    std::lock_guard<std::mutex> lock(mutex_);
    pairs_.push_back(std::move(made));
    while (pairs_.size() > kKeptPairs) {
        // unlink removes the name itself; a link put in its place is not followed.
        for (const auto& path : pairs_.front()) {
            // The oldest group goes first; a file that is already gone is not reported.
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
                LOG_LIMITED(WARNING) << "cannot remove old frame dump " << path << ": "
                                     << std::strerror(errno);
            }
        }
        pairs_.pop_front();
    }
}

FrameDumps::Ptr singleton_FrameDumps() {
    static const FrameDumps::Ptr dumps = [] {
        // Read once; an unset or empty VORDA_DUMP_DIR gives /tmp.
        const char* dir = std::getenv("VORDA_DUMP_DIR");
        return std::make_shared<FrameDumps>(dir && *dir ? std::string(dir) : std::string("/tmp"));
    }();
    return dumps;
}
