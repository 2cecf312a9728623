/*
 * Traits of the portrait class detector: network id 3, timing probes 10076 to 10079, and its own
 * name for fatal checks and for the inner record. NetworkClassDetectorVert takes the template's
 * constructor unchanged.
 */
#pragma once

#include <cstdint>

#include "Networks/DetectorRunner.h"

struct ClassDetectorVertTraits {
    static constexpr uint64_t kNetworkId = 3;
    static constexpr int64_t kBenchBase = 10075;
    static constexpr const char* kName = "NetworkClassDetectorVert";
    // This is the landscape runner's name, so the construction lines of both orientations carry
    // the same text.
    static constexpr const char* kCtorName = "NetworkClassDetector";
    static constexpr const char* kProduceInnerDesc = "Networks/NetworkClassDetectorVert:59:produce_inner";
    // class_detector_portrait_handler
    static DetectorResult decode(const ResourceMap& resources, const BoundBox<float>& roi);
};

using OuterTypeClassDetectorVert = OuterTypeDetector;
using InnerTypeClassDetectorVert = InnerTypeDetector;

// The class detector network (portrait, network id 3).
class NetworkClassDetectorVert : public DetectorNetworkRunner<ClassDetectorVertTraits> {
public:
    using DetectorNetworkRunner::DetectorNetworkRunner;
};
