#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Device/GimbalHarness.h"
#include "Settings/HandposeOption.h"
#include "kelo_util/DetectorHandler.h"

// The gesture engine and the hand tasks against the process-wide devices,
// with the simulated gimbal and camera on a real packet link. Before the
// devices are made the process gets a copy of the bundled configuration
// (networks, pipeline steps, parameter files) and a settings directory.
class HandposeFixture : public ::testing::Test {
public:
    static GimbalHarness& prepared();

protected:
    void SetUp() override;

    // Sets the hand-pose option (cached only).
    static void setOption(const AiHandposeOptionData& data);
    // Commits a frame holding these class detections (the selection reads them).
    static void classDetections(const DetectorResult& rois);
    // Waits until every packet the service sent so far has reached the
    // router (a marker sent last has arrived).
    void flush();
    // The payloads of the packets of command set AI with `cmdid` that
    // reached the router, in order, after a flush.
    std::vector<std::string> payloadsOf(int cmdid);
    size_t countOf(int cmdid) { return payloadsOf(cmdid).size(); }
    // The simulated gimbal's commands of `cmdid` since its list was last
    // cleared, once every command sent so far has arrived.
    size_t gimbalCommandsOf(int cmdid);

    GimbalHarness& h = prepared();
};
