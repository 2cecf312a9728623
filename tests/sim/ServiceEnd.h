#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "sim/SimPacket.h"

namespace devsim {

// Stands where the service would: a plain datagram socket at <dir>/8888.sock
// that talks to the simulator's <dir>/9999.sock.
class ServiceEnd {
public:
    explicit ServiceEnd(const std::string& dir) : dir_(dir) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        const sockaddr_un addr = address(dir_ + "/8888.sock");
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
            ADD_FAILURE() << "bind 8888.sock: " << std::strerror(errno);
        }
    }
    ~ServiceEnd() { ::close(fd_); }
    ServiceEnd(const ServiceEnd&) = delete;
    ServiceEnd& operator=(const ServiceEnd&) = delete;

    void sendRaw(const std::string& bytes) {
        const sockaddr_un addr = address(dir_ + "/9999.sock");
        const auto* to = reinterpret_cast<const sockaddr*>(&addr);
        const ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), 0, to, sizeof(addr));
        EXPECT_EQ(n, static_cast<ssize_t>(bytes.size())) << std::strerror(errno);
    }
    void send(const SimPacket& p) { sendRaw(encode(p)); }

    // The next datagram within `timeoutMs`, or nullopt.
    std::optional<std::string> receive(int timeoutMs) {
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, timeoutMs) <= 0) return std::nullopt;
        std::string buf(70000, '\0');
        const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n < 0) return std::nullopt;
        buf.resize(static_cast<size_t>(n));
        return buf;
    }

    // The next datagram within `timeoutMs`, decoded; nullopt when none came
    // or it did not decode (a failure of its own).
    std::optional<SimPacket> receivePacket(int timeoutMs) {
        const auto bytes = receive(timeoutMs);
        if (!bytes) return std::nullopt;
        SimPacket p;
        const int result = decode(*bytes, p);
        EXPECT_EQ(result, kDecodeOk);
        if (result != kDecodeOk) return std::nullopt;
        return p;
    }

private:
    static sockaddr_un address(const std::string& path) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        return addr;
    }

    std::string dir_;
    int fd_ = -1;
};

}  // namespace devsim
