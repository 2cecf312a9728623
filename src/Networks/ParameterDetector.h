#pragma once

#include "kelo_core/BoundBox.h"
#include "kelo_util/DetectorHandler.h"
#include "kelo_util/NetworkStore.h"

// The detector output handlers: each turns its network's output blobs into
// a detector result map (detector type bit to scored boxes normalised to
// the network input). Each owns one decoder, built on its first call from
// the parameter file named by its configuration keys "<prefix>/relativePath"
// (under the binary root), "<prefix>/encrypt" and "<prefix>/secret_id":
//
//   handler                           prefix
//     layer index: output pair (scores, distances)
//   ffd_handler                       "paramFFD"
//     feat4 0: (256, 128), feat3 1: (64, 32), feat2 2: (16, 8), feat1 3: (4, 2)
//   class_detector_landscape_handler  "paramClassDetectorHorizontal"
//   class_detector_portrait_handler   "paramClassDetectorVertical"
//     feat1 0: (64, 32), feat2 1: (16, 8), feat3 2: (4, 2)
//   part_detector_landscape_handler   "paramPartDetectorHorizontal"
//   part_detector_portrait_handler    "paramPartDetectorVertical"
//     feat1 0: (64, 32), feat2 1: (16, 8), feat3 2: (4, 2), feat4 3: (256, 128)
//
// A missing key or parameter file ends the process on that first call (not
// at start-up). After the build the handlers take no lock: two callers of
// one handler reach its decoder at once.
DetectorResult ffd_handler(const ResourceMap& resources, const BoundBox<float>& box);
DetectorResult class_detector_landscape_handler(const ResourceMap& resources, const BoundBox<float>& box);
DetectorResult class_detector_portrait_handler(const ResourceMap& resources, const BoundBox<float>& box);
DetectorResult part_detector_landscape_handler(const ResourceMap& resources, const BoundBox<float>& box);
DetectorResult part_detector_portrait_handler(const ResourceMap& resources, const BoundBox<float>& box);
