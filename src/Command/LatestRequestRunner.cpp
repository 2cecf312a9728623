#include "Command/LatestRequestRunner.h"

#include <glog/logging.h>

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

struct LatestRequestRunner::Core {
    Post post;
    std::mutex mutex;
    std::optional<Request> waiting;
    // A job of this runner is queued or running; it takes the waiting request.
    bool active = false;

    // The posted job: runs the waiting requests until none is left.
    static void drain(const std::shared_ptr<Core>& core);
    // Takes the waiting request out; clears `active` when there is none.
    std::optional<Request> next();
};

std::optional<LatestRequestRunner::Request> LatestRequestRunner::Core::next() {
    std::lock_guard<std::mutex> lock(mutex);
    std::optional<Request> taken;
    taken.swap(waiting);
    if (!taken) active = false;
    return taken;
}

void LatestRequestRunner::Core::drain(const std::shared_ptr<Core>& core) {
    while (std::optional<Request> request = core->next()) {
        if (!request->run) continue;
        // The job must go on to the next request whatever this one does, or
        // `active` would stay set and nothing would run again.
        try {
            request->run();
        } catch (const std::exception& e) {
            LOG(ERROR) << "request job threw: " << e.what();
        } catch (...) {
            LOG(ERROR) << "request job threw an unknown exception";
        }
    }
}

LatestRequestRunner::LatestRequestRunner(Post post) : core_(std::make_shared<Core>()) {
    core_->post = std::move(post);
}

void LatestRequestRunner::submit(Request request) {
    std::optional<Request> replaced;
    bool startJob = false;
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        replaced.swap(core_->waiting);
        core_->waiting = std::move(request);
        startJob = !core_->active;
        core_->active = true;
    }
    // Callbacks run outside the lock: they answer peers and may submit again.
    if (replaced && replaced->superseded) replaced->superseded();
    if (!startJob) return;

    const std::shared_ptr<Core> core = core_;
    if (core->post([core] { Core::drain(core); })) return;
    // No job will take the waiting request: refuse it. Another thread may
    // have superseded ours meanwhile; then the one now waiting is refused.
    std::optional<Request> unqueued;
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        unqueued.swap(core->waiting);
        core->active = false;
    }
    if (unqueued && unqueued->refused) unqueued->refused();
}
