#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "sim/CameraModule.h"
#include "sim/PacketLink.h"
#include "sim/SimPacket.h"
#include "support/Eventually.h"
#include "support/Hex.h"
#include "support/TempDir.h"

class Camera;

// The process-wide camera with the simulated camera process on the other end
// of a real packet link in a private socket directory. The camera singleton
// and the transceiver live for the whole test process, so one harness serves
// every test of the binary; it is made on first use and torn down by the
// test environment.
class CameraHarness {
public:
    static CameraHarness& get();
    // Stops the camera's polling thread and the router; for the environment.
    static void shutdown();

    Camera* camera() const { return camera_; }
    devsim::CameraModule& sim() const { return *sim_; }
    devsim::PacketLink& router() const { return *router_; }
    const std::string& ipcDir() const { return dir_->path(); }

    // Sends `pkt` from the simulator with the next SEQ; returns that SEQ.
    uint16_t send(devsim::SimPacket pkt);
    // Waits for the service's answer (ACK) to `cmdid` with `seq`.
    bool waitAnswer(int cmdid, uint16_t seq, devsim::SimPacket* out = nullptr, int timeoutMs = 2000);
    // Waits until every command sent so far has reached the simulator (a
    // tagged snapshot command sent last has arrived), then clears its list.
    void drainAndClear();
    // Waits until the simulator has received `count` commands of `cmdid`
    // since its command list was last cleared.
    bool waitCommands(int cmdid, size_t count = 1, int timeoutMs = 2000);

private:
    CameraHarness();

    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<devsim::PacketLink> router_;
    std::shared_ptr<devsim::CameraModule> sim_;
    Camera* camera_ = nullptr;
};
