#pragma once

#include <memory>

#include "Modules/Module.h"
#include "Networks/NetworkFaceAlign.h"

// Face alignment, one network for both orientations.
class ModuleFaceAlign : public Module<NetworkFaceAlign> {
public:
    ModuleFaceAlign();
};

// The process-wide module, made by whichever thread asks first (the others
// wait for it) and kept until the process ends.
std::shared_ptr<ModuleFaceAlign> produce_face_align_module();
