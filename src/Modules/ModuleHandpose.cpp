/*
 * Builds the hand-pose module around its network and shares one instance process-wide.
 */
#include "Modules/ModuleHandpose.h"

#include "Modules/Factories.h"

ModuleHandpose::ModuleHandpose() {
    network = produce_NetworkSpecific<NetworkHandpose>(NetworkHandpose::kNetworkId,
                                                       "Modules/Module:47:ModuleHandpose");
}

std::shared_ptr<ModuleHandpose> produce_handpose_module() {
    // Initialised once; later calls return the same module.
    static const auto module = std::make_shared<ModuleHandpose>();
    return module;
}
