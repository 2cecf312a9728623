#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "GimbalHarness.h"

class AIStatus;

// The harness on a configuration that the AI status can be made on: the
// settings file's directory, the work modes' pipelines, the targets' network
// catalogue and a private TCP server on a free loopback port. Once per
// process, before the harness makes the devices.
GimbalHarness& ai_status_harness();

// The AI status on the simulated gimbal and camera (GimbalHarness), with a
// configuration for the settings file, the work modes' pipelines and a
// private TCP server on a free loopback port. Made once per test binary.
class AIStatusTest : public ::testing::Test {
protected:
    void SetUp() override;

    // The process's configuration, settings directory and parameter store
    // come before the harness makes the devices.
    static GimbalHarness& prepared();

    // A request of command set 4 from `sender` to the service.
    static devsim::SimPacket request(int cmdid, int pktType, const std::string& payload = "",
                                     int sender = devsim::kDevCamera);
    // Packets of set 4 and `cmdid` that the service sent to `receiver`.
    std::vector<devsim::SimPacket> sent(int cmdid, int receiver) const;
    // Waits until the service has sent `count` packets of `cmdid` to
    // `receiver` since the router's list was last cleared.
    bool waitSent(int cmdid, int receiver, size_t count);

    GimbalHarness& h = prepared();
    AIStatus* status = nullptr;
};
