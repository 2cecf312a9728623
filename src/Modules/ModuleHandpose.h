#pragma once

#include <memory>

#include "Modules/Module.h"
#include "Networks/NetworkHandpose.h"

// The hand-pose classifier, one network for both orientations.
class ModuleHandpose : public Module<NetworkHandpose> {
public:
    ModuleHandpose();
};

// The process-wide module, made by whichever thread asks first (the others
// wait for it) and kept until the process ends.
std::shared_ptr<ModuleHandpose> produce_handpose_module();
