#pragma once

#include <map>

#include "kelo_model/ModelFunctions.h"

// The model functions of the detector networks, by network id: the class
// detectors (0 landscape, 3 portrait), the part detectors (1, 4) and the
// face detector (34). Each writes, for every annotated subject of a type it
// detects, one confident cell on the output layer whose stride fits the
// subject's size (the next-best layer when that cell already holds a
// subject: a cell's distances serve all its classes), in the layout
// DetectorHandler decodes:
//   outputs come in pairs "<layer>_cls" {1, fh, fw, types} and
//   "<layer>_loc" {1, fh, fw, 4}; the layer's stride is the input size over
//   the feature-map size (rounded, the larger of the two axes, so a map of
//   ceil(H / stride) rows keeps its stride); the subject's centre picks the
//   cell, whose anchor lies at (column + 0.5, row + 0.5) x stride; the
//   distances from the anchor to the left, top, right and bottom edges are
//   in input pixels. Every other cell scores 0.
// The class channels, in order: class detectors 1 human, 2 cat, 4 dog,
// 8 horse; part detectors 1024 face, 2048 head, 4096 hand; face detector
// 1024 face.
void add_detector_models(std::map<int, ModelFunction>& functions);
