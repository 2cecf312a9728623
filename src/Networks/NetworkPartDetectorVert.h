/*
 * Configures the shared detector runner for the portrait part detector through a traits struct
 * holding network id 4, its timing probe base, log and fatal-message names, and its decoder.
 * NetworkPartDetectorVert adds nothing of its own and only inherits the runner's constructors.
 */
#pragma once

#include <cstdint>

#include "Networks/DetectorRunner.h"

struct PartDetectorVertTraits {
    static constexpr uint64_t kNetworkId = 4;
    static constexpr int64_t kBenchBase = 10080;
    static constexpr const char* kName = "NetworkPartDetectorVert";
    static constexpr const char* kCtorName = "NetworkPartDetector";
    static constexpr const char* kProduceInnerDesc = "Networks/NetworkPartDetectorVert:59:produce_inner";
    // part_detector_portrait_handler
    static DetectorResult decode(const ResourceMap& resources, const BoundBox<float>& roi);
};

using OuterTypePartDetectorVert = OuterTypeDetector;
using InnerTypePartDetectorVert = InnerTypeDetector;

// The part detector network (portrait, network id 4).
class NetworkPartDetectorVert : public DetectorNetworkRunner<PartDetectorVertTraits> {
public:
    using DetectorNetworkRunner::DetectorNetworkRunner;
};
