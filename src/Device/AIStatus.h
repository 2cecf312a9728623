#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "kelo_core/Buffer.h"
#include "kelo_core/EventPoller.h"

struct TargetProperty;

// AIDeviceStatus, the AI status record as the host and the camera read it.
//
//   byte  field           meaning
//   0     enable          the AI is switched on (1) or off (0)
//   1     ready           start-up has finished (1)
//   2     main_mode       work mode; as sent, the work-mode manager's current one
//   3     sub_mode        sub mode of the work mode
//   4     enable_refound  a lost target may be found again by face or body (1)
//   5     24 bytes        reserved, zero
struct AIDeviceStatus {
    uint8_t enable = 0;
    uint8_t ready = 0;
    uint8_t main_mode = 0;
    uint8_t sub_mode = 0;
    uint8_t enable_refound = 0;
    std::array<uint8_t, 24> reserved{};
};
static_assert(sizeof(AIDeviceStatus) == 29, "the status record is 29 bytes on the wire");

// The service's version, least significant number first; its text is the
// four numbers from the last to the first, joined by ".".
struct AIDeviceVersion {
    std::array<uint8_t, 4> bytes{};
};
static_assert(sizeof(AIDeviceVersion) == 4, "the version is 4 bytes on the wire");

// The AI service's own state as the host application and the camera see it,
// and the service's notifications about it. Process-wide, made on first
// Instance() (at the end of start-up at the latest); making it registers the
// AI status commands (set 4, ids 1 to 10), pushes the simplified status once
// to the app and starts two 1 s timers on pool pollers: the simplified status
// to the camera, and a probe that takes and releases the gimbal's and then the
// camera's status lock.
//
// `status` and `version` are read and changed field by field under their
// recursive mutexes; no method holds one of them while it takes a foreign lock.
class AIStatus {
public:
    // The notification and command ids of command set 4.
    static constexpr int kCmdGetVersion = 1;
    static constexpr int kCmdGetStatus = 2;
    static constexpr int kNotifyStatus = 3;
    static constexpr int kCmdGetSimplifiedStatus = 4;
    static constexpr int kNotifySimplifiedStatus = 5;
    static constexpr int kFrameResultAck = 6;
    static constexpr int kCmdGetTarget = 7;
    static constexpr int kNotifyTarget = 8;
    static constexpr int kCmdSetAiEnabled = 9;
    static constexpr int kCmdSetWorkMode = 10;
    static constexpr int kNotifyEvent = 13;
    static constexpr int kNotifyAiReady = 256;

    static constexpr float kTimerPeriodS = 1.0f;
    static constexpr size_t kSimplifiedSize = 12;

    static AIStatus* Instance();
    AIStatus(const AIStatus&) = delete;
    AIStatus& operator=(const AIStatus&) = delete;

    void set_ready(bool ready);
    // The record's `enable` (the AI-enable command, the gimbal's sleep and wake).
    void set_enable(bool enable);
    bool is_enabled() const;
    bool is_ready() const;

    // Changes the work mode synchronously on the caller's thread; true when
    // the work-mode manager took the new mode.
    bool set_workmode(unsigned char main_mode, unsigned char sub_mode, bool preset_triggered);
    // Kept for callers that pass completion callbacks: does nothing, false.
    bool set_workmode(unsigned char main_mode, unsigned char sub_mode, const std::function<void()>& on_done,
                      const std::function<void()>& on_fail);
    // Tells the frame reader and the options the orientation of the picture;
    // the options' switch result.
    bool set_view(bool landscape);

    // The 29-byte record as sent: a copy with the current work mode in byte 2.
    Buffer::Ptr get_status_buf();
    // The 12-byte simplified status (see AIStatus.cpp for its layout).
    std::array<uint8_t, kSimplifiedSize> get_simplified_status() const;
    Buffer::Ptr get_simplified_status_buf() const;

    // Notifications: NON packets of set 4 from the AI to `receiver`.
    void notify_status(int receiver);
    void notify_simplified_status(int receiver);
    // The target with the lowest id (01 + its record, also pushed to the
    // private TCP clients), or 00 without targets.
    void notify_target(int receiver);
    // The event byte and then the data's bytes (none when null).
    void notify_event(unsigned char event, const Buffer::Ptr& data, int receiver);
    void notify_ai_ready(int receiver);

    // The AI status commands 1 to 10; the constructor calls it.
    void register_handlers();

    std::shared_ptr<Timer> simplified_timer;
    std::shared_ptr<Timer> probe_timer;
    AIDeviceStatus status;
    mutable std::recursive_mutex status_mutex;
    AIDeviceVersion version;
    mutable std::recursive_mutex version_mutex;

private:
    AIStatus();
};

// The target record: 21 bytes.
//
//   byte  width        content
//   0     u8           the body box's real flag
//   1     u8           the alive flag
//   2     u8           1 when the face holds a face template
//   3     u8           1 when the body box's SelectType is not 0 (POINT)
//   4     u8           the tracked subject type, low byte
//   5     4 x float32  the body box x0, y0, x1, y1 (normalised), as in memory
int serialize_target_size();
Buffer::Ptr to_buffer(const TargetProperty& prop);
// The target notification's and the target command's payload: 01 and the
// record of the target with the lowest id, or the single byte 00.
Buffer::Ptr first_target_payload();

// "enable", "ready", "enable_refound" as the texts "true"/"false";
// "main_mode", "sub_mode" as numbers; "version" as its text.
nlohmann::json to_json(const AIDeviceStatus& status, const AIDeviceVersion& version);
// "real", "alive", "face_template" as "true"/"false", "st_type", "cst_type"
// and "location" ("<cx, cy, w, h>" with six decimals).
nlohmann::json to_json(const TargetProperty& prop);
