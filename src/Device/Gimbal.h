#pragma once

#include <memory>

// The service's view of the gimbal. Made at start-up; making it registers
// the gimbal's command handlers.
class Gimbal {
public:
    static Gimbal* Instance();

    void register_handlers();

private:
    Gimbal();
};
