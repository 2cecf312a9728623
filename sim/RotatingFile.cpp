#include "sim/RotatingFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <glog/logging.h>

#include "kelo_core/Helper.h"

namespace devsim {

namespace {

// What is at `path` itself, a symbolic link not followed: "" for a regular
// file or nothing yet (a file the simulator makes), else its kind.
std::string notRegularKind(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return "";
    return filebuffer::file_kind(st.st_mode);
}

}  // namespace

RotatingFile::RotatingFile(std::string path, uint64_t capBytes)
    : path_(std::move(path)), capBytes_(capBytes) {
    const std::string kind = notRegularKind(path_);
    rotates_ = kind.empty();
    file_ = std::fopen(path_.c_str(), "w");
    if (!file_) throw std::system_error(errno, std::generic_category(), path_);
    if (rotates_) {
        std::remove(olderPath(path_).c_str());
        return;
    }
    // Renaming a link or a FIFO would put a regular file in its place and
    // cut off whatever it led to; a device under /dev is not ours to move.
    LOG(WARNING) << "devsim: " << path_ << " is a " << kind
                 << ", not a regular file: its lines are written to it as they are, with no cap, and it is "
                    "never rotated";
}

RotatingFile::~RotatingFile() {
    if (file_) std::fclose(file_);
}

void RotatingFile::writeLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!file_) return;
    // A full disk loses lines, as any log would; the count still moves on,
    // so the file is begun anew instead of failing line after line.
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fputc('\n', file_);
    std::fflush(file_);
    size_ += line.size() + 1;
    if (rotates_ && size_ >= capBytes_) rotate();
}

void RotatingFile::rotate() {
    std::fclose(file_);
    file_ = nullptr;
    size_ = 0;
    const std::string older = olderPath(path_);
    if (std::rename(path_.c_str(), older.c_str()) != 0) {
        LOG(WARNING) << "devsim: cannot rename " << path_ << " to " << older << ": " << std::strerror(errno)
                     << "; it is begun anew";
    }
    file_ = std::fopen(path_.c_str(), "w");
    if (!file_) {
        LOG(WARNING) << "devsim: cannot write " << path_ << ": " << std::strerror(errno)
                     << "; its lines are lost from now on";
    }
}

}  // namespace devsim
