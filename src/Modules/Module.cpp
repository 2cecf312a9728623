/*
 * Builds each module's runners through the shared factory, landscape before portrait, and hands
 * out one cached instance per module type. A missing network ends the process inside the
 * constructor, so the first call of the matching produce function never returns, and a missing
 * landscape network ends it before the portrait one is asked for.
 */
#include "Modules/Module.h"

#include "Modules/Factories.h"

ModuleFFD::ModuleFFD() {
    network = produce_NetworkSpecific<NetworkFFD>(NetworkFFD::kNetworkId, "Modules/Module:48:ModuleFFD");
}

ModuleClassDetector::ModuleClassDetector() {
    // Both runners get the same place text, so the end message tells them apart only by the
    // network name.
    const char* const desc = "Modules/Module:84:ModuleClassDetector";
    network = produce_NetworkSpecific<NetworkClassDetector>(NetworkClassDetector::kNetworkId, desc);
    networkVert =
        produce_NetworkSpecific<NetworkClassDetectorVert>(NetworkClassDetectorVert::kNetworkId, desc);
}

ModulePartDetector::ModulePartDetector() {
    const char* const desc = "Modules/Module:85:ModulePartDetector";
    network = produce_NetworkSpecific<NetworkPartDetector>(NetworkPartDetector::kNetworkId, desc);
    networkVert = produce_NetworkSpecific<NetworkPartDetectorVert>(NetworkPartDetectorVert::kNetworkId, desc);
}

std::shared_ptr<ModuleFFD> produce_ffd_module() {
    static const auto module = std::make_shared<ModuleFFD>();
    return module;
}

std::shared_ptr<ModuleClassDetector> produce_class_detector_module() {
    static const auto module = std::make_shared<ModuleClassDetector>();
    return module;
}

std::shared_ptr<ModulePartDetector> produce_part_detector_module() {
    static const auto module = std::make_shared<ModulePartDetector>();
    return module;
}
