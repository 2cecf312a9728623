#pragma once

#include "Command/register_ai_handler.h"

// The command registrars start-up runs, in its order, once per test process:
// the registry refuses a second registration of a command.
inline void registerStartUpHandlersOnce() {
    static const bool registered = [] {
        register_ai_other_handlers();
        register_aux_handlers();
        register_options_handlers();
        return true;
    }();
    (void)registered;
}
