/*
 * Gives the landscape class detector its decoder and instantiates the shared runner template for
 * it, once, in this file.
 */
#include "Networks/NetworkClassDetector.h"

#include "Networks/DetectorRunnerImpl.h"
#include "Networks/ParameterDetector.h"

DetectorResult ClassDetectorTraits::decode(const ResourceMap& resources, const BoundBox<float>& roi) {
    return class_detector_landscape_handler(resources, roi);
}

template class DetectorNetworkRunner<ClassDetectorTraits>;
