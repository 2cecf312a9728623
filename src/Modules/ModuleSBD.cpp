/*
 * Makes the whiteboard-detector module and binds both of its orientation runners before any caller
 * can see it.
 */
#include "Modules/ModuleSBD.h"

#include "Modules/Factories.h"

std::shared_ptr<ModuleSBD> produce_sbd_module() {
    // Both runners are set inside the initialiser, so the static is published only once they are
    // bound.
    static const std::shared_ptr<ModuleSBD> module = [] {
        auto made = std::make_shared<ModuleSBD>();
        made->network = produce_NetworkSpecific<NetworkSBD>(NetworkSBD::kNetworkId,
                                                            "Modules/Module:39:produce_sbd_module");
        made->networkVert = produce_NetworkSpecific<NetworkSBDVert>(NetworkSBDVert::kNetworkId,
                                                                    "Modules/Module:40:produce_sbd_module");
        return made;
    }();
    return module;
}
