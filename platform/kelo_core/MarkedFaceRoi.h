#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "kelo_core/BlobGeneral.h"
#include "kelo_core/BoundBox.h"
#include "kelo_core/Resource.h"

// The marked faces of a frame (resource 64), as face alignment and
// recognition left them; the face task replaces the list every frame.
class MarkedFaceRois : public ResourceBase {
public:
    // How far a face got through alignment.
    enum AlignStatus : int32_t {
        ALIGNED_UNKNOWN = 0,  // not aligned yet
        ALIGNED_VALID = 1,    // aligned and usable
        ALIGNED_INVALID = 2,  // aligned but rejected
    };

    // A face box graded by face alignment and, when usable, completed with its
    // feature by face recognition.
    struct MarkedFaceRoi {
        int32_t status = ALIGNED_UNKNOWN;
        // The crop box the alignment used, normalised to the frame.
        BoundBox<float> box;
        // Normalised to the frame, in the alignment network's channel order:
        // left eye, right eye, nose, left and right mouth corner.
        std::vector<Point<float>> landmarks;
        // Horizontal, then vertical degree (see alignDegree); 0, 0 unless computed.
        std::pair<float, float> align_degree{0.0f, 0.0f};
        std::shared_ptr<BlobGeneral<float>> feature;

        // How frontal the face is, each degree in 0..1 with 1 frontal, from the
        // five landmarks (left eye, right eye, nose, left and right mouth corner):
        //   horizontal = 1 - |dL - dR| / (dL + dR), dL and dR the x-distances
        //                from the nose to each eye (a turned head brings the nose
        //                nearer one eye);
        //   vertical   = min(a, b) / max(a, b), a the distance from the eye line
        //                (the eyes' mean y) down to the nose, b from the nose down
        //                to the mouth line (the mouth corners' mean y); a nodding
        //                head squeezes one of the two.
        // A zero denominator gives 0 for that degree, and so do fewer than five
        // landmarks.
        std::pair<float, float> alignDegree() const;
    };

    using Ptr = std::shared_ptr<MarkedFaceRois>;
    MarkedFaceRois() : ResourceBase("MarkedFaceRois", "MarkedFaceRois") {}

    std::vector<MarkedFaceRoi> faces;
};
