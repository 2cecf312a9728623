/*
 * Passes the camera, gimbal and AI status handler registration functions to each type's
 * HandlerRegistrar.
 */
#include "Command/DeviceHandlers.h"

#include "Command/register_ai_handler.h"
#include "Command/register_camera_handler.h"
#include "Command/register_gimbal_handler.h"
#include "Device/AIStatus.h"
#include "Device/Camera.h"
#include "Device/Gimbal.h"
#include "Device/HandlerRegistrar.h"

void install_device_handlers() {
    HandlerRegistrar<Camera>::install(register_camera_handler);
    HandlerRegistrar<Gimbal>::install(register_gimbal_handler);
    HandlerRegistrar<AIStatus>::install(register_ai_common_handler);
}
