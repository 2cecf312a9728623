/*
 * Sends requests to a running simulator's router and waits for the matching answers. The
 * constructor binds a datagram socket with a unique name in the directory, so the router can reply
 * to it. `send` encodes one request and sends it to the router's path. `waitForAnswer` then reads
 * that socket until a decoded answer matches the request, the deadline passes, or the stop flag is
 * set.
 */
#include "sim/PacketClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

namespace devsim {
namespace {

// Largest possible packet, as the router receives them.
constexpr size_t kClientMaxDatagram = 0x10000 * 2 + 8;
// How often a wait looks at its stop flag.
constexpr int kPollSliceMs = 100;

sockaddr_un clientUnixAddress(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for the terminating null in `sun_path`, which the copy below
    // includes; a path that fills `sun_path` throws `filename_too_long`.
    if (path.size() >= sizeof(addr.sun_path)) {
        throw std::system_error(std::make_error_code(std::errc::filename_too_long), path);
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

bool clientIsAnswer(int pktType) {
    return pktType == kAck || pktType == kAsyncProcess || pktType == kAsyncFinished;
}

}  // namespace

// The pid tells processes apart, and the static counter tells apart clients within one process.
PacketClient::PacketClient(const std::string& dir) : routerPath_(dir + "/9999.sock") {
    static std::atomic<int> counter{0};
    // Unique among the clients of this and every other process; never a
    // name the router or the service uses.
    path_ = dir + "/send-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".sock";
    const sockaddr_un addr = clientUnixAddress(path_);
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    // Left by a client of the same pid that was killed.
    ::unlink(path_.c_str());
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        // errno is saved before `close` can overwrite it. The fd is closed here because a
        // constructor that throws never runs the destructor.
        const int error = errno;
        ::close(fd_);
        throw std::system_error(error, std::generic_category(), "bind " + path_);
    }
}

PacketClient::~PacketClient() {
    ::close(fd_);
    ::unlink(path_.c_str());
}

bool PacketClient::send(const SimPacket& request, std::string& why) {
    const std::string bytes = encode(request);
    const sockaddr_un router = clientUnixAddress(routerPath_);
    const ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&router),
                               sizeof(router));
    // A short send counts as a failure and is reported as EMSGSIZE.
    if (n == static_cast<ssize_t>(bytes.size())) return true;
    // ENOENT means there is no socket file; ECONNREFUSED means the file has nothing bound to it.
    if (n < 0 && (errno == ENOENT || errno == ECONNREFUSED)) {
        why = "no simulator is running at " + routerPath_;
    } else {
        why = "send to " + routerPath_ + " failed: " + std::strerror(n < 0 ? errno : EMSGSIZE);
    }
    return false;
}

std::optional<SimPacket> PacketClient::waitForAnswer(const SimPacket& request, int timeoutMs,
                                                     const std::atomic<bool>* stop) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Sized for the largest datagram, so `recv` never truncates one.
    std::string buffer(kClientMaxDatagram, '\0');
    for (;;) {
        if (stop && stop->load()) return std::nullopt;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        if (left <= 0) return std::nullopt;
        pollfd pfd{fd_, POLLIN, 0};
        // Each poll waits at most one slice, so `stop` is checked that often. For example, 250 ms
        // left polls for 100, 100, then 50 ms.
        const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, kPollSliceMs)));
        // Timeouts and poll errors loop back to recheck `stop` and the deadline.
        if (ready <= 0) continue;
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n <= 0) continue;
        SimPacket answer;
        if (decode(buffer.data(), static_cast<size_t>(n), answer) != kDecodeOk) continue;
        if (clientIsAnswer(answer.pktType) && answer.seq == request.seq &&
            answer.commandCode() == request.commandCode()) {
            return answer;
        }
    }
}

}  // namespace devsim
