#pragma once

class Camera;

// Registers the camera-private commands of command set 4 (448-466, 475, 477):
// the camera's status, zoom and view records, pushed (448, 463, 465) or
// answering the service's queries (449, 462, 464), which are stored in
// `camera`; the camera's requests to the service (factory reset 450, AI
// switches 451, the service's orientation 475, the manual zoom ratio 477);
// and the checkers of the acknowledges of the service's other camera
// commands. Called by the camera's constructor.
void register_camera_handler(Camera* camera);
