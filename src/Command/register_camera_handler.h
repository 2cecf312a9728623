#pragma once

class Camera;

// Registers the handlers through which the camera's answers and pushes reach
// `camera`: its status (448, 449), zoom status (462, 463) and view type
// (464, 465). Called by the camera's constructor.
void register_camera_handler(Camera* camera);
