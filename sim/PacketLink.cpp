#include "sim/PacketLink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include <glog/logging.h>

#include "kelo_core/Clock.h"
#include "kelo_core/IpcPath.h"
#include "kelo_core/LogLimit.h"
#include "sim/RotatingFile.h"

namespace devsim {
namespace {

// Largest possible packet: a 65535-byte header plus a 65535-byte payload block.
constexpr size_t kMaxDatagram = 0x10000 * 2 + 8;
// How often modules tick while the link is idle.
constexpr int kTickMs = 20;
// Datagrams a step() handles at most before it steps the modules.
constexpr int kMaxQueuedPerStep = 4096;
// A push, or an answer sent while handling, finding the peer's socket full
// is tried again this many times, this far apart: well within a tick, so a
// peer that stopped reading costs the simulation little.
constexpr int kPushRetries = 10;
constexpr std::chrono::microseconds kPushRetryPause{500};
// Clients' requests whose answers are awaited: how many, and for how long.
constexpr size_t kMaxPending = 64;
constexpr std::chrono::seconds kPendingLifetime{30};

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

// The link whose packet or step this thread is handling, if any.
thread_local const PacketLink* tHandling = nullptr;

// Marks this thread as handling for `link` while it lives.
class HandlingScope {
public:
    explicit HandlingScope(const PacketLink* link) : previous_(std::exchange(tHandling, link)) {}
    ~HandlingScope() { tHandling = previous_; }
    HandlingScope(const HandlingScope&) = delete;
    HandlingScope& operator=(const HandlingScope&) = delete;

private:
    const PacketLink* previous_;
};

// The output is shared by the receive thread and the program's own output.
void printLine(std::FILE* out, const std::string& line) {
    static std::mutex outputMutex;
    std::lock_guard<std::mutex> lock(outputMutex);
    std::fwrite(line.data(), 1, line.size(), out);
    std::fputc('\n', out);
    std::fflush(out);
}

bool isAnswer(int pktType) {
    return pktType == kAck || pktType == kAsyncProcess || pktType == kAsyncFinished;
}

// The path of a named sender, empty for an unnamed one.
std::string sourcePath(const sockaddr_un& addr, socklen_t length) {
    const size_t offset = offsetof(sockaddr_un, sun_path);
    if (length <= offset || addr.sun_path[0] == '\0') return {};
    return std::string(addr.sun_path, strnlen(addr.sun_path, length - offset));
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

void PacketLink::DropCount::failed(const std::string& peer, int error) {
    ++dropped_;
    if (inRun_++ == 0) {
        LOG_LIMITED(WARNING) << "devsim: send to " << peer << " failed: " << std::strerror(error) << "; "
                             << what_ << " are dropped until one gets through";
    }
}

void PacketLink::DropCount::succeeded(const std::string& peer) {
    const uint64_t lost = inRun_.exchange(0);
    if (lost > 0) {
        LOG_LIMITED(WARNING) << "devsim: " << what_ << " to " << peer << " get through again; " << lost
                             << " dropped";
    }
}

PacketLink::PacketLink(std::string bindPath, std::string peerPath)
    : bindPath_(bindPath.empty() ? ipc_dir() + "/9999.sock" : std::move(bindPath)),
      peerPath_(peerPath.empty() ? ipc_dir() + "/8888.sock" : std::move(peerPath)) {}

PacketLink::~PacketLink() {
    stop();
}

bool PacketLink::socketAlive(const std::string& path) {
    sockaddr_un addr{};
    try {
        addr = unixAddress(path);
    } catch (const std::system_error&) {
        return false;
    }
    Fd probe(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (probe.get() < 0) return false;
    // A stale socket file refuses the connection; a bound one accepts it.
    return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
}

void PacketLink::start() {
    if (thread_.joinable()) return;
    const sockaddr_un addr = unixAddress(bindPath_);
    std::error_code ec;
    const std::filesystem::path parent = std::filesystem::path(bindPath_).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    // Taking the socket of a live router over would cut it off from its peer.
    if (socketAlive(bindPath_)) {
        throw std::system_error(std::make_error_code(std::errc::address_in_use),
                                bindPath_ + " is held by a live process");
    }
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
    // A simulated device's answer to a client's request goes back to the client.
    if (isAnswer(packet.pktType)) {
        if (const auto client = clientOf(packet, true)) {
            const int error = transmit(encode(packet), MSG_DONTWAIT, client->clientPath);
            if (verbose_) print(packetLine(packet, "sent to " + client->clientPath));
            if (error != 0) {
                LOG_LIMITED(WARNING) << "devsim: send to " << client->clientPath
                                     << " failed: " << std::strerror(error);
            }
            return error == 0;
        }
    }
    return sendRaw(encode(packet));
}

bool PacketLink::sendRaw(const std::string& bytes) {
    // Waiting here would stop every device until the peer reads again.
    if (handlingHere()) return sendOrDrop(bytes, answerDrops_);
    const int error = transmit(bytes, 0);
    if (error != 0) {
        LOG(WARNING) << "devsim: send to " << peerPath_ << " failed: " << std::strerror(error);
        return false;
    }
    return true;
}

bool PacketLink::trySend(const SimPacket& packet) {
    return sendOrDrop(encode(packet), pushDrops_);
}

bool PacketLink::sendOrDrop(const std::string& bytes, DropCount& drops) {
    const int error = transmitPatiently(bytes);
    if (error != 0) {
        drops.failed(peerPath_, error);
        return false;
    }
    drops.succeeded(peerPath_);
    return true;
}

int PacketLink::transmitPatiently(const std::string& bytes) {
    int error = transmit(bytes, MSG_DONTWAIT);
    // The peer's socket holds only a few datagrams; while other senders keep
    // it full, a device on a busy link tries again for a moment before it
    // gives the packet up, as it would not wait at all for a peer that is gone.
    for (int tries = 0; error == EAGAIN && tries < kPushRetries; ++tries) {
        std::this_thread::sleep_for(kPushRetryPause);
        error = transmit(bytes, MSG_DONTWAIT);
    }
    return error;
}

bool PacketLink::handlingHere() const {
    return tHandling == this;
}

int PacketLink::transmit(const std::string& bytes, int flags, const std::string& path) {
    const sockaddr_un peer = unixAddress(path.empty() ? peerPath_ : path);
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

void PacketLink::setKeptLimit(size_t packets) {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.setLimit(std::max<size_t>(packets, 1));
}

size_t PacketLink::keptLimit() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_.limit();
}

std::vector<SimPacket> PacketLink::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {received_.kept().begin(), received_.kept().end()};
}

uint64_t PacketLink::recordedCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_.endIndex();
}

bool PacketLink::waitFor(const Predicate& pred, int timeoutMs, SimPacket* out, uint64_t since) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // First the packets still kept, counted in recorded packets.
    for (uint64_t next = std::max(since, received_.firstIndex()); next < received_.endIndex(); ++next) {
        const SimPacket& p = received_.kept()[static_cast<size_t>(next - received_.firstIndex())];
        if (pred(p)) {
            if (out) *out = p;
            return true;
        }
    }
    // Then each new one as it is recorded: a flood that lets kept packets go
    // before this thread wakes loses it none.
    Waiter waiter{&pred, out, since};
    waiters_.push_back(&waiter);
    receivedCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return waiter.matched; });
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &waiter));
    return waiter.matched;
}

