#include "Proto/rpcHandlerCenter.h"

#include <glog/logging.h>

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
            LOG(ERROR) << "CMDSET=" << cmdset << " Unfound.";
            return false;
        }
        const auto id = set->second.find(cmdid);
        if (id == set->second.end()) {
            LOG(ERROR) << "CMDSET=" << cmdset << ", CMDID=" << cmdid << " Unfound.";
            return false;
        }
        handler = id->second;
    }
    if (!handler) {
        LOG(ERROR) << "CMDSET=" << cmdset << ", CMDID=" << cmdid << " Handler Unfound.";
        return false;
    }
    return poller_->post([handler = std::move(handler), pkt]() { handler(pkt); }, false);
}
