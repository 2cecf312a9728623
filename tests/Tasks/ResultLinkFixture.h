#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Device/GimbalHarness.h"
#include "Device/WorkModeManager.h"
#include "Tasks/TaskBase.h"
#include "kelo_util/DetectorHandler.h"
#include "sim/CameraModule.h"
#include "sim/SimPacket.h"

// The per-frame tasks against the process's real peers: the simulated camera
// process and gimbal on the packet link (GimbalHarness) and the private TCP
// server on a free loopback port. The process runs on a copy of the bundled
// configuration and parameter stores, so the traces use the shipped tunables.
// Made once per test binary.
class ResultLinkFixture : public ::testing::Test {
public:
    static GimbalHarness& prepared();

protected:
    void SetUp() override;

    // A frame with its time stamp (resource 1), a large image (2) and the
    // part detections (16).
    static TaskDependency frame(int64_t fid, int64_t ts = 0, const DetectorResult& parts = {});
    static void setMode(WorkModeEnum mode);

    // The camera commands that `step` sent: markers before and after it.
    std::vector<devsim::CameraModule::Command> cameraCommandsOf(const std::function<void()>& step);
    // The result messages (AI command 6) that reached the simulated camera
    // process so far, oldest first.
    std::vector<devsim::SimPacket> results() const;
    // Runs `step` and returns the one result message it sent.
    devsim::SimPacket resultOf(const std::function<void()>& step);

    GimbalHarness& h = prepared();
};
