#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

// The AI service's own state as the host and the camera see it, and the
// notifications about it. Made at the end of start-up at the latest; making
// it registers the AI status commands.
class AIStatus {
public:
    // AIDeviceStatus: 29 bytes.
    struct Status {
        uint8_t enable = 1;
        uint8_t ready = 0;
        uint8_t main_mode = 0;
        uint8_t sub_mode = 0;
        uint8_t enable_refound = 1;
        std::array<uint8_t, 24> reserved{};
    };

    static AIStatus* Instance();

    // The record's `enable`: whether the AI runs (the gimbal's sleep
    // switches it off, the following wake on again).
    void set_enable(bool enable);
    bool is_enabled() const;
    void set_ready(bool ready);
    bool is_ready() const;
    // The AI-ready notice (command 256, no payload) to `receiver`.
    void notify_ai_ready(int receiver);

    void register_handlers();

private:
    AIStatus();

    Status status;
    mutable std::recursive_mutex status_mutex;
    std::array<uint8_t, 4> version{};
    mutable std::recursive_mutex version_mutex;
};
