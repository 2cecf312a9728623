#include "kelo_util/Messaging.h"

#include <glog/logging.h>

#include <cstdint>
#include <cstring>
#include <thread>

#include "kelo_core/IpcPath.h"
#include "kelo_core/LittleEndian.h"
#include "kelo_core/LogLimit.h"

void ZmqReactor::add(zmq::socket_t& socket, Handler onReadable) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back({&socket, std::move(onReadable)});
}

void ZmqReactor::remove(zmq::socket_t& socket) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->socket == &socket) {
            entries_.erase(it);
            return;
        }
    }
}

int ZmqReactor::poll(int timeoutMs) {
    std::vector<Entry> entries;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entries = entries_;
    }
    if (entries.empty()) {
        // Nothing registered: wait out the time-out like an idle poll would.
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
        return 0;
    }
    std::vector<zmq::pollitem_t> items;
    items.reserve(entries.size());
    for (const auto& e : entries) items.push_back({e.socket->handle(), 0, ZMQ_POLLIN, 0});
    try {
        zmq::poll(items.data(), items.size(), std::chrono::milliseconds(timeoutMs));
    } catch (const zmq::error_t& e) {
        if (e.num() != EINTR) LOG(ERROR) << "reactor poll failed: " << e.what();
        return 0;
    }
    int ran = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].revents & ZMQ_POLLIN) {
            entries[i].handler();
            ++ran;
        }
    }
    return ran;
}

std::shared_ptr<zmq::context_t> singleton_ZmqContext() {
    static auto context = std::make_shared<zmq::context_t>(1);
    return context;
}

ZmqReactor::Ptr singleton_ZmqReactor() {
    static auto reactor = std::make_shared<ZmqReactor>();
    return reactor;
}

Responder::Responder(const ZmqReactor::Ptr& reactor, const std::shared_ptr<zmq::context_t>& context,
                     const std::string& endpoint)
    : reactor_(reactor),
      context_(context),
      socket_(*context_, zmq::socket_type::rep),
      endpoint_(ipc_endpoint(endpoint)) {
    socket_.set(zmq::sockopt::linger, 0);
    // Larger requests are refused by the library before they are buffered.
    socket_.set(zmq::sockopt::maxmsgsize, static_cast<int64_t>(kMaxRequestBytes));
    prepare_ipc_directory(endpoint_);
    try {
        socket_.bind(endpoint_);
        bound_ = true;
    } catch (const zmq::error_t& e) {
        LOG(ERROR) << "cannot bind responder at " << endpoint_ << ": " << e.what();
        return;
    }
    reactor_->add(socket_, [this] { serveAll(); });
}

Responder::~Responder() {
    if (bound_) reactor_->remove(socket_);
}

void Responder::add_handler(int id, Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_[id] = std::move(handler);
}

void Responder::serveAll() {
    // Requests of clients that left are still queued; serving one per wake-up
    // would make a good request wait behind each of them for a whole poll.
    for (int served = 0; served < kMaxRequestsPerWake; ++served) {
        if (!serve()) return;
    }
}

// Request frames:
//   frame 1  4 bytes  handler id, int32 little-endian
//   frame 2  n bytes  content (may be empty)
// Reply: one frame, the handler's text (empty for an unknown id or a malformed request).
bool Responder::serve() {
    // Only the first two frames are kept; further ones are read and counted,
    // so that a request of many frames costs no memory of ours.
    std::vector<zmq::message_t> frames;
    size_t frameCount = 0;
    while (true) {
        zmq::message_t frame;
        if (!socket_.recv(frame, zmq::recv_flags::dontwait)) break;
        ++frameCount;
        const bool more = frame.more();
        if (frames.size() < 2) frames.push_back(std::move(frame));
        if (!more) break;
    }
    if (frameCount == 0) return false;

    std::string reply;
    if (frameCount != 2 || frames[0].size() != 4) {
        LOG_LIMITED(ERROR) << "responder " << endpoint_ << ": malformed request of " << frameCount
                           << " frames";
    } else {
        const auto* b = static_cast<const uint8_t*>(frames[0].data());
        const auto id = static_cast<int32_t>(le::get32(b));
        Handler handler;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto it = handlers_.find(id);
            if (it != handlers_.end()) handler = it->second;
        }
        if (handler) {
            reply = handler(frames[1].to_string());
        } else {
            LOG_LIMITED(ERROR) << "responder " << endpoint_ << ": no handler for id " << id;
        }
    }
    try {
        socket_.send(zmq::buffer(reply), zmq::send_flags::dontwait);
    } catch (const zmq::error_t& e) {
        LOG_LIMITED(ERROR) << "responder " << endpoint_ << ": reply failed: " << e.what();
    }
    return true;
}
