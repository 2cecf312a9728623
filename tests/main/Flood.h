#pragma once

// What the flood tests of the real service share: a local process sending
// datagrams to the service's packet socket, and the size of what it logged.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

// Sends datagrams to the service's packet socket as any local process could,
// from an unnamed socket or from one bound at `bindPath`.
class Flooder {
public:
    explicit Flooder(const std::string& target, const std::string& bindPath = "")
        : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)), bindPath_(bindPath) {
        addr_.sun_family = AF_UNIX;
        std::strncpy(addr_.sun_path, target.c_str(), sizeof(addr_.sun_path) - 1);
        if (bindPath_.empty()) return;
        sockaddr_un self{};
        self.sun_family = AF_UNIX;
        std::strncpy(self.sun_path, bindPath_.c_str(), sizeof(self.sun_path) - 1);
        bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&self), sizeof self) == 0;
    }
    ~Flooder() {
        ::close(fd_);
        if (bound_) ::unlink(bindPath_.c_str());
    }
    Flooder(const Flooder&) = delete;
    Flooder& operator=(const Flooder&) = delete;

    // False when the socket asked to be bound could not be.
    bool ready() const { return fd_ >= 0 && (bindPath_.empty() || bound_); }

    // Blocks while the service's queue is full, as a determined peer would.
    bool send(const std::string& bytes) {
        return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&addr_),
                        sizeof addr_) == static_cast<ssize_t>(bytes.size());
    }

private:
    int fd_;
    std::string bindPath_;
    bool bound_ = false;
    sockaddr_un addr_{};
};

// The bytes of the regular files in `logDir` (glog's files, not its links).
inline uintmax_t logBytes(const std::string& logDir) {
    uintmax_t total = 0;
    for (const auto& entry : std::filesystem::directory_iterator(logDir)) {
        if (entry.is_regular_file() && !entry.is_symlink()) total += entry.file_size();
    }
    return total;
}
