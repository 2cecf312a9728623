#pragma once

#include <memory>

#include "Modules/Module.h"
#include "Networks/NetworkFaceRecognition.h"

// Face recognition, one network for both orientations.
class ModuleFaceRecognition : public Module<NetworkFaceRecognition> {
public:
    ModuleFaceRecognition();
};

// The process-wide module, made by whichever thread asks first (the others
// wait for it) and kept until the process ends.
std::shared_ptr<ModuleFaceRecognition> produce_face_recognition_module();
