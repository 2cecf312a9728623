#pragma once

#include <map>

#include "kelo_model/ModelFunctions.h"

// The model functions of the tracker, composition, face alignment, face
// recognition, re-identification and hand-pose networks, by network id. Each
// reads the annotations of its input(s) (normalised to the network input)
// and writes what a trained network would:
//
// - tracker (29 landscape, 35 portrait): inputs template (first) and search
//   (second) crops of one window, output {1, 1, 1, >= 4}. It follows the
//   identity of the subject whose box centre lies nearest the template
//   crop's centre and writes d0..d3 so that the box coder (centre 0.5 +
//   0.1 d0, 0.5 + 0.1 d1; size exp(0.2 d2), exp(0.2 d3), relative to the
//   crop) gives that identity's box in the search crop. No subject, or a
//   subject gone from the search crop, gives d = 0 (the crop itself).
// - composition (2, 5): output {1, H, W, C}, C = 3 or 4. Per cell: channel
//   0 a score, 0.9 when the cell's centre lies on a subject, else 0;
//   channels 1 and 2 the composition point (x, y, normalised to the
//   input), the input's centre unless the annotations give a point of their
//   own; channel 3 (C = 4) a weight, 1 on a subject, else 0.
// - face alignment (6): output {1, H, W, 5} heat maps, one per landmark
//   (left eye, right eye, nose, left and right mouth corner) of the face
//   nearest the input's centre: 0.9 at the landmark's cell, 0 elsewhere. A
//   face without landmarks gets a frontal layout within its face box.
// - face recognition (7) and re-identification (8): output {1, 1, 1, L}, a
//   unit vector fixed per identity (and per network) for the face (7) or
//   the subject (8) nearest the input's centre; zeros when there is none.
// - hand pose (9): output {1, 1, 1, N} scores, 0.9 at the gesture class of
//   the hand nearest the input's centre, 0 elsewhere; all 0 without a hand.
void add_identity_models(std::map<int, ModelFunction>& functions);
