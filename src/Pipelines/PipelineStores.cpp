/*
 * Builds and runs the service's pipeline workers. Each name under "PipelineStores" becomes a
 * thread that repeats one pass, either of the frame reader (for kFrameReaderName) or of a task
 * pipeline, and all workers share one handshake. The process-wide store is made on first use of
 * any free function here. It is stopped once: the handshake is shut down, every pipeline and
 * reader is stopped, then each worker is joined. The free functions find workers by kind and name
 * to change frame steps or request a dump.
 */
#include "Pipelines/PipelineStores.h"

#include <glog/logging.h>
#include <pthread.h>
#include <sched.h>

#include <mutex>

#include "kelo_core/EventPoller.h"
#include "kelo_util/DatabaseOrdered.h"

namespace {

// The view a pipeline reads: its section, with the worker's own keys on top.
ParamCfg::Ptr pipelineView(const ParamCfg::Ptr& cfg, const std::string& name,
                           const std::vector<std::pair<std::string, std::string>>& inserted) {
    // The worker's keys are added to the ordered view of the pipeline's section, so the pipeline
    // reads its name and steps under the keys it expects.
    auto overlay = std::make_shared<DatabaseOrdered>(cfg->view(name + "/"));
    for (const auto& [key, value] : inserted) overlay->insert(key, value, false);
    return std::make_shared<ParamCfg>(overlay, "");
}

}  // namespace

PipelineWorker::PipelineWorker(const ParamCfg::Ptr& cfg, const std::string& name,
                               std::shared_ptr<ResourceDepend> depend)
    : name_(name), depend_(std::move(depend)) {
    // The steps live under PipelineStores/<name>/, not in the pipeline's own section, and are
    // passed into the view as text.
    const std::string stores = "PipelineStores/" + name + "/";
    if (name == kFrameReaderName) {
        LOG(WARNING) << "Create FrameReader.";
        const int step = cfg->select_single<int>(stores + "frameStep", true, 0);
        const int stepLarge = cfg->select_single<int>(stores + "frameStep_large", true, 0);
        reader_ =
            std::make_shared<PipelineReader>(pipelineView(cfg, name,
                                                          {{"pipelineName", name},
                                                           {"frameStep", std::to_string(step)},
                                                           {"frameStep_large", std::to_string(stepLarge)}}),
                                             depend_);
    } else {
        LOG(WARNING) << "Create Pipe: " << name;
        const int step = cfg->select_single<int>(stores + "frameStep", true, 0);
        pipeline_ = std::make_shared<Pipeline>(
            pipelineView(cfg, name, {{"pipelineName", name}, {"frameStep", std::to_string(step)}}), depend_);
    }
    // Runs after the pipeline or reader exists, since the thread's first pass uses it at once.
    start(cfg);
}

// Without a configuration, start sets no scheduling policy. run uses the reader when one is given,
// else the pipeline.
PipelineWorker::PipelineWorker(std::string name, Pipeline::Ptr pipeline, PipelineReader::Ptr reader,
                               std::shared_ptr<ResourceDepend> depend)
    : name_(std::move(name)),
      pipeline_(std::move(pipeline)),
      reader_(std::move(reader)),
      depend_(std::move(depend)) {
    start(nullptr);
}

void PipelineWorker::start(const ParamCfg::Ptr& cfg) {
    // Set before the thread starts, so run's first check sees it true.
    running_.store(true);
    thread_ = produce_Thread([this] { run(); }, name_);
    if (!cfg) return;
    const std::string stores = "PipelineStores/" + name_ + "/";
    const std::string policy = cfg->select_single(stores + "policy", true, "");
    const int priority = cfg->select_single<int>(stores + "priority", true, 0);
    int native = -1;
    // An empty or unknown policy leaves native at -1, and so does a negative priority; either way
    // the change is skipped with a warning. A failing pthread_setschedparam, such as a real-time
    // policy without the privilege, is fatal.
    if (policy == "FIFO") native = SCHED_FIFO;
    if (policy == "RR") native = SCHED_RR;
    if (policy == "OTHER") native = SCHED_OTHER;
    if (priority >= 0 && native >= 0) {
        sched_param param{};
        param.sched_priority = priority;
        const int ec = pthread_setschedparam(thread_.native_handle(), native, &param);
        CHECK(ec == 0) << "pthread_setschedparam failed: " << ec;
    } else {
        LOG(WARNING) << "skip thread sched params for " << name_;
    }
    LOG(WARNING) << "PipelineWorker ctor";
}

