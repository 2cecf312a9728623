#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Pipelines/Pipeline.h"
#include "Pipelines/PipelineReader.h"
#include "kelo_util/FrameResources.h"
#include "kelo_util/ParamCfg.h"

// Owns one pipeline, the frame reader's ("PipeFrameReader") or a task
// pipeline, and the thread, named after the worker, that runs its passes
// one after the other. The thread starts in the constructor, optionally
// under a real-time policy ("PipelineStores/<name>/policy" FIFO, RR or
// OTHER with a "priority" of 0 or more). stop() ends it (the destructor
// calls it): it shuts the shared handshake and the frame reader down, so it
// belongs to the end of the pipelines' life.
class PipelineWorker {
public:
    using Ptr = std::shared_ptr<PipelineWorker>;

    // `cfg` is the main configuration.
    PipelineWorker(const ParamCfg::Ptr& cfg, const std::string& name, std::shared_ptr<ResourceDepend> depend);
    // Over a pipeline made by the caller (tests); the thread starts at once.
    PipelineWorker(std::string name, Pipeline::Ptr pipeline, PipelineReader::Ptr reader,
                   std::shared_ptr<ResourceDepend> depend);
    ~PipelineWorker();
    PipelineWorker(const PipelineWorker&) = delete;
    PipelineWorker& operator=(const PipelineWorker&) = delete;

    const std::string& name() const { return name_; }
    const Pipeline::Ptr& pipeline() const { return pipeline_; }
    const PipelineReader::Ptr& reader() const { return reader_; }
    // The native handle of the worker's thread.
    std::thread::native_handle_type native_handle() { return thread_.native_handle(); }

    // The thread runs (until stop()).
    bool running() const { return running_.load(); }
    // The thread body: passes until stop().
    void run();
    // Idempotent; joins the thread.
    void stop();

    static constexpr const char* kFrameReaderName = "PipeFrameReader";

private:
    void start(const ParamCfg::Ptr& cfg);

    std::string name_;
    Pipeline::Ptr pipeline_;
    PipelineReader::Ptr reader_;
    std::shared_ptr<ResourceDepend> depend_;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

// The configured pipelines ("PipelineStores" in the main configuration), in
// list order; the first call builds and starts them, later calls copy the
// list. They run until stop_PipelineStores() or the end of the process.
std::vector<std::shared_ptr<PipelineWorker>> get_PipelineStores();
// Stops and joins every worker of the store (orderly exit). Idempotent.
void stop_PipelineStores();

// The frame step of every task pipeline called `name`. A gap below 1, or a
// name no task pipeline has, is a broken contract (fatal).
void set_frame_gap_of_pipe(const std::string& name, int gap);
int get_frame_gap_of_pipe(const std::string& name);
// The frame reader's steps (each at least 1, fatal otherwise).
void set_frame_reader_gap(int large, int small);
// The frame reader saves its next frame pair as JPEG files.
void dump_frame_reader_image();
