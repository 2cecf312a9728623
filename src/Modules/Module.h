#pragma once

#include <memory>

#include "Networks/NetworkClassDetector.h"
#include "Networks/NetworkClassDetectorVert.h"
#include "Networks/NetworkFFD.h"
#include "Networks/NetworkPartDetector.h"
#include "Networks/NetworkPartDetectorVert.h"

// The holder of the one runner of a network without an orientation twin.
template <typename N>
class Module {
public:
    virtual ~Module() = default;
    std::shared_ptr<N> network;
};

// The holder of a network's landscape and portrait runners. It never
// chooses: its user runs the portrait runner for an image narrower than
// high and the landscape runner otherwise.
template <typename N, typename NVert>
class ModuleHybrid {
public:
    virtual ~ModuleHybrid() = default;
    std::shared_ptr<N> network;
    std::shared_ptr<NVert> networkVert;
};

class ModuleFFD : public Module<NetworkFFD> {
public:
    ModuleFFD();
};

class ModuleClassDetector : public ModuleHybrid<NetworkClassDetector, NetworkClassDetectorVert> {
public:
    ModuleClassDetector();
};

class ModulePartDetector : public ModuleHybrid<NetworkPartDetector, NetworkPartDetectorVert> {
public:
    ModulePartDetector();
};

// The process-wide modules, made by whichever thread asks first (the
// others wait for it) and kept until the process ends.
std::shared_ptr<ModuleFFD> produce_ffd_module();
std::shared_ptr<ModuleClassDetector> produce_class_detector_module();
std::shared_ptr<ModulePartDetector> produce_part_detector_module();
