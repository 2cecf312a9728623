#pragma once

#include <glog/logging.h>

#include <functional>
#include <utility>

#include "kelo_core/Installed.h"

// The command handlers of a device live in the command layer above the
// devices. Start-up installs each device's registrar before the device is
// made, and the device's constructor runs it, so that the handlers are in
// place before the device's first packet.
template <class Device>
class HandlerRegistrar {
public:
    using Registrar = std::function<void(Device*)>;

    static void install(Registrar registrar) { slot().set(std::move(registrar)); }

    // Runs the installed registrar on `device`; without one the device has
    // no handlers (a process that never installed the command layer).
    static void run(Device* device, const char* name) {
        const auto registrar = slot().get();
        if (!registrar || !*registrar) {
            LOG(WARNING) << name << ": no command handlers installed.";
            return;
        }
        (*registrar)(device);
    }

private:
    static Installed<Registrar>& slot() {
        static Installed<Registrar> installed;
        return installed;
    }
};
