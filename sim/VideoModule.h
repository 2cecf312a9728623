#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "kelo_core/Clock.h"
#include "kelo_util/FrameRing.h"
#include "sim/CameraModule.h"
#include "sim/GimbalModule.h"
#include "sim/Requester.h"
#include "sim/RotatingFile.h"
#include "sim/Scene.h"

namespace devsim {

class CameraModule;
class GimbalModule;
class PacketLink;

// The camera's video pipeline: renders the scene from the simulated
// gimbal's pose and the camera's view into the large and small NV12
// pictures with their ground truth, and writes them into the frame ring
// (FrameRing.h) that the service's frame reader maps.
//
// Pacing:
// - real time: one frame per frame period on the time source, whether the
//   reader keeps up or not (a slow reader loses frames); the link steps the
//   devices with the time that passed.
// - lock-step: frame N+1 only after the reader acknowledged frame N. Before
//   rendering it, the link handles the packets already queued and steps the
//   gimbal and the camera by exactly one frame period, so that two runs of
//   one scene against the same service give the same frames. Frames come no
//   faster than real time unless `fast`.
//
// Owns the video thread: start() starts it, stop() (also the destructor)
// ends and joins it. Stop it before the link it steps.
class VideoModule {
public:
    struct Options {
        std::string ringPath;  // empty: <ipc_dir()>/frames.ring
        framering::PaceMode pace = framering::PaceMode::RealTime;
        uint32_t fps = 30;
        // The service reads frames in place and keeps the newest few
        // hundred milliseconds of them: a slot is written again only once
        // the service let go of it, so the ring holds more than that.
        uint32_t slots = 24;
        bool fast = false;
        std::string tracePath;  // one line per frame; empty: none
        // Bytes the trace file reaches before it becomes <tracePath>.1 and
        // a new one is begun.
        uint64_t traceMaxBytes = RotatingFile::kDefaultCapBytes;
        // A JPEG of the large picture with the ground truth and the view box
        // (Snapshot.h), rewritten every `snapshotEverySeconds` of camera time
        // (0: only the last frame, when the video stops); empty: none.
        std::string snapshotPath;
        double snapshotEverySeconds = 0;
    };

    // Picture sizes, landscape; portrait swaps them. The small stream is the
    // detectors' input size: their runners bind it in place, unscaled.
    static constexpr int kLargeWidth = 1920, kLargeHeight = 1080;
    static constexpr int kSmallWidth = 512, kSmallHeight = 288;

    VideoModule(Scene scene, Options options, PacketLink& link, std::shared_ptr<GimbalModule> gimbal,
                std::shared_ptr<CameraModule> camera);
    ~VideoModule();
    VideoModule(const VideoModule&) = delete;
    VideoModule& operator=(const VideoModule&) = delete;

    // Makes the ring and starts the video thread. Throws std::runtime_error
    // when the ring cannot be made.
    void start();
    // Ends the thread and removes the ring file. Idempotent.
    void stop();

    // The sequence of the newest frame written, 0 before the first.
    uint64_t published() const { return published_.load(); }
    // Real time: frames not written because the service still read the
    // slot they were due in.
    uint64_t dropped() const { return dropped_.load(); }

    // Lock-step only: holds the video between two frames. Once the reader
    // acknowledged frame `sequence` - 1 (>= 1), the video neither steps the
    // devices nor writes frame `sequence` until release(). Whatever a test
    // sends meanwhile reaches the service while it is idle, and its effects
    // on the devices are taken in the step before frame `sequence`, so that
    // two runs see it land between the same two frames. Replaces an earlier
    // hold that was not reached yet.
    void hold_before(uint64_t sequence);
    // Whether the video waits at the hold.
    bool held() const;
    void release();

    // The camera hands its newest large frame to the service for face
    // analysis (476, SYNC_CON from the camera) by the frame's physical
    // address in the ring, keeps that slot unchanged until the answer (the
    // video waits at most kHoldMs for it), and checks the answered faces
    // against the faces the scene drew into the frame (`tolerance`,
    // normalised). While the video runs. Nullopt before the first frame, while another hand-over
    // is on its way, or when no answer came within `timeoutMs`.
    struct FrameAnalysis {
        uint64_t sequence = 0;
        Answer answer;
        CameraModule::FaceCheck faces;
    };
    static constexpr int kHoldMs = 2000;
    std::optional<FrameAnalysis> analyseNewestFrame(Requester& requester, int timeoutMs, float tolerance);
    const std::string& ringPath() const { return options_.ringPath; }

    // Where the camera looks with the gimbal at `angles`: the scene's pan is
    // the negated yaw, its tilt the negated pitch.
    static CameraPose camera_pose(const GimbalModule::Axes& angles);

    // The trace line of a frame: time, gimbal pose, zoom, view box and each
    // subject's box in the picture (normalised to it).
    static std::string trace_line(uint64_t sequence, int64_t timeUs, const CameraPose& pose, float zoom,
                                  const BoundBox<float>& viewBox, const AnnotationRecord& truth);

private:
    void run();
    // Waits until the reader acknowledged `sequence`; false when stopping.
    bool waitForAcknowledge(uint64_t sequence);
    // Waits while a hold stops the video before `sequence`; false when stopping.
    bool waitWhileHeld(uint64_t sequence);
    // Waits until the slot of `sequence` is not held for an analysis, at
    // most kHoldMs; then the hold is dropped.
    void waitForRelease(uint64_t sequence);
    // Claims the slot of `sequence` from the reader's holds: real time
    // gives up at once (false: the frame is dropped), lock-step waits;
    // false also when stopping.
    bool claimSlot(uint64_t sequence);
    void writeFrame(uint64_t sequence);
    void writeSnapshot(uint64_t sequence);

    Scene scene_;
    Options options_;
    PacketLink& link_;
    std::shared_ptr<GimbalModule> gimbal_;
    std::shared_ptr<CameraModule> camera_;

    std::unique_ptr<framering::RingFile> ring_;
    std::unique_ptr<RotatingFile> trace_;
    uint64_t snapshotEveryFrames_ = 0;  // 0: none while running
    bool snapshotFailed_ = false;
    std::atomic<bool> running_{false};
    std::atomic<uint64_t> published_{0};
    std::atomic<uint64_t> dropped_{0};
    // The frame handed over for analysis (0: none): its slot is not written.
    std::mutex holdMutex_;
    std::condition_variable holdChanged_;
    uint64_t held_ = 0;
    // The frame the video is held before (0: none), and the one it waits
    // before (0: none) until it goes on.
    mutable std::mutex pauseMutex_;
    std::condition_variable pauseChanged_;
    uint64_t holdBefore_ = 0;
    uint64_t holding_ = 0;
    timesource::Sleeper sleeper_;
    std::thread thread_;
};

}  // namespace devsim