void PacketLink::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.clear();
}

void PacketLink::record(const SimPacket& packet) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const uint64_t index = received_.endIndex();
        received_.add(packet);
        for (Waiter* waiter : waiters_) {
            if (!waiter->matched && index >= waiter->since && (*waiter->pred)(packet)) {
                waiter->matched = true;
                if (waiter->out) *waiter->out = packet;
            }
        }
    }
    receivedCv_.notify_all();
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
        // A due tick goes first: however many datagrams wait, the devices
        // keep their period, each handled datagram at most delaying a tick.
        const auto now = timesource::now();
        if (now - lastTick >= std::chrono::milliseconds(kTickMs)) {
            if (ticking_) tickModules(std::chrono::duration<double>(now - lastTick).count());
            lastTick = now;
        }
        // Another thread's step() may have taken the datagram meanwhile.
        if (ready > 0 && (fds[0].revents & POLLIN)) handleQueued(buffer);
    }
}

bool PacketLink::handleQueued(std::string& buffer) {
    const HandlingScope handling(this);
    sockaddr_un from{};
    socklen_t fromLength = sizeof(from);
    const ssize_t n = ::recvfrom(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) return false;
    onDatagram(buffer.substr(0, static_cast<size_t>(n)), sourcePath(from, fromLength));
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
    const HandlingScope handling(this);
    for (const auto& module : modules_) module->tick(dtSeconds, *this);
}

