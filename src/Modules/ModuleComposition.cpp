/*
 * Builds the composition runners, landscape then portrait, through the shared factory, and caches
 * one module from the first call of the produce function.
 */
#include "Modules/ModuleComposition.h"

#include "Modules/Factories.h"

ModuleComposition::ModuleComposition() {
    const char* const desc = "Modules/Module:86:ModuleComposition";
    network = produce_NetworkSpecific<NetworkComposition>(NetworkComposition::kNetworkId, desc);
    networkVert = produce_NetworkSpecific<NetworkCompositionVert>(NetworkCompositionVert::kNetworkId, desc);
}

std::shared_ptr<ModuleComposition> produce_composition_module() {
    static const auto module = std::make_shared<ModuleComposition>();
    return module;
}
