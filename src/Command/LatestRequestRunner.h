#pragma once

#include <functional>
#include <memory>

// Runs requests of one kind, where only the sender's latest wish matters (a
// work-mode change), one at a time as jobs of a worker pool. While one runs,
// at most one waits: a newer request takes the waiting one's place, and the
// waiting one is handed back as superseded. So a sender that asks faster than
// the requests run costs one waiting request, never a backlog, and what it
// asked for last runs next.
class LatestRequestRunner {
public:
    struct Request {
        // Runs on a worker-pool thread.
        std::function<void()> run;
        // A newer request took this one's place before it ran; called on the
        // newer request's submitting thread.
        std::function<void()> superseded;
        // The pool would not queue a job for it; called on the submitting thread.
        std::function<void()> refused;
    };

    // Queues `job` on the worker pool; false when the pool will not take it
    // (full or shutting down).
    using Post = std::function<bool(std::function<void()> job)>;

    explicit LatestRequestRunner(Post post);
    LatestRequestRunner(const LatestRequestRunner&) = delete;
    LatestRequestRunner& operator=(const LatestRequestRunner&) = delete;

    // Makes `request` the waiting one, superseding the one that waited, and
    // posts a job to run it unless a job of this runner is already queued or
    // running (that job runs it next). Safe from any thread.
    void submit(Request request);

private:
    struct Core;
    // Shared with the posted job, which may outlive the runner.
    std::shared_ptr<Core> core_;
};
