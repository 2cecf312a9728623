/*
 * Implements a request socket that is opened in the constructor and opened again after each failed
 * exchange. invoke holds the mutex for the whole exchange: it sends the kind header and the
 * payload as two frames without waiting, then polls until a deadline for a one-frame reply. Any
 * failure is logged, the socket is replaced and null is returned, so the next call starts on a
 * fresh socket.
 */
#include "kelo_util/Requester.h"

#include <glog/logging.h>

#include <chrono>
#include <cstdint>

#include "kelo_core/IpcPath.h"
#include "kelo_core/LittleEndian.h"
#include "kelo_core/LogLimit.h"

namespace {

// A reply larger than this is refused by the library; replies are records
// of a few hundred bytes.
constexpr int64_t kMaxReplyBytes = 1 << 20;

}  // namespace

Requester::Requester(const std::shared_ptr<zmq::context_t>& context, const std::string& endpoint,
                     bool connect, int timeoutMs, std::string name)
    : context_(context),
      endpoint_(ipc_endpoint(endpoint)),
      connect_(connect),
      timeoutMs_(timeoutMs),
      name_(std::move(name)) {
    // open() runs with mutex_ held everywhere, the constructor included, because invoke() replaces
    // the socket under the same lock.
    std::lock_guard<std::mutex> lock(mutex_);
    open();
}

void Requester::open() {
    // Assigning socket_ destroys the previous socket; with linger 0 a request it still holds is
    // discarded at close instead of being kept for sending.
    socket_ = std::make_unique<zmq::socket_t>(*context_, zmq::socket_type::req);
    socket_->set(zmq::sockopt::linger, 0);
    socket_->set(zmq::sockopt::maxmsgsize, kMaxReplyBytes);
    // A failed connect or bind is only logged and the socket stays in place, so a later invoke
    // that cannot send opens it again.
    try {
        if (connect_) {
            socket_->connect(endpoint_);
        } else {
            prepare_ipc_directory(endpoint_);
            socket_->bind(endpoint_);
        }
    } catch (const zmq::error_t& e) {
        LOG_LIMITED(ERROR) << "requester " << name_ << ": cannot open " << endpoint_ << ": " << e.what();
    }
}

std::shared_ptr<std::string> Requester::invoke(int kind, const std::string& payload, int timeoutMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A negative argument picks the constructor's time-out; 0 makes the poll loop below end at
    // once, so the call logs no reply, reopens and returns null.
    const int wait = timeoutMs < 0 ? timeoutMs_ : timeoutMs;
    uint8_t head[4];
    // The kind goes out as 4 little-endian bytes, e.g. kind 3 becomes 03 00 00 00.
    le::put32(head, static_cast<uint32_t>(kind));
    try {
        // Never blocks for long: a request socket queues to a pending peer.
        if (!socket_->send(zmq::buffer(head, sizeof head),
                           zmq::send_flags::sndmore | zmq::send_flags::dontwait) ||
            !socket_->send(zmq::buffer(payload), zmq::send_flags::dontwait)) {
            LOG_LIMITED(ERROR) << "requester " << name_ << ": cannot send to " << endpoint_;
            open();
            return nullptr;
        }
        zmq::pollitem_t item{socket_->handle(), 0, ZMQ_POLLIN, 0};
        const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
        while (true) {
            // The time left is recomputed on each pass, so interrupted polls and empty wake-ups
            // never stretch the wait past `due`.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            try {
                zmq::poll(&item, 1, left);
            } catch (const zmq::error_t& e) {
                if (e.num() == EINTR) continue;
                throw;
            }
            if (!(item.revents & ZMQ_POLLIN)) continue;
            zmq::message_t reply;
            // A non-blocking receive can still find nothing; the loop then polls again until the
            // deadline.
            if (!socket_->recv(reply, zmq::recv_flags::dontwait)) continue;
            // A reply of several frames is not ours to guess at: drain it and fail.
            bool more = reply.more();
            if (more) {
                while (more) {
                    zmq::message_t rest;
                    if (!socket_->recv(rest, zmq::recv_flags::dontwait)) break;
                    more = rest.more();
                }
                LOG_LIMITED(ERROR) << "requester " << name_ << ": reply of several frames from " << endpoint_;
                return nullptr;
            }
            return std::make_shared<std::string>(reply.to_string());
        }
    } catch (const zmq::error_t& e) {
        LOG_LIMITED(ERROR) << "requester " << name_ << ": " << e.what();
    }
    LOG_LIMITED(ERROR) << "requester " << name_ << ": no reply from " << endpoint_ << " within " << wait
                       << " ms";
    // Reached on a time-out or a libzmq error: a request socket still waiting for its reply
    // refuses the next send, so it is replaced.
    open();
    return nullptr;
}
