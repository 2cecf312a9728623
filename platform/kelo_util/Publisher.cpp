#include "kelo_util/Publisher.h"

#include <glog/logging.h>

#include <algorithm>
#include <vector>

#include "kelo_core/IpcPath.h"
#include "kelo_core/LogLimit.h"

EventPoller::Ptr singleton_FunctionWorker() {
    static const auto worker = std::make_shared<EventPoller>("func-worker");
    return worker;
}

struct Publisher::State {
    std::string name;
    size_t capacity = 1;
    std::shared_ptr<zmq::context_t> context;
    // Used on the worker only, once the constructor has handed it over.
    std::unique_ptr<zmq::socket_t> socket;

    std::mutex mutex;
    std::deque<std::shared_ptr<std::string>> queue;
    bool flushPosted = false;
    uint64_t dropped = 0;

    void flush() {
        std::deque<std::shared_ptr<std::string>> batch;
        {
            std::lock_guard<std::mutex> lock(mutex);
            batch.swap(queue);
            flushPosted = false;
        }
        if (!socket) return;
        for (const auto& record : batch) {
            try {
                // A PUB socket drops rather than blocks at its high-water mark.
                socket->send(zmq::buffer(*record), zmq::send_flags::dontwait);
            } catch (const zmq::error_t& e) {
                LOG_LIMITED(ERROR) << "publisher " << name << ": send failed: " << e.what();
            }
        }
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
    std::weak_ptr<State> weak = state_;
    timer_ = std::make_unique<Timer>(
        static_cast<float>(p.msgGroupIntervalMs) / 1000.0f,
        [weak] {
            const auto state = weak.lock();
            if (!state) return false;
            state->flush();
            return true;
        },
        p.worker);
    worker_ = p.worker;
}

Publisher::~Publisher() {
    // No timer run after this; a posted flush still holds the state.
    timer_.reset();
}

void Publisher::push(std::shared_ptr<std::string> record) {
    if (!state_ || !record) return;
    bool post = false;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->queue.size() >= state_->capacity) {
            state_->queue.pop_front();
            ++state_->dropped;
        }
        state_->queue.push_back(std::move(record));
        if (state_->queue.size() >= state_->capacity && !state_->flushPosted) {
            state_->flushPosted = true;
            post = true;
        }
    }
    if (post) {
        std::shared_ptr<State> state = state_;
        if (!worker_->post([state] { state->flush(); })) {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->flushPosted = false;
        }
    }
}

uint64_t Publisher::dropped() const {
    if (!state_) return 0;
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->dropped;
}
