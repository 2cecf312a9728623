#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "support/Eventually.h"

// A blocking loopback client for the private TCP tests.
class TestClient {
public:
    // `rcvBuf` > 0 shrinks the receive buffer, so that a client that stops
    // reading fills up quickly.
    explicit TestClient(uint16_t port, int rcvBuf = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (rcvBuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof(rcvBuf));
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    ~TestClient() { close(); }
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    bool connected() const { return connected_; }
    uint16_t localPort() const {
        sockaddr_in addr{};
        socklen_t len = sizeof(addr);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        return ntohs(addr.sin_port);
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    bool write(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // Exactly `n` bytes, or fewer when `timeout` (stretched by the test
    // slow-down factor) passes or the peer closes.
    std::string read(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
        return readWithin(n, testsupport::scaled(timeout));
    }

    // True when nothing arrives within `quiet` of wall time (not stretched: a
    // slow machine can only make this pass more easily).
    bool silentFor(std::chrono::milliseconds quiet) { return readWithin(1, quiet).empty(); }

    std::string readWithin(size_t n, std::chrono::milliseconds timeout) {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        char chunk[65536];
        while (out.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            const ssize_t got = ::recv(fd_, chunk, std::min(sizeof(chunk), n - out.size()), 0);
            if (got <= 0) break;
            out.append(chunk, static_cast<size_t>(got));
        }
        return out;
    }

    // True once the server has closed the connection (reads drain what is left).
    bool closedByPeer(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + testsupport::scaled(timeout);
        char chunk[65536];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t got = ::recv(fd_, chunk, sizeof(chunk), 0);
            if (got <= 0) return true;
        }
        return false;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// Polls `cond` until it holds or `timeout`, stretched by the test slow-down
// factor, passes (the private TCP tests count in chrono durations).
template <typename Cond>
bool waitFor(Cond cond, std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
    return eventually(cond, static_cast<int>(timeout.count()));
}
