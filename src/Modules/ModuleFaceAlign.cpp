/*
 * Builds the single face-alignment runner through the shared factory and caches one module from
 * the first call.
 */
#include "Modules/ModuleFaceAlign.h"

#include "Modules/Factories.h"

ModuleFaceAlign::ModuleFaceAlign() {
    network = produce_NetworkSpecific<NetworkFaceAlign>(NetworkFaceAlign::kNetworkId,
                                                        "Modules/Module:44:ModuleFaceAlign");
}

std::shared_ptr<ModuleFaceAlign> produce_face_align_module() {
    static const auto module = std::make_shared<ModuleFaceAlign>();
    return module;
}
