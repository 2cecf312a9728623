/*
 * Gives the portrait class detector its decoder and instantiates the shared runner template for
 * it, once, in this file.
 */
#include "Networks/NetworkClassDetectorVert.h"

#include "Networks/DetectorRunnerImpl.h"
#include "Networks/ParameterDetector.h"

DetectorResult ClassDetectorVertTraits::decode(const ResourceMap& resources, const BoundBox<float>& roi) {
    return class_detector_portrait_handler(resources, roi);
}

template class DetectorNetworkRunner<ClassDetectorVertTraits>;