void PacketLink::print(const std::string& line) {
    if (RotatingFile* out = output_.load()) {
        out->writeLine(line);
        return;
    }
    printLine(stdout, line);
}

void PacketLink::onDatagram(const std::string& bytes, const std::string& from) {
    if (!from.empty() && from != peerPath_ && from != bindPath_) {
        onClientDatagram(bytes, from);
        return;
    }
    SimPacket packet;
    const int result = decode(bytes, packet);
    if (result != kDecodeOk) {
        ++decodeFailures_;
        LOG_LIMITED(WARNING) << "devsim: dropped datagram of " << bytes.size()
                             << " bytes, decode error = " << result;
        if (verbose_) print("decode failed, error = " + std::to_string(result));
        return;
    }
    if (isAnswer(packet.pktType)) {
        if (const auto client = clientOf(packet, false)) {
            const int error = transmit(bytes, MSG_DONTWAIT, client->clientPath);
            if (verbose_) print(packetLine(packet, "recv, passed to " + client->clientPath));
            if (error != 0) {
                LOG_LIMITED(WARNING) << "devsim: send to " << client->clientPath
                                     << " failed: " << std::strerror(error);
            }
            // The client may be gone by now: acknowledge on its behalf.
            if (expectsAck(packet.pktType)) send(makeAck(packet));
            return;
        }
    }
    if (verbose_) print(packetLine(packet, "recv"));

    const bool consumed = offerToModules(packet);
    if (!consumed && autoAck_ && expectsAck(packet.pktType) && !ackHeld(packet.commandCode())) {
        send(makeAck(packet));
    }
    if (callback_) callback_(packet);
    record(packet);
}

void PacketLink::onClientDatagram(const std::string& bytes, const std::string& from) {
    SimPacket packet;
    const int result = decode(bytes, packet);
    if (result != kDecodeOk) {
        LOG_LIMITED(WARNING) << "devsim: dropped datagram of " << bytes.size() << " bytes from " << from
                             << ", decode error = " << result;
        return;
    }
    const bool local = packet.receiver != kDevAi;
    if (expectsAck(packet.pktType)) {
        Pending p;
        p.seq = packet.seq;
        p.commandCode = packet.commandCode();
        p.clientDevice = packet.senderByte();
        p.local = local;
        p.clientPath = from;
        p.expires = std::chrono::steady_clock::now() + kPendingLifetime;
        std::lock_guard<std::mutex> lock(pendingMutex_);
        // A request repeated with the same SEQ replaces the earlier one.
        for (auto it = pending_.begin(); it != pending_.end();) {
            it = it->seq == p.seq && it->commandCode == p.commandCode ? pending_.erase(it) : it + 1;
        }
        if (pending_.size() >= kMaxPending) pending_.pop_front();
        pending_.push_back(std::move(p));
    }
    if (verbose_) print(packetLine(packet, "from " + from));
    if (!local) {
        // For the service: passed on as it came, its answers come back
        // through the link; a moment's patience, as for the devices' own.
        const int error = transmitPatiently(bytes);
        if (error != 0)
            LOG_LIMITED(WARNING) << "devsim: send to " << peerPath_ << " failed: " << std::strerror(error);
        return;
    }
    const bool consumed = offerToModules(packet);
    if (!consumed && autoAck_ && expectsAck(packet.pktType) && !ackHeld(packet.commandCode())) {
        send(makeAck(packet));
    }
}

std::optional<PacketLink::Pending> PacketLink::clientOf(const SimPacket& answer, bool local) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(pendingMutex_);
    while (!pending_.empty() && pending_.front().expires <= now) pending_.pop_front();
    for (const Pending& p : pending_) {
        if (p.local == local && p.seq == answer.seq && p.commandCode == answer.commandCode() &&
            p.clientDevice == answer.receiverByte()) {
            return p;
        }
    }
    return std::nullopt;
}

bool PacketLink::offerToModules(const SimPacket& packet) {
    for (const auto& module : modules_) {
        if (module->handle(packet, *this)) return true;
    }
    return false;
}

}  // namespace devsim
