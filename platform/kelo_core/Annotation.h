#pragma once

#include <cstdint>
#include <vector>

#include "kelo_core/BoundBox.h"

// Ground truth that travels with an image: what the simulator drew into it.
// Model functions read it instead of guessing from pixels, so that every
// decoder downstream runs on real tensors. All coordinates are normalised to
// the image the record belongs to, (0, 0) top-left, (1, 1) bottom-right.
struct AnnotatedHand {
    BoundBox<float> box;
    int gesture = 0;  // the hand-pose network's class index
};

struct AnnotatedObject {
    uint64_t kind = 0;  // the detector type bit (1 human, 2 cat, 4 dog, 8 horse, ...)
    int identity = 0;   // stable across frames for one subject
    BoundBox<float> box;
    bool hasHead = false;
    BoundBox<float> head;
    bool hasFace = false;
    BoundBox<float> face;
    std::vector<Point<float>> landmarks;  // five points: eyes, nose, mouth corners
    bool frontal = false;
    std::vector<AnnotatedHand> hands;
};

struct AnnotationRecord {
    std::vector<AnnotatedObject> objects;
    bool hasWhiteboard = false;
    Point<float> whiteboard[4];  // clockwise from top-left
    bool hasLaserSpot = false;
    Point<float> laserSpot;
    // Where the composition network would place the subject, when the
    // simulated scene asks for a point of its own (else the input's centre).
    bool hasCompositionPoint = false;
    Point<float> compositionPoint;

    bool empty() const { return objects.empty() && !hasWhiteboard && !hasLaserSpot; }

    // The record as seen by an image that shows the region `from` (normalised
    // to this record's image) stretched over the region `onto` (normalised to
    // the new image): crop-and-resize uses onto = (0, 0, 1, 1), a 2-D copy the
    // destination region. Objects whose box no longer meets the new image are
    // dropped; the others keep their coordinates unclipped, so that a model
    // function sees where a subject cut by the border really is. The laser
    // spot, a point without size here, is kept wherever it falls (also
    // outside the new image): the model function that gives it its size
    // decides whether it reaches into the image.
    AnnotationRecord transformed(const BoundBox<float>& from, const BoundBox<float>& onto) const;
};
