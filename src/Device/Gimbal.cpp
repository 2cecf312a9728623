#include "Device/Gimbal.h"

Gimbal* Gimbal::Instance() {
    static std::shared_ptr<Gimbal> instance(new Gimbal());  // private constructor
    return instance.get();
}

Gimbal::Gimbal() {
    register_handlers();
}

void Gimbal::register_handlers() {}
