#include "sim/PacketLink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include <glog/logging.h>

#include "kelo_core/Clock.h"
#include "kelo_core/IpcPath.h"

namespace devsim {
namespace {

// Largest possible packet: a 65535-byte header plus a 65535-byte payload block.
constexpr size_t kMaxDatagram = 0x10000 * 2 + 8;
// How often modules tick while the link is idle.
constexpr int kTickMs = 20;
// Datagrams a step() handles at most before it steps the modules.
constexpr int kMaxQueuedPerStep = 4096;

std::system_error sysError(const std::string& what) {
    return std::system_error(errno, std::generic_category(), what);
}

sockaddr_un unixAddress(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) {
        throw std::system_error(std::make_error_code(std::errc::filename_too_long), path);
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

// stdout is shared by the receive thread and the program's own output.
void printLine(const std::string& line) {
    static std::mutex stdoutMutex;
    std::lock_guard<std::mutex> lock(stdoutMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

PacketLink::Fd& PacketLink::Fd::operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
}

void PacketLink::Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

PacketLink::PacketLink(std::string bindPath, std::string peerPath)
    : bindPath_(bindPath.empty() ? ipc_dir() + "/9999.sock" : std::move(bindPath)),
      peerPath_(peerPath.empty() ? ipc_dir() + "/8888.sock" : std::move(peerPath)) {}

PacketLink::~PacketLink() {
    stop();
}

void PacketLink::start() {
    if (thread_.joinable()) return;
    const sockaddr_un addr = unixAddress(bindPath_);
    std::error_code ec;
    const std::filesystem::path parent = std::filesystem::path(bindPath_).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    // A socket file left by an earlier run would make bind fail.
    ::unlink(bindPath_.c_str());

    Fd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) throw sysError("socket");
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        throw sysError("bind " + bindPath_);
    }
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw sysError("pipe2");
    wakeRead_.reset(pipeFds[0]);
    wakeWrite_.reset(pipeFds[1]);
    socket_ = std::move(sock);
    thread_ = std::thread([this] { run(); });
}

void PacketLink::stop() {
    if (!thread_.joinable()) return;
    const char byte = 0;
    while (::write(wakeWrite_.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
    socket_.reset();
    wakeRead_.reset();
    wakeWrite_.reset();
    ::unlink(bindPath_.c_str());
}

void PacketLink::addModule(std::shared_ptr<DeviceModule> module) {
    modules_.push_back(std::move(module));
}

void PacketLink::setCallback(Callback callback) {
    callback_ = std::move(callback);
}

bool PacketLink::send(const SimPacket& packet) {
    return sendRaw(encode(packet));
}

bool PacketLink::sendRaw(const std::string& bytes) {
    const int error = transmit(bytes, 0);
    if (error != 0) {
        LOG(WARNING) << "devsim: send to " << peerPath_ << " failed: " << std::strerror(error);
        return false;
    }
    return true;
}

bool PacketLink::trySend(const SimPacket& packet) {
    const int error = transmit(encode(packet), MSG_DONTWAIT);
    if (error == 0) {
        trySendFailing_ = false;
        return true;
    }
    if (!trySendFailing_.exchange(true)) {
        LOG(WARNING) << "devsim: send to " << peerPath_ << " failed: " << std::strerror(error)
                     << "; unsolicited packets are dropped until one gets through";
    }
    return false;
}

int PacketLink::transmit(const std::string& bytes, int flags) {
    const sockaddr_un peer = unixAddress(peerPath_);
    // Before start() there is no bound socket; send from an unnamed one.
    Fd unnamed;
    int fd = socket_.get();
    if (fd < 0) {
        unnamed.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        fd = unnamed.get();
    }
    const ssize_t n = ::sendto(fd, bytes.data(), bytes.size(), flags,
                               reinterpret_cast<const sockaddr*>(&peer), sizeof(peer));
    if (n == static_cast<ssize_t>(bytes.size())) return 0;
    return n < 0 ? errno : EMSGSIZE;
}

void PacketLink::holdAcks(uint16_t commandCode, bool hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (hold) {
        heldAcks_.insert(commandCode);
    } else {
        heldAcks_.erase(commandCode);
    }
}

bool PacketLink::ackHeld(uint16_t commandCode) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return heldAcks_.count(commandCode) != 0;
}

std::vector<SimPacket> PacketLink::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

bool PacketLink::waitFor(const Predicate& pred, int timeoutMs, SimPacket* out) const {
    std::unique_lock<std::mutex> lock(mutex_);
    size_t checked = 0;
    auto match = [&] {
        for (; checked < received_.size(); ++checked) {
            if (pred(received_[checked])) {
                if (out) *out = received_[checked];
                return true;
            }
        }
        return false;
    };
    return receivedCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), match);
}

void PacketLink::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.clear();
}

void PacketLink::run() {
    std::string buffer(kMaxDatagram, '\0');
    // Modules are stepped with the time that passed on the time source, so
    // that a ManualTime moves the simulated devices too.
    auto lastTick = timesource::now();
    for (;;) {
        pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, kTickMs);
        if (ready < 0 && errno != EINTR) {
            LOG(ERROR) << "devsim: poll failed: " << std::strerror(errno);
            return;
        }
        if (fds[1].revents != 0) return;
        std::lock_guard<std::mutex> lock(handleMutex_);
        // Another thread's step() may have taken the datagram meanwhile.
        if (ready > 0 && (fds[0].revents & POLLIN)) handleQueued(buffer);
        const auto now = timesource::now();
        if (now - lastTick >= std::chrono::milliseconds(kTickMs)) {
            if (ticking_) tickModules(std::chrono::duration<double>(now - lastTick).count());
            lastTick = now;
        }
    }
}

bool PacketLink::handleQueued(std::string& buffer) {
    const ssize_t n = ::recv(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) return false;
    onDatagram(buffer.substr(0, static_cast<size_t>(n)));
    return true;
}

void PacketLink::step(double dtSeconds) {
    std::string buffer(kMaxDatagram, '\0');
    std::lock_guard<std::mutex> lock(handleMutex_);
    // Bounded, so that a peer that never stops sending cannot hold the frames up for ever.
    for (int i = 0; i < kMaxQueuedPerStep && socket_.get() >= 0 && handleQueued(buffer); ++i) {
    }
    tickModules(dtSeconds);
}

void PacketLink::tickModules(double dtSeconds) {
    for (const auto& module : modules_) module->tick(dtSeconds, *this);
}

void PacketLink::onDatagram(const std::string& bytes) {
    SimPacket packet;
    const int result = decode(bytes, packet);
    if (result != kDecodeOk) {
        ++decodeFailures_;
        LOG(WARNING) << "devsim: dropped datagram of " << bytes.size() << " bytes, decode error = " << result;
        if (verbose_) printLine("decode failed, error = " + std::to_string(result));
        return;
    }
    if (verbose_) printLine(logLine(packet, "recv"));

    const bool consumed = offerToModules(packet);
    if (!consumed && autoAck_ && expectsAck(packet.pktType) && !ackHeld(packet.commandCode())) {
        send(makeAck(packet));
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(packet);
    }
    receivedCv_.notify_all();
    if (callback_) callback_(packet);
}

bool PacketLink::offerToModules(const SimPacket& packet) {
    for (const auto& module : modules_) {
        if (module->handle(packet, *this)) return true;
    }
    return false;
}

}  // namespace devsim
