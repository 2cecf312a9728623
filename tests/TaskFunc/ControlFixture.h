#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "Device/GimbalHarness.h"
#include "sim/CameraModule.h"
#include "sim/GimbalModule.h"

// The controllers against the process-wide gimbal and camera, with the
// simulated gimbal and camera process on a real packet link. Before the
// devices are made, the process gets its configuration, a settings
// directory and landscape and portrait parameter stores holding the
// occlusion tunables and the automatic-zoom scale of shot size 2 (kScaleMS).
class ControlFixture : public ::testing::Test {
public:
    static constexpr float kScaleMS = 0.4f;
    // Occlusion tunables of the landscape store.
    static constexpr float kEnterScaleMin = 0.2f;
    static constexpr float kEnterFMin = 0.5f;
    static constexpr float kMotionDrift = 0.1f;
    static constexpr float kStableDrift = 0.3f;

    static GimbalHarness& prepared();

protected:
    void SetUp() override;

    // The gimbal and camera commands that `step` sent: each list is cleared,
    // `step` runs and a marker sent after it has arrived.
    std::vector<devsim::GimbalModule::Command> gimbalCommandsOf(const std::function<void()>& step, int cmdid);
    std::vector<devsim::CameraModule::Command> cameraCommandsOf(const std::function<void()>& step);
    // Makes the simulated camera report `ratio` (range 4) and waits until the
    // service has it.
    void reportZoomRatio(float ratio);
    // Makes the simulated camera mirror and flip and waits for the service.
    void reportMirrorFlip(bool mirror, bool flip);

    GimbalHarness& h = prepared();
};
