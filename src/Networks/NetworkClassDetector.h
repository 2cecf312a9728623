/*
 * Traits of the landscape class detector: network id 0, timing probes 10001 to 10004, and the
 * texts used by its fatal checks, its construction line and its inner record. NetworkClassDetector
 * takes the template's constructor unchanged.
 */
#pragma once

#include <cstdint>

#include "Networks/DetectorRunner.h"

struct ClassDetectorTraits {
    static constexpr uint64_t kNetworkId = 0;
    static constexpr int64_t kBenchBase = 10000;
    static constexpr const char* kName = "NetworkClassDetector";
    static constexpr const char* kCtorName = "NetworkClassDetector";
    static constexpr const char* kProduceInnerDesc = "Networks/NetworkClassDetector:59:produce_inner";
    // class_detector_landscape_handler
    static DetectorResult decode(const ResourceMap& resources, const BoundBox<float>& roi);
};

using OuterTypeClassDetector = OuterTypeDetector;
using InnerTypeClassDetector = InnerTypeDetector;

// The class detector network (landscape, network id 0).
class NetworkClassDetector : public DetectorNetworkRunner<ClassDetectorTraits> {
public:
    using DetectorNetworkRunner::DetectorNetworkRunner;
};
