#include "Device/AIStatus.h"

#include <glog/logging.h>

#include "Proto/TransceiverLocal.h"
#include "VordaVersion.h"

namespace {

constexpr int kNotifyAiReady = 256;

void notify(int cmdid, int receiver, const Buffer::Ptr& payload) {
    PacketHeader h;
    h.pktType = PktType::NON;
    h.pldType = payload ? PldType::BINARY : PldType::EMPTY;
    h.sender = Device::AI;
    h.receiver = receiver;
    h.cmdset = CmdSet::AI;
    h.cmdid = cmdid;
    rpccPacket pkt(h);
    if (payload) pkt.set_payload(payload);
    TransceiverLocal::Instance()->sendKeloPacket(pkt, nullptr, 500, 1);
}

}  // namespace

AIStatus* AIStatus::Instance() {
    static std::shared_ptr<AIStatus> instance(new AIStatus());  // private constructor
    return instance.get();
}

AIStatus::AIStatus() {
    LOG(WARNING) << "AIStatus ctor";
    {
        std::lock_guard<std::recursive_mutex> lock(version_mutex);
        // Least significant first.
        version = {vorda_version::kBuild, vorda_version::kPatch, vorda_version::kMinor,
                   vorda_version::kMajor};
    }
    {
        std::lock_guard<std::recursive_mutex> lock(status_mutex);
        status.enable = 1;
        status.enable_refound = 1;
    }
    register_handlers();
    LOG(WARNING) << "VORDA Init Successfully.";
}

void AIStatus::set_enable(bool enable) {
    std::lock_guard<std::recursive_mutex> lock(status_mutex);
    status.enable = enable ? 1 : 0;
}

bool AIStatus::is_enabled() const {
    std::lock_guard<std::recursive_mutex> lock(status_mutex);
    return status.enable != 0;
}

void AIStatus::set_ready(bool ready) {
    std::lock_guard<std::recursive_mutex> lock(status_mutex);
    status.ready = ready ? 1 : 0;
}

bool AIStatus::is_ready() const {
    std::lock_guard<std::recursive_mutex> lock(status_mutex);
    return status.ready != 0;
}

void AIStatus::notify_ai_ready(int receiver) {
    notify(kNotifyAiReady, receiver, nullptr);
}

void AIStatus::register_handlers() {}
