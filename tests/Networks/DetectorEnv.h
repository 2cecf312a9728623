#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kelo_core/Annotation.h"
#include "kelo_core/Image.h"

// Points this process's configuration, enum store and network catalogue at
// a copy of the bundled configuration (deploy/config/common) in a temporary
// directory, once per process; `extraNetworks` (a JSON object of id to
// network entry) is merged into the copy's network catalogue on that first
// call. Returns the copy's root (the binary root, slot 0).
const std::string& use_deploy_config(const std::string& extraNetworks = "{}");

// An NV12 image of `width` x `height` carrying `objects` as its annotations.
ImageBase::Ptr annotated_image(int width, int height, const std::vector<AnnotatedObject>& objects);

// An annotated subject of detector type `kind` at `box` (normalised).
AnnotatedObject subject(uint64_t kind, const BoundBox<float>& box);

// Decoded boxes lie within half a step of the distance blobs (1/16 input
// pixel) of the truth, for inputs up to 640 pixels, plus float rounding.
constexpr float kBoxTolerance = 0.5f / 16 / 288 + 1e-5f;
