#include "kelo_core/Helper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

namespace helper {

bool path_exists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool path_remove(const std::string& path, std::string* error) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    if (error) *error = std::generic_category().message(errno);
    return false;
}

}  // namespace helper

namespace filebuffer {

const char* file_kind(mode_t mode) {
    if (S_ISDIR(mode)) return "directory";
    if (S_ISFIFO(mode)) return "FIFO";
    if (S_ISCHR(mode)) return "character device";
    if (S_ISBLK(mode)) return "block device";
    if (S_ISSOCK(mode)) return "socket";
    if (S_ISLNK(mode)) return "symbolic link";
    return "special file";
}

namespace {

// Closes the descriptor on every way out.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

Stamp stampOf(const struct stat& st) {
    Stamp stamp;
    stamp.device = static_cast<uint64_t>(st.st_dev);
    stamp.inode = static_cast<uint64_t>(st.st_ino);
    stamp.size = static_cast<int64_t>(st.st_size);
    stamp.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return stamp;
}

// Reads what `fd` holds, refusing past `limit` bytes (SIZE_MAX: no limit).
bool readAll(int fd, size_t limit, std::string& bytes, std::string& error) {
    char chunk[64 * 1024];
    for (;;) {
        // One byte past the limit is enough to know the file is too large.
        const size_t room = limit == SIZE_MAX ? sizeof chunk : limit + 1 - bytes.size();
        const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, room));
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            error = std::generic_category().message(errno);
            return false;
        }
        bytes.append(chunk, static_cast<size_t>(n));
        if (bytes.size() > limit) {
            error = "larger than " + std::to_string(limit) + " bytes";
            return false;
        }
    }
}

}  // namespace

bool Stamp::operator==(const Stamp& other) const {
    return device == other.device && inode == other.inode && size == other.size && mtimeNs == other.mtimeNs;
}

bool stamp_of(const std::string& path, Stamp& stamp) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    stamp = stampOf(st);
    return true;
}

bool read_regular(const std::string& path, std::string& bytes, std::string& error, size_t limit,
                  Stamp* opened) {
    bytes.clear();
    // O_NONBLOCK so that the open itself cannot wait (a FIFO without a writer
    // would); what is opened is only read after fstat says it is a regular
    // file, where the flag makes no difference.
    const Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        error = std::generic_category().message(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        error = std::generic_category().message(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = std::string("not a regular file (") + file_kind(st.st_mode) + ")";
        return false;
    }
    if (opened) *opened = stampOf(st);
    if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) > limit) {
        error = "larger than " + std::to_string(limit) + " bytes";
        return false;
    }
    // The size is only a hint: files under /proc report 0 and still have content.
    if (st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
    if (readAll(fd.get(), limit, bytes, error)) return true;
    bytes.clear();
    bytes.shrink_to_fit();
    return false;
}

bool read_regular(const std::string& path, std::string& bytes, std::string& error) {
    return read_regular(path, bytes, error, SIZE_MAX);
}

std::string read(const std::string& path) {
    std::string bytes;
    std::string error;
    read_regular(path, bytes, error);
    return bytes;
}

namespace {

constexpr mode_t kWrittenFileMode = 0644;

// `what` and the system's reason for the last failed call.
bool failed(std::string* error, const std::string& what) {
    if (error) *error = what + ": " + std::generic_category().message(errno);
    return false;
}

bool writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        // A regular file that takes nothing is full: say so rather than spin.
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool syncDirectory(const std::string& dir, std::string* error) {
    const Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return failed(error, "open of the directory " + dir);
    if (::fsync(fd.get()) != 0) return failed(error, "fsync of the directory " + dir);
    return true;
}

// Writes the temporary file behind `fd` whole; false with `error` set.
bool fillTemp(int fd, const std::string& temp, const std::string& content, bool sync, std::string* error) {
    // mkstemp makes the file for its owner only; the result is meant to be
    // as readable as any file written with the usual umask.
    if (::fchmod(fd, kWrittenFileMode) != 0) return failed(error, "chmod of " + temp);
    if (!writeAll(fd, content)) return failed(error, "write of " + temp);
    if (sync && ::fsync(fd) != 0) return failed(error, "fsync of " + temp);
    return true;
}

}  // namespace

bool write(const std::string& path, const std::string& content, bool sync, std::string* error) {
    // A name of our own beside the target: nothing another writer left, and
    // no link planted there, is ever written through.
    std::string temp = path + ".tmp.XXXXXX";
    const int raw = ::mkostemp(temp.data(), O_CLOEXEC);
    if (raw < 0) return failed(error, "create of a temporary file beside " + path);
    bool ok = fillTemp(raw, temp, content, sync, error);
    if (::close(raw) != 0 && ok) ok = failed(error, "close of " + temp);
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0)
        ok = failed(error, "rename of " + temp + " to " + path);
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    if (!sync) return true;
    const std::string dir = std::filesystem::path(path).parent_path().string();
    return syncDirectory(dir.empty() ? "." : dir, error);
}

}  // namespace filebuffer

namespace {
std::mutex g_pathsMutex;
std::map<int, std::string>& paths() {
    static std::map<int, std::string> p;
    return p;
}
}  // namespace

void GlobalPathCfg::set(int slot, const std::string& path) {
    std::lock_guard<std::mutex> lock(g_pathsMutex);
    paths()[slot] = path;
}

std::string GlobalPathCfg::get(int slot) {
    std::lock_guard<std::mutex> lock(g_pathsMutex);
    const auto it = paths().find(slot);
    return it == paths().end() ? std::string() : it->second;
}
