#pragma once

#include <memory>

#include "Modules/Module.h"
#include "Modules/NetworkComposition.h"
#include "Modules/NetworkCompositionVert.h"

// The composition network in both orientations; the controller task makes
// its own, the module function serves any other user.
class ModuleComposition : public ModuleHybrid<NetworkComposition, NetworkCompositionVert> {
public:
    ModuleComposition();
};

// The process-wide module, made by whichever thread asks first (the others
// wait for it) and kept until the process ends.
std::shared_ptr<ModuleComposition> produce_composition_module();
