#pragma once

#include <string>

#include "sim/SimPacket.h"

namespace devsim {

class PacketLink;

// One simulated device (camera, gimbal, ...) sitting on the shared link.
// Every method runs on the link's receive thread, one module at a time, so a
// module needs no locking of its own unless other threads read its state.
class DeviceModule {
public:
    virtual ~DeviceModule() = default;

    virtual std::string name() const = 0;

    // Offered every decoded packet in arrival order. Return true when the
    // module answered or consumed it: later modules do not see it and the
    // link sends no automatic ACK.
    virtual bool handle(const SimPacket& in, PacketLink& link) = 0;

    // Called regularly (every few tens of milliseconds) for time-driven
    // behaviour such as motion or status pushes.
    virtual void tick() {}
};

}  // namespace devsim
