#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Device/GimbalUtil.h"
#include "kelo_core/Clock.h"
#include "sim/CameraModule.h"
#include "sim/GimbalModule.h"
#include "sim/PacketLink.h"
#include "sim/SimPacket.h"
#include "support/Eventually.h"
#include "support/Hex.h"
#include "support/TempDir.h"

class Camera;
class Gimbal;

// The process-wide gimbal and camera with the simulated gimbal and camera
// process on the other end of a real packet link in a private socket
// directory. The singletons and the transceiver live for the whole test
// process, so one harness serves every test of the binary; it is made on
// first use and torn down by the test environment.
//
// The landscape parameter store holds the speed-class thresholds below,
// loaded before the gimbal reads them.
class GimbalHarness {
public:
    static constexpr float kStable = 0.5f;
    static constexpr float kSlow = 1.5f;
    static constexpr float kNormal = 2.5f;
    static constexpr float kFast = 3.5f;

    static GimbalHarness& get();
    // Stops the devices' threads and the router; for the environment.
    static void shutdown();

    Gimbal* gimbal() const { return gimbal_; }
    Camera* camera() const { return camera_; }
    devsim::GimbalModule& sim() const { return *gimbalSim_; }
    devsim::CameraModule& cameraSim() const { return *cameraSim_; }
    devsim::PacketLink& router() const { return *router_; }

    // A packet of the gimbal's command set from `sender` to the service.
    static devsim::SimPacket packet(int sender, int pktType, int cmdid, const std::string& payload,
                                    bool failed = false);
    // Sends `pkt` from the simulator with the next SEQ; returns that SEQ.
    uint16_t send(devsim::SimPacket pkt);
    // Waits for the service's answer (ACK) to `cmdid` of command set
    // `cmdset` with `seq`.
    bool waitAnswer(int cmdset, int cmdid, uint16_t seq, devsim::SimPacket* out = nullptr);
    // Waits until the service has handled every packet that reached it before
    // this call: a refused push is answered only after them.
    void sync();

    // After a ManualTime is installed: waits until the link has made its
    // last step on the real clock and the service has handled what it sent.
    void settle();

    // Ends the simulated gimbal's pushes and waits until the last one, if it
    // was on its way, has been handled. resume() starts them again.
    void quiesce();
    void resume();

    // Statuses the service has stored since it started.
    unsigned long storedStatuses() const;
    // Advances `time` by `ms` (50 or more) and waits until the simulated
    // gimbal has stepped to the new time (a step of 50 ms or more pushes)
    // and the service has stored every push; pushes must be on and the time
    // settled.
    void advanceAndSync(timesource::ManualTime& time, int ms);

    // Waits until the simulator has received `count` commands of `cmdid`
    // since its command list was last cleared.
    bool waitCommands(int cmdid, size_t count = 1, int timeoutMs = 2000);
    // Waits until every command sent so far has reached the simulated gimbal
    // (a tagged command sent last has arrived), then clears its list.
    void drainAndClear();
    // Packets of command set AI that the router received with `cmdid`.
    std::vector<devsim::SimPacket> reports(int cmdid) const;

private:
    GimbalHarness();

    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<devsim::PacketLink> router_;
    std::shared_ptr<devsim::CameraModule> cameraSim_;
    std::shared_ptr<devsim::GimbalModule> gimbalSim_;
    Camera* camera_ = nullptr;
    Gimbal* gimbal_ = nullptr;
};

// Commands of a simulated device counted once each: the transceiver sends a
// request again with the same SEQ and payload until it is acknowledged, and on
// a slow machine an acknowledgement can be late.
template <typename Command>
size_t distinctCount(const std::vector<Command>& commands) {
    size_t n = 0;
    for (size_t i = 0; i < commands.size(); ++i) {
        bool resent = false;
        for (size_t j = 0; j < i && !resent; ++j) {
            resent = commands[j].cmdid == commands[i].cmdid && commands[j].seq == commands[i].seq &&
                     commands[j].payload == commands[i].payload;
        }
        n += !resent;
    }
    return n;
}

// The status as the service parses a push of the simulated gimbal's record.
GimbalStatus parsedStatus(const std::string& record);
