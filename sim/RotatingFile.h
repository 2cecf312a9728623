#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace devsim {

// A file of text lines that never grows far past a cap, for logs a simulator
// writes for as long as it runs: once the file holds `capBytes`, it becomes
// <path>.1 (replacing the one before) and a new file is begun, so at most two
// files of about the cap each are on disk.
//
// Only a regular file the simulator makes or truncates itself is rotated.
// Anything else at the path (a symbolic link, a FIFO, a device such as
// /dev/null) is the user's: it is written as it is, with no cap, and neither
// it nor a <path>.1 beside it is ever renamed or removed.
class RotatingFile {
public:
    // The cap devsim's logs take unless told otherwise: 64 MiB, hours of a
    // running service's packets, nearly three of the frame trace.
    static constexpr uint64_t kDefaultCapBytes = uint64_t{64} << 20;

    // Begins `path` empty and, for a regular file, removes a <path>.1 an
    // earlier run left, so that the files are this run's alone. `capBytes`
    // > 0. Throws std::system_error when `path` cannot be written.
    RotatingFile(std::string path, uint64_t capBytes);
    ~RotatingFile();
    RotatingFile(const RotatingFile&) = delete;
    RotatingFile& operator=(const RotatingFile&) = delete;

    // Appends `line` and a newline and flushes them, so that a reader that
    // follows the file sees whole lines. Any thread.
    void writeLine(const std::string& line);

    const std::string& path() const { return path_; }
    // False when the path held something other than a regular file.
    bool rotates() const { return rotates_; }
    // Where the older lines go.
    static std::string olderPath(const std::string& path) { return path + ".1"; }

private:
    void rotate();

    const std::string path_;
    const uint64_t capBytes_;
    bool rotates_ = true;  // set once, before any line
    std::mutex mutex_;
    std::FILE* file_ = nullptr;  // null after a failed reopen: lines are lost, once warned
    uint64_t size_ = 0;
};

}  // namespace devsim
