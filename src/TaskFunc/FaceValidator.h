#pragma once

#include <memory>
#include <vector>

#include "UserInfo/TargetProperty.h"
#include "kelo_core/BlobGeneral.h"
#include "kelo_core/BoundBox.h"
#include "kelo_core/Image.h"
#include "kelo_core/MarkedFaceRoi.h"

class ModuleFaceAlign;
class ModuleFaceRecognition;

// Decides on the face identity of a target: learns the face template from
// the one face inside the target's body (`model`) and finds the template's
// face anywhere in the frame (`validate`). Its seven tunables come from the
// landscape parameter store, keys "Face_<field>" (CallbackFace reads them).
// Boxes are normalised to the frame; similarities are cosines (-1..1).
struct FaceValidator {
    // Share (0..1) of a face box that must lie in a body box for the face to
    // belong to it (coverage > value).
    float Face2BodyMinCov = 0;
    // L2 norm a face feature must exceed to become a template or to score.
    float L2NormMinForCreateModel = 0;
    // Kept with the others; no rule consults it.
    bool Online_UpdateModel = false;
    // Similarity above which a face matches the template.
    float MatchedMinSimilarity = 0;
    // Least face box area (normalised units) for a face to be considered.
    float ActiveMinArea = 0;
    // In the whole-frame search, consider only faces that align.
    bool UseAlign4Validate = false;
    // An alive target's body box is corrected only when its IoU with the
    // matched body is below this.
    float BodyMaxIOUForUpdateLocation = 0;

    // Results of model and validate.
    static constexpr int kNothing = 0;
    static constexpr int kMatched = 1;       // model: matches, or learned as the template
    static constexpr int kMismatch = -1;     // model: no match; validate: nothing found after -2
    static constexpr int kOtherPerson = -2;  // model: aligned, valid feature, similarity below 0.1
    static constexpr int kCorrected = 3;     // validate: alive target's body box corrected
    static constexpr int kRefound = 4;       // validate: lost target found again

    // The one face inside the alive target's body: learns the template when
    // there is none, else compares with it. The aligned face goes to `marked`.
    int model(TargetProperty& target, const std::shared_ptr<ImageBase>& image,
              const std::vector<BoundBox<float>>& faces, const std::shared_ptr<ModuleFaceAlign>& align,
              const std::shared_ptr<ModuleFaceRecognition>& recognition,
              std::vector<MarkedFaceRois::MarkedFaceRoi>* marked) const;
    // The template's face among all faces of the frame, and the body under it.
    int validate(TargetProperty& target, const std::shared_ptr<ImageBase>& image,
                 const std::vector<BoundBox<float>>& faces, const std::vector<BoundBox<float>>& bodies,
                 const std::shared_ptr<ModuleFaceAlign>& align,
                 const std::shared_ptr<ModuleFaceRecognition>& recognition,
                 std::vector<MarkedFaceRois::MarkedFaceRoi>* marked) const;
};

// The L2 norm of the first feature, of the second, and their cosine
// similarity (not a number when a norm is 0). The features must have equal
// lengths (fatal otherwise).
std::vector<float> getFaceSimilarity(std::shared_ptr<BlobGeneral<float>> feat1,
                                     std::shared_ptr<BlobGeneral<float>> feat2);
