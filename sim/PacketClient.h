#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "sim/SimPacket.h"

namespace devsim {

// A client of a running simulator's router (devsim send): sends requests to
// <dir>/9999.sock from a socket of its own and waits for their answers, which
// the router passes back. It never binds, replaces or removes the router's
// socket, so the running simulator and the service go on as before.
class PacketClient {
public:
    // Binds <dir>/send-<pid>-<n>.sock. Throws std::system_error when it cannot.
    explicit PacketClient(const std::string& dir);
    // Closes and removes its socket.
    ~PacketClient();
    PacketClient(const PacketClient&) = delete;
    PacketClient& operator=(const PacketClient&) = delete;

    // Sends `request` to the router; false with the reason in `why`.
    bool send(const SimPacket& request, std::string& why);
    // Waits for the first answer (ACK, ASYNC_PROCESS or ASYNC_FINISHED) with
    // the request's SEQ and command code; other packets are skipped. Nullopt
    // after `timeoutMs`, or soon after `stop` turns true.
    std::optional<SimPacket> waitForAnswer(const SimPacket& request, int timeoutMs,
                                           const std::atomic<bool>* stop = nullptr);

    const std::string& path() const { return path_; }
    const std::string& routerPath() const { return routerPath_; }

private:
    int fd_ = -1;
    std::string path_;
    std::string routerPath_;
};

}  // namespace devsim
