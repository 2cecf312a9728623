/*
 * Configures the shared detector runner for the landscape part detector through a traits struct
 * holding its network id, timing probe base, log and fatal-message names, and decoder.
 * NetworkPartDetector adds nothing of its own and only inherits the runner's constructors.
 */
#pragma once

#include <cstdint>

#include "Networks/DetectorRunner.h"

struct PartDetectorTraits {
    static constexpr uint64_t kNetworkId = 1;
    static constexpr int64_t kBenchBase = 10005;
    static constexpr const char* kName = "NetworkPartDetector";
    static constexpr const char* kCtorName = "NetworkPartDetector";
    static constexpr const char* kProduceInnerDesc = "Networks/NetworkPartDetector:59:produce_inner";
    // part_detector_landscape_handler
    static DetectorResult decode(const ResourceMap& resources, const BoundBox<float>& roi);
};

using OuterTypePartDetector = OuterTypeDetector;
using InnerTypePartDetector = InnerTypeDetector;

// The part detector network (landscape, network id 1).
class NetworkPartDetector : public DetectorNetworkRunner<PartDetectorTraits> {
public:
    using DetectorNetworkRunner::DetectorNetworkRunner;
};
