#include "Proto/rpcHandlerCenter.h"

#include <glog/logging.h>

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

bool rpcHandlerCenter::execute(const rpccPacket& pkt) {
    const int cmdset = pkt.cmdCode() & 0x3f;
    const int cmdid = pkt.cmdCode() >> 6;
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto set = handlers_.find(cmdset);
        if (set == handlers_.end()) {
            LOG_LIMITED(ERROR) << "CMDSET=" << cmdset << " Unfound.";
            return false;
        }
        const auto id = set->second.find(cmdid);
        if (id == set->second.end()) {
            LOG_LIMITED(ERROR) << "CMDSET=" << cmdset << ", CMDID=" << cmdid << " Unfound.";
            return false;
        }
        handler = id->second;
    }
    if (!handler) {
        LOG_LIMITED(ERROR) << "CMDSET=" << cmdset << ", CMDID=" << cmdid << " Handler Unfound.";
        return false;
    }
    if (queued_->fetch_add(1) >= kMaxQueuedPackets) {
        queued_->fetch_sub(1);
        const uint64_t dropped = dropped_.fetch_add(1) + 1;
        LOG_LIMITED(ERROR) << "dispatch queue full (" << kMaxQueuedPackets << " packets): dropped " << dropped
                           << " packets so far";
        return false;
    }
    const bool posted = poller_->post(
        [handler = std::move(handler), pkt, queued = queued_]() {
            queued->fetch_sub(1);
            handler(pkt);
        },
        false);
    if (!posted) queued_->fetch_sub(1);
    return posted;
}
