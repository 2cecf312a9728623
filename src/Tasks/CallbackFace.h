#pragma once

#include <memory>
#include <vector>

#include "TaskFunc/FaceValidator.h"
#include "kelo_core/Image.h"
#include "kelo_core/MarkedFaceRoi.h"
#include "kelo_util/DetectorHandler.h"

class ModuleFaceAlign;
class ModuleFaceRecognition;

// Gives the followed human target a face identity, once per frame of the
// face task (its pipeline thread only): learns the template while the target
// is alive, then finds the template's face in the frame to correct the body
// box of an alive target or to find a lost one again. Corrected boxes reach
// the tracker through its mailbox (TargetRoiUpdater); the target's face,
// re-identification and liveness parts are written back to the target store
// as the face callback (updater 5).
class CallbackFace {
public:
    // Reads the seven "Face_" tunables from the landscape parameter store.
    CallbackFace();
    explicit CallbackFace(std::shared_ptr<const FaceValidator> validator);

    // `rois`: the frame's boxes by detector type (1 bodies, 1024 faces; the
    // two entries are made when absent). Returns the faces aligned in this
    // call.
    std::vector<MarkedFaceRois::MarkedFaceRoi> run(DetectorResult& rois,
                                                   const std::shared_ptr<ImageBase>& pOrig,
                                                   const std::shared_ptr<ModuleFaceAlign>& align,
                                                   const std::shared_ptr<ModuleFaceRecognition>& recognition);

    const std::shared_ptr<const FaceValidator> validator;
};

// The process-wide callback, made on first use.
std::shared_ptr<CallbackFace> singleton_CallbackFace();
