#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "Device/WorkModeManager.h"
#include "GimbalHarness.h"

// The work-mode manager on the simulated gimbal and camera (GimbalHarness),
// with a configuration that names the group mode's two pipelines and a
// settings file in a temporary directory. Made once per test binary.
//
// The options it sets, so that every view is told apart by where it sends
// the gimbal:
// - hand-tracking view: pan 0, pitch kHandPitch, ratio 1, camera actions kHandActions;
// - desktop view: pitch kDeskPitch (its pan is always the current one);
// - the controller option in the region mode with automatic selection, so
//   that a selection without detections makes a non-alive target, unless a
//   test switches it off with regionSelection(false).
class WorkModeFixture : public ::testing::Test {
public:
    static constexpr float kHandPitch = 4.0f;
    static constexpr float kDeskPitch = -4.0f;
    static constexpr int kPartDStep = 3;
    static constexpr int kAutoFramingStep = 4;
    static const std::string kHandActions;

protected:
    void SetUp() override;
    void TearDown() override;

    // Puts the simulated gimbal at rest at these angles and waits until the
    // service shows them.
    void placeGimbal(float pitch, float yaw);
    // Forced changes to NORMAL and then to `mode`, from wherever the last
    // test left the manager.
    void startIn(WorkModeEnum mode, unsigned char sub_mode = 0);
    void regionSelection(bool on);

    // Waits until every command sent so far has reached the simulated
    // gimbal and camera; the lists are not cleared.
    void drain();
    void clearCommands();

    // The process's configuration, settings directory and parameter store
    // come before the harness makes the devices.
    static GimbalHarness& prepared();

    GimbalHarness& h = prepared();
    WorkModeManager* m = nullptr;
};

// The name of a mode for test names.
std::string modeName(WorkModeEnum mode);