PipelineWorker::~PipelineWorker() {
    stop();
    LOG(WARNING) << "PipelineWorker dtor";
}

// A pass that blocks returns only once stop wakes it, after which the cleared flag ends the loop.
void PipelineWorker::run() {
    while (running_.load()) {
        if (reader_) {
            reader_->run_once();
        } else {
            pipeline_->run_once();
        }
    }
}

// Shutting down the handshake here ends it for every worker that shares it. A second call finds
// the thread already joined.
void PipelineWorker::stop() {
    running_.store(false);
    if (depend_) depend_->shutdown();
    if (pipeline_) pipeline_->stop();
    if (reader_) reader_->stop();
    if (thread_.joinable()) thread_.join();
}

// ---- the store --------------------------------------------------------------------

namespace {

// The workers in configuration order and their shared handshake; stopped makes stop run once,
// whether from stop_PipelineStores or the destructor.
struct Store {
    std::shared_ptr<ResourceDepend> depend;
    std::vector<std::shared_ptr<PipelineWorker>> workers;
    std::once_flag stopped;

    Store() : depend(std::make_shared<ResourceDepend>()) {
        // The tasks below change the frame gaps of these pipelines through
        // the setter they own.
        install_frame_gap_setter(set_frame_gap_of_pipe);
        const auto cfg = singleton_ParamCfg();
        for (const auto& name : cfg->select_multi_local("PipelineStores", true, {})) {
            workers.push_back(std::make_shared<PipelineWorker>(cfg, name, depend));
        }
    }
    ~Store() { stop(); }

    void stop() {
        std::call_once(stopped, [this] {
            // Wake every waiter first, so that no worker waits for another.
            depend->shutdown();
            for (const auto& w : workers) {
                if (w->pipeline()) w->pipeline()->stop();
                if (w->reader()) w->reader()->stop();
            }
            for (const auto& w : workers) w->stop();
        });
    }
};

// Built on the first call as a function-local static; its destructor stops the workers at exit.
Store& store() {
    static Store s;
    return s;
}

}  // namespace

std::vector<std::shared_ptr<PipelineWorker>> get_PipelineStores() {
    return store().workers;
}

void stop_PipelineStores() {
    store().stop();
}

// Changes every task pipeline with this name and skips the reader; a step below 1 or no matching
// pipeline is fatal.
void set_frame_gap_of_pipe(const std::string& name, int gap) {
    CHECK(gap >= 1);
    bool found = false;
    for (const auto& worker : store().workers) {
        if (worker->reader()) continue;
        CHECK(worker->pipeline()) << "Found empty pipeline worker.";
        if (worker->pipeline()->name() != name) continue;
        worker->pipeline()->set_frame_step(gap);
        found = true;
    }
    CHECK(found) << "No pipeline work is named as " << name;
}

// With duplicate names, the last match is read.
int get_frame_gap_of_pipe(const std::string& name) {
    Pipeline::Ptr pipe;
    for (const auto& worker : store().workers) {
        if (worker->reader()) continue;
        CHECK(worker->pipeline()) << "Found empty pipeline worker.";
        if (worker->pipeline()->name() == name) pipe = worker->pipeline();
    }
    CHECK(pipe) << "No pipeline work is named as " << name;
    return pipe->frame_step();
}

// Only the first reader worker is changed; with no reader this does nothing.
void set_frame_reader_gap(int large, int small) {
    CHECK(large >= 1);
    CHECK(small >= 1);
    for (const auto& worker : store().workers) {
        if (!worker->reader()) continue;
        worker->reader()->set_frame_steps(large, small);
        return;
    }
}

// The first reader serves the request at its next pass that the dumps allow; with no reader
// nothing happens.
void dump_frame_reader_image() {
    for (const auto& worker : store().workers) {
        if (!worker->reader()) continue;
        worker->reader()->request_dump();
        return;
    }
}
