/*
 * Binds the landscape part detector's decoder to its traits and instantiates the shared detector
 * runner here.
 */
#include "Networks/NetworkPartDetector.h"

#include "Networks/DetectorRunnerImpl.h"
#include "Networks/ParameterDetector.h"

DetectorResult PartDetectorTraits::decode(const ResourceMap& resources, const BoundBox<float>& roi) {
    return part_detector_landscape_handler(resources, roi);
}

template class DetectorNetworkRunner<PartDetectorTraits>;
