#include "kelo_core/SiblingLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "kelo_core/Helper.h"

namespace {

// Between two tries for a held lock. Holders keep it for a few file
// operations (microseconds), so a short pause wins it on the next try.
constexpr int kRetryPauseMs = 2;
// Owner read and write, everyone else read, as the file it guards; a reader
// that may not write it can still lock it, flock needs no write access.
constexpr mode_t kLockFileMode = 0644;

std::string systemReason(int error) {
    return std::generic_category().message(error);
}

std::string notRegular(const std::string& lockPath, mode_t mode) {
    return "cannot lock " + lockPath + ": not a regular file (" + filebuffer::file_kind(mode) + ")";
}

// Opens the lock file, making it when missing; -1 with the reason in `error`
// when it cannot be opened or is not a regular file. Anyone who may write
// the directory can put something else at the path: O_NONBLOCK keeps a FIFO
// there from stalling the open until a writer comes (before the bounded wait
// even begins), O_NOFOLLOW refuses a link rather than locking what it points
// to, and O_NOCTTY keeps a terminal there from becoming ours. Only a regular
// file is locked; anything else found there first is refused unopened, since
// opening a device can already act on it. The check after the open covers
// what is put there in between.
int openLockFile(const std::string& lockPath, std::string& error) {
    struct stat found {};
    if (::lstat(lockPath.c_str(), &found) == 0 && !S_ISREG(found.st_mode) && !S_ISLNK(found.st_mode) &&
        !S_ISDIR(found.st_mode)) {
        error = notRegular(lockPath, found.st_mode);
        return -1;
    }
    const int fd = ::open(lockPath.c_str(),
                          O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, kLockFileMode);
    if (fd < 0) {
        error = "cannot open " + lockPath + ": " + systemReason(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = "cannot lock " + lockPath + ": " + systemReason(errno);
    } else if (!S_ISREG(st.st_mode)) {
        error = notRegular(lockPath, st.st_mode);
    } else {
        return fd;
    }
    ::close(fd);
    return -1;
}

}  // namespace

SiblingLock::SiblingLock(const std::string& path, int waitMs) {
    const std::string lockPath = path + kLockSuffix;
    const int fd = openLockFile(lockPath, error_);
    if (fd < 0) return;
    // The tries are counted rather than timed on a clock: the wait is a
    // bound on a contended system call, not a timer of the program.
    for (int waited = 0;; waited += kRetryPauseMs) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fd_ = fd;
            return;
        }
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            error_ = "cannot lock " + lockPath + ": " + systemReason(errno);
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
