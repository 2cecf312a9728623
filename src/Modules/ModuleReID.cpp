/*
 * Builds the re-identification module around its network and shares one instance process-wide.
 */
#include "Modules/ModuleReID.h"

#include "Modules/Factories.h"

ModuleReID::ModuleReID() {
    network = produce_NetworkSpecific<NetworkReID>(NetworkReID::kNetworkId, "Modules/Module:46:ModuleReID");
}

std::shared_ptr<ModuleReID> produce_reid_module() {
    static const auto module = std::make_shared<ModuleReID>();
    return module;
}
