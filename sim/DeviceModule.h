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

    // Steps time-driven behaviour such as motion or status pushes by
    // `dtSeconds`, the time that passed since the last step; a module that
    // pushes sends through `link`. The link calls it every few tens of
    // milliseconds with the time passed on the injectable time source; a test
    // may call it with any step.
    virtual void tick(double dtSeconds, PacketLink& link) {
        (void)dtSeconds;
        (void)link;
    }
};

}  // namespace devsim
