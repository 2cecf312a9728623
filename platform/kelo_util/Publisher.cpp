#include "kelo_util/Publisher.h"

#include <glog/logging.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "kelo_core/Clock.h"
#include "kelo_core/IpcPath.h"
#include "kelo_core/LogLimit.h"

EventPoller::Ptr singleton_FunctionWorker() {
    static const auto worker = std::make_shared<EventPoller>("func-worker");
    return worker;
}

struct Publisher::State {
    std::string name;
    size_t capacity = 1;
    // The most records the queue holds while the worker is behind; the oldest
    // goes beyond it. A group's capacity only says when to send at once: a
    // worker that a loaded machine holds up for a few groups loses nothing.
    size_t bound = 1;
    std::chrono::nanoseconds interval{100000000};
    std::shared_ptr<zmq::context_t> context;
    EventPoller::Ptr worker;
    // Sends under sendMutex, on the worker or on a caller's thread.
    std::unique_ptr<zmq::socket_t> socket;
    // Held while a batch is taken from the queue and sent, so that batches
    // leave in the order they were queued, whoever sends them.
    std::mutex sendMutex;
    // The group timer; made, replaced and run on the worker only.
    std::unique_ptr<Timer> timer;
    // The publisher is gone: no timer run sends any more.
    std::atomic<bool> closed{false};

    std::mutex mutex;
    std::deque<std::shared_ptr<std::string>> queue;
    // A send of the queue is due: posted to the worker, or about to run on
    // the thread that pushed.
    bool flushPosted = false;
    // A group timer runs or is about to: the queue gets sent within an interval.
    bool timerArmed = false;
    // When the queue was last taken to be sent.
    timesource::TimePoint lastSend{};
    uint64_t dropped = 0;

    // Sends what is queued; the number of records sent.
    size_t flush() {
        std::lock_guard<std::mutex> sending(sendMutex);
        return sendQueued();
    }

    // flush() with sendMutex held.
    size_t sendQueued() {
        std::deque<std::shared_ptr<std::string>> batch;
        {
            std::lock_guard<std::mutex> lock(mutex);
            batch.swap(queue);
            flushPosted = false;
            if (!batch.empty()) lastSend = timesource::now();
        }
        if (!socket) return batch.size();
        for (const auto& record : batch) {
            try {
                // A PUB socket drops rather than blocks at its high-water mark.
                socket->send(zmq::buffer(*record), zmq::send_flags::dontwait);
            } catch (const zmq::error_t& e) {
                LOG_LIMITED(ERROR) << "publisher " << name << ": send failed: " << e.what();
            }
        }
        return batch.size();
    }

    // Worker: starts the group timer (the last one has stopped).
    static void arm(const std::shared_ptr<State>& state) {
        if (state->closed.load()) return;
        std::weak_ptr<State> weak = state;
        state->timer = std::make_unique<Timer>(
            std::chrono::duration<float>(state->interval).count(),
            [weak] {
                const auto s = weak.lock();
                return s && s->tick();
            },
            state->worker);
    }

    // Worker, every interval while records come: sends them. A run that
    // finds nothing ends the timer, so that a quiet publisher wakes nobody.
    bool tick() {
        if (!closed.load() && flush() > 0) return true;
        std::lock_guard<std::mutex> lock(mutex);
        if (!closed.load() && !queue.empty()) return true;
        timerArmed = false;
        return false;
    }
};

Publisher::Publisher(Parameter p) : state_(std::make_shared<State>()) {
    if (!p.worker) p.worker = singleton_FunctionWorker();
    if (p.msgGroupCapacity == 0) {
        LOG(WARNING) << "publisher " << p.name << ": group capacity 0 taken as 1";
        p.msgGroupCapacity = 1;
    }
    if (p.msgGroupIntervalMs == 0) {
        LOG(WARNING) << "publisher " << p.name << ": group interval 0 taken as 1 ms";
        p.msgGroupIntervalMs = 1;
    }
    state_->name = p.name;
    state_->capacity = p.msgGroupCapacity;
    state_->bound = std::max<size_t>(p.msgGroupCapacity, static_cast<size_t>(std::max(p.lastNumber, 1)));
    state_->context = p.context;
    const std::string endpoint = ipc_endpoint(p.address);
    if (state_->context) {
        auto socket = std::make_unique<zmq::socket_t>(*state_->context, zmq::socket_type::pub);
        socket->set(zmq::sockopt::linger, 0);
        socket->set(zmq::sockopt::sndhwm, std::max(p.lastNumber, 1));
        try {
            if (p.asServer) {
                prepare_ipc_directory(endpoint);
                std::string why;
                if (!ipc_endpoint_bindable(endpoint, why)) throw std::runtime_error(why);
                socket->bind(endpoint);
            } else {
                socket->connect(endpoint);
            }
            state_->socket = std::move(socket);
            LOG(WARNING) << "publisher " << p.name << (p.asServer ? " bound at " : " connected to ")
                         << endpoint;
        } catch (const std::exception& e) {
            LOG(ERROR) << "publisher " << p.name << " cannot " << (p.asServer ? "bind " : "connect ")
                       << endpoint << ": " << e.what();
        }
    }
    state_->interval = std::chrono::milliseconds(p.msgGroupIntervalMs);
    state_->worker = p.worker;
    worker_ = p.worker;
}

Publisher::~Publisher() {
    // No timer run sends after this; a posted flush still holds the state.
    if (state_) state_->closed.store(true);
}

void Publisher::push(std::shared_ptr<std::string> record) {
    if (!state_ || !record) return;
    bool sendHere = false, post = false, arm = false;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->queue.size() >= state_->bound) {
            state_->queue.pop_front();
            ++state_->dropped;
        }
        state_->queue.push_back(std::move(record));
        // The first record after a quiet interval has nothing to wait for:
        // it leaves at once from this thread, so that records coming about
        // an interval apart wake neither the worker nor a timer. Records that
        // follow it within the interval form a group, which the worker sends.
        const bool quiet = !state_->timerArmed && state_->queue.size() == 1 &&
                           state_->lastSend + state_->interval <= timesource::now();
        if ((state_->queue.size() >= state_->capacity || quiet) && !state_->flushPosted) {
            state_->flushPosted = true;
            if (quiet) {
                sendHere = true;
            } else {
                post = true;
            }
        } else if (!state_->timerArmed) {
            state_->timerArmed = true;
            arm = true;
        }
    }
    if (sendHere) {
        // A PUB socket never blocks; a send under way elsewhere is not
        // waited for: the worker sends this record after it.
        std::unique_lock<std::mutex> sending(state_->sendMutex, std::try_to_lock);
        if (sending.owns_lock()) {
            state_->sendQueued();
        } else {
            post = true;
        }
    }
    std::shared_ptr<State> state = state_;
    if (post && !worker_->post([state] { state->flush(); })) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->flushPosted = false;
    }
    if (arm && !worker_->post([state] { State::arm(state); })) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->timerArmed = false;
    }
}

uint64_t Publisher::dropped() const {
    if (!state_) return 0;
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->dropped;
}
