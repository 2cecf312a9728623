#pragma once

// The closed loop of following a subject: the real vordad beside the device
// simulator in this process (camera, gimbal and the camera's video of a
// scripted scene, in lock-step), on a temporary tree with its own socket
// directory. The simulator renders each frame from the gimbal pose the
// service's commands produced, and writes its per-frame trace, which the
// framing measures (FramingMeasures.h) read.
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sim/CameraModule.h"
#include "sim/GimbalModule.h"
#include "sim/PacketLink.h"
#include "sim/Scene.h"
#include "sim/VideoModule.h"
#include "support/ChildProcess.h"
#include "support/FramingMeasures.h"
#include "support/TempDir.h"

namespace closedloop {

// The AI service's command set, and the app as the sender of its commands.
constexpr int kAiCommandSet = 4;
constexpr int kDevApp = 11;
// Command 10 of the AI set: the work mode (payload: main mode, sub mode,
// preset flag); work mode 2 is TRACKING.
constexpr int kSetWorkMode = 10;
constexpr uint8_t kTrackingMode = 2;
// The gimbal's speed-and-angle command, and its pitch speed (bytes 2-3,
// little-endian hundredths of a degree per second).
constexpr int kGimbalSpeedMotorDegree = 10;

class ClosedLoop {
public:
    struct Options {
        std::string vordadPath;
        std::string deployDir;  // the bundled binary root, copied for the run
        devsim::Scene scene;
        // Lock-step at the service's own pace instead of at most real time.
        bool fast = false;
        // Changes the copy's configuration (default.json) before the start.
        std::function<void(nlohmann::json&)> configure;
        // Changes other files of the copied binary root (its path) before the start.
        std::function<void(const std::string&)> prepareRoot;
    };

    // Starts the simulator (router, camera, gimbal, video) and then vordad.
    // Throws std::runtime_error when the simulator cannot start.
    explicit ClosedLoop(Options options);
    // Ends vordad, then the video and the router.
    ~ClosedLoop();
    ClosedLoop(const ClosedLoop&) = delete;
    ClosedLoop& operator=(const ClosedLoop&) = delete;

    const std::string& dir() const { return dir_.path(); }
    ChildProcess& service() { return *service_; }
    devsim::PacketLink& router() { return *router_; }
    devsim::GimbalModule& gimbal() { return *gimbal_; }
    devsim::CameraModule& camera() { return *camera_; }
    devsim::VideoModule& video() { return *video_; }

    // Frames the camera published so far (the sequence of the newest).
    uint64_t frames() const;
    // Scene seconds of frame `sequence` (the first frame is at 0).
    static double frame_time(uint64_t sequence);
    // The sequence of the frame at scene second `t`.
    static uint64_t frame_at(double t);
    // Waits until frame `sequence` was published; false after `timeoutMs`.
    bool wait_for_frame(uint64_t sequence, int timeoutMs) const;

    // Holds the simulator between frames `sequence` - 1 and `sequence` (>= 2):
    // returns once the service acknowledged the one and the other is not yet
    // made; false (and no hold) after `timeoutMs`. A command sent in the hold,
    // and answered before release(), lands between the same two frames in
    // every run: the service is idle while it takes it, and the devices take
    // what it sent them in the step to frame `sequence`.
    bool hold_before(uint64_t sequence, int timeoutMs);
    void release();

    // Sends a SYNC_CON request of the AI command set from the app; returns
    // its SEQ, or nullopt when the service does not listen.
    std::optional<uint16_t> send_ai_command(int cmdid, const std::string& payload);
    // Waits for the service's acknowledge of `seq`.
    bool wait_for_answer(uint16_t seq, int timeoutMs, devsim::SimPacket* answer = nullptr) const;
    // Asks for work mode `mode` (sub mode 0, no preset) and waits for the
    // answer: true when it says done.
    bool ask_work_mode(uint8_t mode, int timeoutMs);

    // The human controller item's offset_x of the orientation in use, from the
    // service's settings file; nullopt until the service wrote it.
    std::optional<double> human_offset_x() const;

    // Ends the video (the service gets no further frame) and returns the
    // simulator's trace of every frame. Idempotent.
    std::vector<TracedFrame> finish();
    std::string trace_path() const { return dir_.path() + "/trace.jsonl"; }

private:
    std::string makeBinaryRoot() const;

    Options options_;
    TempDir dir_;
    std::unique_ptr<devsim::PacketLink> router_;
    std::shared_ptr<devsim::CameraModule> camera_;
    std::shared_ptr<devsim::GimbalModule> gimbal_;
    std::unique_ptr<devsim::VideoModule> video_;
    std::unique_ptr<ChildProcess> service_;
};

// A person (kind 1) of identity `id`, of the default angular size, on `path`.
devsim::Scene::Subject person(int id, std::vector<devsim::Scene::Keyframe> path);

// A crossing, in scene seconds and degrees: standing on the camera's axis
// until `start`, walking at `speed` degrees per second until `end`, standing,
// then stepping `step` degrees aside at once at `stepAt` and standing again.
struct Crossing {
    double start, end, speed, stepAt, step;
};
devsim::Scene::Subject crossing_person(int id, const Crossing& c);

}  // namespace closedloop
