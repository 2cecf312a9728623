#pragma once

#include "kelo_core/BoundBox.h"

// Subject distance from the size of its box, and a score in [0, 1] of how far
// off a subject is. Boxes are normalised to the frame; w and h are the box's
// width and height. A box of zero size gives an infinite distance and a NaN
// distance scores 1, since the score functions only compare downward.

// The factor (1.0) that the size-ratio estimates multiply by.
float get_factor_of_distance_prediction();

// 16.327 * sqrt(w * h)^-1.007 (square root in float, power in double).
float get_distance_of_bbox_face(const BoundBox<float>& box);
// 22.919 * sqrt(w * h)^-1.044 (square root in float, power in double).
float get_distance_of_bbox_head(const BoundBox<float>& box);
// The size-ratio estimates: constant / max(h, w) * factor.
float get_distance_of_bbox_hand(const BoundBox<float>& box);
float get_distance_of_bbox_cat(const BoundBox<float>& box);
float get_distance_of_bbox_dog(const BoundBox<float>& box);
float get_distance_of_bbox_horse(const BoundBox<float>& box);
// For any subject kind without its own estimate.
float get_distance_of_bbox_general(const BoundBox<float>& box);
// The smaller of the estimates by height and by width.
float get_distance_of_bbox_human(const BoundBox<float>& box);

// Dispatches on the result-message item type of the subject: 2 human, 3 cat,
// 4 dog, 5 horse, 6 face, 7 head, 8 hand; any other code the general estimate.
float get_distance_of_bbox(int type, const BoundBox<float>& box);

// 0 below 40, a ramp from 0 at 40 to 1 at 50, 1 from 50 on.
float get_distance_score_of_bbox(float distance);
// 0 below 55, 0.5 at 55 rising to 1 at 60, 1 from 60 on.
float get_distance_score_of_target(float distance);
