/*
 * Binds the portrait part detector's decoder to its traits and instantiates the shared detector
 * runner here.
 */
#include "Networks/NetworkPartDetectorVert.h"

#include "Networks/DetectorRunnerImpl.h"
#include "Networks/ParameterDetector.h"

DetectorResult PartDetectorVertTraits::decode(const ResourceMap& resources, const BoundBox<float>& roi) {
    return part_detector_portrait_handler(resources, roi);
}

template class DetectorNetworkRunner<PartDetectorVertTraits>;
