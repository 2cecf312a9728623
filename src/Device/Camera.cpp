#include "Device/Camera.h"

Camera* Camera::Instance() {
    static std::shared_ptr<Camera> instance(new Camera());  // private constructor
    return instance.get();
}

Camera::Camera() { register_handlers(); }

void Camera::register_handlers() {}
