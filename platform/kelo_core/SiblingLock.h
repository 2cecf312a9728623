#pragma once

#include <string>

// An advisory exclusive lock (flock) between processes that replace a file by
// renaming a new one over it. The lock is taken on the file `<path>.lock`
// beside it, made when missing and never removed: a lock on `path` itself
// would stay on the old inode once a rename replaced it, and removing the
// lock file would let two processes lock two different files.
//
// Each holder keeps the lock only for a few file operations, so the wait is
// bounded: a holder that is stopped or hung cannot stall the other side for
// good. The lock is released when the object ends (or the process does).
//
// Only a regular file is locked. Anything else at `<path>.lock` (a link, a
// directory, a FIFO, a socket, a device) leaves the lock not got at once,
// without waiting, and error() says why; the caller decides whether to go
// ahead without it.
class SiblingLock {
public:
    static constexpr const char* kLockSuffix = ".lock";

    // Tries for the lock on `path` + kLockSuffix for up to `waitMs`
    // milliseconds (at least once); locked() tells whether it was got.
    SiblingLock(const std::string& path, int waitMs);
    ~SiblingLock();
    SiblingLock(const SiblingLock&) = delete;
    SiblingLock& operator=(const SiblingLock&) = delete;

    bool locked() const { return fd_ >= 0; }
    // Why the lock was not got: the system's reason, or that the wait ended.
    const std::string& error() const { return error_; }

private:
    int fd_ = -1;
    std::string error_;
};
