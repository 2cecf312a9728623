#pragma once

#include <map>

#include "kelo_model/ModelFunctions.h"

// The model functions of the whiteboard detectors (26 landscape, 27
// portrait) and the laser-spot detectors (32, 33), by network id.
//
// Whiteboard: outputs in pairs "<layer>_cls" {1, fh, fw, classes} and
// "<layer>_loc" {1, fh, fw, 8} (offsets shared by the classes) or
// {1, fh, fw, 8 x classes} (class k in channels 8k..8k+7). The annotated
// board goes, as class 0 with score kBoardScore, on the cell that holds the
// centre of its bounding box in the layer whose stride best fits its size;
// the cell's offsets are its corners (top-left, top-right, bottom-right,
// bottom-left: x then y) minus the cell's anchor, (column + 0.5, row + 0.5)
// x stride, in input pixels.
//
// Laser spot: the same pairs with four distances (left, top, right, bottom)
// per class set. The annotated spot becomes, as class 0, a box of
// kSpotRadius input pixels each way around it on the finest layer, also when
// only part of that box reaches into the input (a spot across a crop's edge
// is seen from both sides).
// Every other cell scores 0.
void add_board_models(std::map<int, ModelFunction>& functions);

constexpr float kBoardScore = 0.9f;
constexpr float kSpotScore = 0.8f;
constexpr float kSpotRadius = 6.0f;
