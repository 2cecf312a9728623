#include "kelo_core/SiblingLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

namespace {

// Between two tries for a held lock. Holders keep it for a few file
// operations (microseconds), so a short pause wins it on the next try.
constexpr int kRetryPauseMs = 2;
// Owner read and write, everyone else read, as the file it guards; a reader
// that may not write it can still lock it, flock needs no write access.
constexpr mode_t kLockFileMode = 0644;

}  // namespace

SiblingLock::SiblingLock(const std::string& path, int waitMs) {
    const std::string lockPath = path + kLockSuffix;
    const int fd = ::open(lockPath.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLockFileMode);
    if (fd < 0) {
        error_ = "cannot open " + lockPath + ": " + std::generic_category().message(errno);
        return;
    }
    // The tries are counted rather than timed on a clock: the wait is a
    // bound on a contended system call, not a timer of the program.
    for (int waited = 0;; waited += kRetryPauseMs) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fd_ = fd;
            return;
        }
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            error_ = "cannot lock " + lockPath + ": " + std::generic_category().message(errno);
            break;
        }
        if (waited >= waitMs) {
            error_ = lockPath + " is held by another process after " + std::to_string(waitMs) + " ms";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kRetryPauseMs));
    }
    ::close(fd);
}

SiblingLock::~SiblingLock() {
    // Closing the only descriptor of this open file releases its lock.
    if (fd_ >= 0) ::close(fd_);
}
