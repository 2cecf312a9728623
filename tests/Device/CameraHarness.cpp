#include "CameraHarness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "Device/Camera.h"
#include "Proto/TransceiverLocal.h"
#include "Proto/rpcHandlerCenter.h"
#include "main/Wiring.h"

namespace {

constexpr int kSnapshot = 454;

CameraHarness* g_harness = nullptr;

class CameraEnvironment : public ::testing::Environment {
public:
    void TearDown() override { CameraHarness::shutdown(); }
};

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new CameraEnvironment);

}  // namespace

CameraHarness& CameraHarness::get() {
    if (!g_harness) g_harness = new CameraHarness();
    return *g_harness;
}

CameraHarness::CameraHarness() : dir_(std::make_unique<TempDir>()) {
    ::setenv("VORDA_IPC_DIR", dir_->path().c_str(), 1);
    router_ = std::make_unique<devsim::PacketLink>();
    sim_ = std::make_shared<devsim::CameraModule>();
    router_->addModule(sim_);
    router_->start();
    TransceiverLocal::Instance()->setOnCB();
    // The devices reach their handlers, presets and work-mode actions through
    // what start-up installs.
    wire_layers();
    camera_ = Camera::Instance();
}

void CameraHarness::shutdown() {
    if (!g_harness) return;
    // The camera lives to the end of the process; end its polling here, while
    // the link and the directory still exist.
    g_harness->camera_->stop();
    // The camera is destroyed at exit while the dispatch poller lives on:
    // stop the packets that reach its handlers and let the queued ones run.
    TransceiverLocal::Instance()->stop();
    std::promise<void> drained;
    if (rpcHandlerCenter::Instance().poller()->async([&drained] { drained.set_value(); })) {
        drained.get_future().wait();
    }
    g_harness->router_->stop();
    g_harness->dir_.reset();
}

uint16_t CameraHarness::send(devsim::SimPacket pkt) {
    pkt.seq = router_->nextSeq();
    router_->send(pkt);
    return pkt.seq;
}

bool CameraHarness::waitAnswer(int cmdid, uint16_t seq, devsim::SimPacket* out, int timeoutMs) {
    // received() must not be called inside waitFor's predicate; poll instead.
    return eventually(
        [&] {
            for (const auto& p : router_->received()) {
                if (p.pktType == devsim::kAck && p.cmdid == cmdid && p.seq == seq &&
                    p.sender == devsim::kDevAi) {
                    if (out) *out = p;
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
}

void CameraHarness::drainAndClear() {
    // Tags 0x80-0xff: one packet link, sent in order, so the tag comes last.
    static int next = 0;
    const char tag = static_cast<char>(0x80 | (next++ & 0x7f));
    camera_->snapshot(tag);
    const bool arrived = eventually([&] {
        for (const auto& c : sim_->commands(kSnapshot)) {
            if (c.payload == std::string(1, tag)) return true;
        }
        return false;
    });
    EXPECT_TRUE(arrived) << "the drain marker did not arrive";
    sim_->clearCommands();
}

bool CameraHarness::waitCommands(int cmdid, size_t count, int timeoutMs) {
    return eventually([&] { return sim_->commands(cmdid).size() >= count; }, timeoutMs);
}
