#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kelo_core/BoundBox.h"
#include "kelo_core/Image.h"
#include "kelo_util/FrameRing.h"

namespace devsim {

// Pictures of what the camera sees, for a person to look at: the large
// picture as a JPEG with box outlines drawn over it.

struct DrawnBox {
    BoundBox<float> box;  // normalised to the picture
    Rgb colour;
    // Pixels the outline is drawn inside the box: boxes that coincide (the
    // service's on the ground truth) stay visible side by side.
    int inset = 0;
};

// The colours: the scene's ground truth, the camera's view box, and the
// service's own boxes (drawn by tools that read its overlay).
constexpr Rgb kTruthColour{0, 230, 0};
constexpr Rgb kViewBoxColour{255, 220, 0};
constexpr Rgb kServiceColour{255, 0, 255};

// The ground-truth box of every object of the slot, then its view box.
std::vector<DrawnBox> scene_boxes(const framering::SlotInfo& info);

// The NV12 picture with the outlines of `boxes` as a JPEG (4:2:0). False
// with the reason in `why`.
bool encode_snapshot(const uint8_t* nv12, int width, int height, int stride,
                     const std::vector<DrawnBox>& boxes, std::string& jpeg, std::string& why);

// Writes `bytes` under a temporary name beside `path` and renames it into
// place, so that a viewer never opens a half-written picture.
bool write_file_atomically(const std::string& path, const std::string& bytes, std::string& why);

// The large picture of a slot (a private copy: slotSize bytes from `slot`)
// with its scene boxes and `extra` drawn, written to `path` as a JPEG.
bool snapshot_slot(const uint8_t* slot, size_t slotSize, const std::vector<DrawnBox>& extra,
                   const std::string& path, std::string& why);

}  // namespace devsim
