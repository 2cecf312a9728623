#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Pipelines/FrameDumps.h"
#include "TaskFunc/Displayer.h"
#include "kelo_core/Clock.h"
#include "kelo_core/ImageYuv420sp.h"
#include "kelo_util/FrameReader.h"
#include "kelo_util/FrameResources.h"
#include "kelo_util/ParamCfg.h"

// The first stage of every frame, run pass by pass on the frame-reader
// worker's thread: a pass reads the next frame pair into the frame store as
// frame time (1), large image (2, from the camera only every
// "frameStep_large" frame ids) and small image (4), watches the read rate,
// saves the pair as JPEG files when asked to, optionally checks that both
// streams show the same picture, then commits and announces the frame and
// closes its overlay record.
//
// Configuration (a view with the reader's section): "pipelineName",
// "logTypeId", "frameStep" (must be 1), "frameStep_large"; from the main
// configuration "FrameReaderHisi/checkTwoStreamL1Distance" and
// "FrameReaderHisi/twoStreamL1DistanceMaxAllowed".
class PipelineReader {
public:
    using Ptr = std::shared_ptr<PipelineReader>;

    // What a reader works with; empty members are the process's.
    struct Collaborators {
        FrameReader::Ptr reader;
        FrameDetailDict::Ptr details;
        FrameResourceStore::Ptr store;
        Displayer::Ptr displayer;
        // The camera's frame rate to the service (0: none reported).
        std::function<uint16_t()> cameraFps;
        // Where the pairs go, and how many stay.
        FrameDumps::Ptr dumps;
    };

    PipelineReader(const ParamCfg::Ptr& cfg, std::shared_ptr<ResourceDepend> depend);
    PipelineReader(const ParamCfg::Ptr& cfg, std::shared_ptr<ResourceDepend> depend, Collaborators with);

    // One pass. Worker thread only.
    void run_once();
    // Ends a waiting read: the frame reader reads no more. Any thread.
    void stop();

    // Steps below 1 are taken as 1. Any thread.
    void set_frame_steps(int large, int small);
    int frame_step() const { return frameStep_.load(); }
    int frame_step_large() const { return frameStepLarge_.load(); }
    // A pass saves its pair: the next one, or the first once the last
    // requested pair is a second old; requests in between join it. Any thread.
    void request_dump() { dumpFrame_.store(true); }

    const std::string& name() const { return name_; }
    int64_t frame_id() const { return frameId_; }

private:
    void watchRate();
    void checkTwoStreams(const ImageBase& large, const ImageBase& small);

    std::string name_;
    int32_t logTypeId_ = 0;
    std::atomic<int32_t> frameStep_{1};
    std::atomic<int32_t> frameStepLarge_{1};
    std::shared_ptr<ResourceDepend> depend_;
    uint64_t ruIn_ = 0;
    uint64_t ruOut_ = 7;
    FrameResourceMap resources_;
    int64_t frameId_ = -1;
    int64_t lastLargeFid_ = -1;
    BoundBox<float> viewBox_;
    Clock<> clock_;
    FrameReader::Ptr pFrameReader_;
    Displayer::Ptr displayer_;
    std::atomic<bool> dumpFrame_{false};
    FrameDumps::Ptr dumps_;

    FrameDetailDict::Ptr details_;
    FrameResourceStore::Ptr store_;
    std::function<uint16_t()> cameraFps_;
    // Taken at the first pass.
    bool fromCameraKnown_ = false;
    bool fromCamera_ = true;
    bool checkTwoStreams_ = false;
    float twoStreamLimit_ = 0;
    ImageYuv420sp::Ptr comparison_;
};
