#pragma once

#include <memory>

#include "Modules/Module.h"
#include "Networks/NetworkReID.h"

// Person re-identification, one network for both orientations.
class ModuleReID : public Module<NetworkReID> {
public:
    ModuleReID();
};

// The process-wide module, made by whichever thread asks first (the others
// wait for it) and kept until the process ends.
std::shared_ptr<ModuleReID> produce_reid_module();
