#include "sim/RotatingFile.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <glog/logging.h>

namespace devsim {

RotatingFile::RotatingFile(std::string path, uint64_t capBytes)
    : path_(std::move(path)), capBytes_(capBytes) {
    file_ = std::fopen(path_.c_str(), "w");
    if (!file_) throw std::system_error(errno, std::generic_category(), path_);
    std::remove(olderPath(path_).c_str());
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
    if (size_ >= capBytes_) rotate();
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
