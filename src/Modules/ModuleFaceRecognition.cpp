/*
 * Builds the face-recognition module by fetching its network by id, and hands out one shared
 * instance of it.
 */
#include "Modules/ModuleFaceRecognition.h"

#include "Modules/Factories.h"

ModuleFaceRecognition::ModuleFaceRecognition() {
    network = produce_NetworkSpecific<NetworkFaceRecognition>(NetworkFaceRecognition::kNetworkId,
                                                              "Modules/Module:45:ModuleFaceRecognition");
}

std::shared_ptr<ModuleFaceRecognition> produce_face_recognition_module() {
    // Made once, on the first call; every later call returns the same pointer.
    static const auto module = std::make_shared<ModuleFaceRecognition>();
    return module;
}
