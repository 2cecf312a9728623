#pragma once

#include <cstdint>

#include "kelo_core/BoundBox.h"
#include "kelo_core/Image.h"

// Debug drawing into an NV12 image. Points are normalised to the image; the
// colour is RGB, converted to the image's samples. Sizes are fractions of the
// image width, at least one pixel. What falls outside the image is dropped.

// The outline of the rectangle with corners `p0` and `p1`, lines `width` thick
// (drawn inwards from the corners' edges).
void draw_rectangle(ImageBase& image, const Point<float>& p0, const Point<float>& p1, uint8_t r, uint8_t g,
                    uint8_t b, float width);

// A filled square of side `size` centred on `p`.
void draw_point(ImageBase& image, const Point<float>& p, uint8_t r, uint8_t g, uint8_t b, float size);
