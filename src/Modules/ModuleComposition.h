#pragma once

#include <memory>

#include "Modules/Module.h"
#include "Networks/NetworkComposition.h"
#include "Networks/NetworkCompositionVert.h"

// The composition network in both orientations; the controller task makes
// its own, the module function serves any other user.
class ModuleComposition : public ModuleHybrid<NetworkComposition, NetworkCompositionVert> {
public:
    ModuleComposition();
};

// The process-wide module, made by whichever thread asks first (the others
// wait for it) and kept until the process ends.
std::shared_ptr<ModuleComposition> produce_composition_module();
