#pragma once

#include <memory>

#include "Modules/Module.h"
#include "Networks/NetworkSBD.h"
#include "Networks/NetworkSBDVert.h"

// The whiteboard detector's landscape (26) and portrait (27) runners. Its
// user runs the portrait runner for an image at least as high as wide.
class ModuleSBD : public ModuleHybrid<NetworkSBD, NetworkSBDVert> {};

// The process-wide module, made by the first caller (others wait) and kept
// until the process ends.
std::shared_ptr<ModuleSBD> produce_sbd_module();
