/*
 * Keeps the process-wide map from CommandID to handler. One mutex guards it, so registrations and
 * lookups made from different pollers don't race.
 */
#include "Server/AiPrivateHandler.h"

#include <glog/logging.h>

#include "kelo_core/LogLimit.h"

AiPrivateHandler* AiPrivateHandler::Instance() {
    static AiPrivateHandler registry;
    return &registry;
}

bool AiPrivateHandler::setCB(int id, Handler cb, bool overwrite) {
    // An empty std::function would throw when called, so it never enters the map.
    if (!cb) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = handlers_.find(id);
    if (it == handlers_.end()) {
        handlers_.emplace(id, std::move(cb));
        LOG(INFO) << "Create Private Command Handler: CommandID = 0x" << std::hex << id;
        return true;
    }
    if (!overwrite) {
        LOG(ERROR) << "This Command Handler has been created already: CommandID = 0x" << std::hex << id;
        return false;
    }
    it->second = std::move(cb);
    LOG(WARNING) << "This Command Handler has been over-written: CommandID = 0x" << std::hex << id;
    return true;
}

AiPrivateHandler::Handler AiPrivateHandler::get(int id) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = handlers_.find(id);
        // The handler is returned as a copy and runs after the lock is released, so a later
        // overwriting setCB() does not touch a call already under way.
        if (it != handlers_.end()) return it->second;
    }
    // The fallback captures the id only for its log line.
    return [id](const AiPrivateProtoHeader&, const Buffer::Ptr&) -> Buffer::Ptr {
        LOG_LIMITED(ERROR) << "CommandID = 0x" << std::hex << id << " is not found.";
        return nullptr;
    };
}

bool AiPrivateHandler::contains(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return handlers_.count(id) != 0;
}
