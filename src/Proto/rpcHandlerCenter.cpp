#include "Proto/rpcHandlerCenter.h"

#include <glog/logging.h>

#include <cstddef>
#include <exception>

#include "kelo_core/LogLimit.h"

rpcHandlerCenter& rpcHandlerCenter::Instance() {
    static rpcHandlerCenter center(nullptr);
    return center;
}

rpcHandlerCenter::rpcHandlerCenter(EventPoller::Ptr poller)
    : poller_(poller ? std::move(poller) : EventPollerPool::Instance().getPoller()) {}

bool rpcHandlerCenter::set_callback(int cmdset, int cmdid, Handler handler, bool overwrite) {
    if (!handler) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    auto& ids = handlers_[cmdset];
    const auto it = ids.find(cmdid);
    if (it != ids.end()) {
        if (!overwrite) {
            LOG(ERROR) << "This Command Handler has been existed: CMDSET=" << cmdset << ", CMDID=" << cmdid;
            return false;
        }
        LOG(WARNING) << "This Command Handler has been over-written: CMDSET=" << cmdset << " CMDID=" << cmdid;
        it->second = std::move(handler);
    } else {
        ids.emplace(cmdid, std::move(handler));
    }
    LOG(INFO) << "Create Command Handler: " << getCommandString((cmdid << 6) | (cmdset & 0x3f));
    return true;
}

std::vector<std::pair<int, int>> rpcHandlerCenter::keys() const {
    std::vector<std::pair<int, int>> out;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [cmdset, ids] : handlers_) {
        for (const auto& entry : ids) out.emplace_back(cmdset, entry.first);
    }
    return out;
}

rpcHandlerCenter::Handler rpcHandlerCenter::lookup(const rpccPacket& pkt) {
    const int cmdset = pkt.cmdCode() & 0x3f;
    const int cmdid = pkt.cmdCode() >> 6;
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto set = handlers_.find(cmdset);
        if (set == handlers_.end()) {
            LOG_LIMITED(ERROR) << "CMDSET=" << cmdset << " Unfound.";
            return nullptr;
        }
        const auto id = set->second.find(cmdid);
        if (id == set->second.end()) {
            LOG_LIMITED(ERROR) << "CMDSET=" << cmdset << ", CMDID=" << cmdid << " Unfound.";
            return nullptr;
        }
        handler = id->second;
    }
    if (!handler) LOG_LIMITED(ERROR) << "CMDSET=" << cmdset << ", CMDID=" << cmdid << " Handler Unfound.";
    return handler;
}

size_t rpcHandlerCenter::reserve(size_t n) {
    const size_t before = queued_->fetch_add(n);
    const size_t room = before < kMaxQueuedPackets ? kMaxQueuedPackets - before : 0;
    if (n <= room) return n;
    const size_t refused = n - room;
    queued_->fetch_sub(refused);
    const uint64_t dropped = dropped_.fetch_add(refused) + refused;
    LOG_LIMITED(ERROR) << "dispatch queue full (" << kMaxQueuedPackets << " packets): dropped " << dropped
                       << " packets so far";
    return room;
}

bool rpcHandlerCenter::execute(const rpccPacket& pkt) {
    Handler handler = lookup(pkt);
    if (!handler || reserve(1) == 0) return false;
    const bool posted = poller_->post(
        [handler = std::move(handler), pkt, queued = queued_]() {
            queued->fetch_sub(1);
            handler(pkt);
        },
        false);
    if (!posted) queued_->fetch_sub(1);
    return posted;
}

void rpcHandlerCenter::execute(std::vector<rpccPacket>& burst, const Refused& refused) {
    // Shared, so that the packets can still be reported when the post is refused.
    auto jobs = std::make_shared<std::vector<Job>>();
    jobs->reserve(burst.size());
    for (auto& pkt : burst) {
        if (Handler handler = lookup(pkt)) {
            jobs->push_back({std::move(handler), std::move(pkt)});
        } else {
            refused(pkt);
        }
    }
    burst.clear();

    const size_t taken = reserve(jobs->size());
    for (size_t i = taken; i < jobs->size(); ++i) refused((*jobs)[i].packet);
    jobs->erase(jobs->begin() + static_cast<std::ptrdiff_t>(taken), jobs->end());
    if (jobs->empty()) return;

    const bool posted = poller_->post(
        [jobs, queued = queued_, poller = poller_->name()]() {
            for (const Job& job : *jobs) {
                queued->fetch_sub(1);
                // One handler's failure must not cost the packets behind it.
                try {
                    job.handler(job.packet);
                } catch (const std::exception& e) {
                    LOG(ERROR) << "Job on poller \"" << poller << "\" threw: " << e.what();
                } catch (...) {
                    LOG(ERROR) << "Job on poller \"" << poller << "\" threw an unknown exception";
                }
            }
        },
        false);
    if (posted) return;
    queued_->fetch_sub(jobs->size());
    for (const Job& job : *jobs) refused(job.packet);
}
