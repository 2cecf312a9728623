#pragma once

#include <atomic>
#include <memory>

// The service's view of the camera process. Made at start-up; making it
// registers the camera's command handlers.
class Camera {
public:
    static Camera* Instance();

    // Whether the camera streams in landscape (true until it says otherwise).
    bool is_landscape() const { return landscape_.load(); }

    void register_handlers();

private:
    Camera();

    std::atomic<bool> landscape_{true};
};
