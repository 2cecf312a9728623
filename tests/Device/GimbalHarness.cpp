#include "GimbalHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>

#include "Device/Camera.h"
#include "Device/Gimbal.h"
#include "Proto/TransceiverLocal.h"
#include "Proto/rpcHandlerCenter.h"
#include "kelo_util/Logging.h"
#include "kelo_util/ParamStore.h"
#include "main/Wiring.h"

namespace {

constexpr int kGimbalSet = 3;
constexpr int kAiSet = 4;
constexpr int kViewPush = 465;
constexpr int kYawSpeedSeries = 1001;

GimbalHarness* g_harness = nullptr;

class GimbalEnvironment : public ::testing::Environment {
public:
    void TearDown() override { GimbalHarness::shutdown(); }
};

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new GimbalEnvironment);

}  // namespace

GimbalHarness& GimbalHarness::get() {
    if (!g_harness) g_harness = new GimbalHarness();
    return *g_harness;
}

GimbalHarness::GimbalHarness() : dir_(std::make_unique<TempDir>()) {
    ::setenv("VORDA_IPC_DIR", dir_->path().c_str(), 1);
    const std::string params =
        dir_->write("params_landscape.json", "{\"Gimbal_ST_STABLE\": " + std::to_string(kStable) +
                                                 ", \"Gimbal_ST_SLOW\": " + std::to_string(kSlow) +
                                                 ", \"Gimbal_ST_NORMAL\": " + std::to_string(kNormal) +
                                                 ", \"Gimbal_ST_FAST\": " + std::to_string(kFast) + "}");
    singleton_ParamStore(params, false, 0, true);
    router_ = std::make_unique<devsim::PacketLink>();
    cameraSim_ = std::make_shared<devsim::CameraModule>();
    gimbalSim_ = std::make_shared<devsim::GimbalModule>();
    // The camera reports ready only when a test says so, so that no status
    // starts the gimbal's initial positioning behind a test's back.
    auto cameraState = cameraSim_->state();
    cameraState.initReady = 0;
    cameraSim_->setState(cameraState);
    router_->addModule(cameraSim_);
    router_->addModule(gimbalSim_);
    router_->start();
    TransceiverLocal::Instance()->setOnCB();
    // The devices reach their handlers, presets and work-mode actions through
    // what start-up installs.
    wire_layers();
    camera_ = Camera::Instance();
    gimbal_ = Gimbal::Instance();
}

void GimbalHarness::shutdown() {
    if (!g_harness) return;
    // The devices live to the end of the process; end their threads here,
    // while the link and the directory still exist.
    g_harness->gimbal_->shutdown();
    g_harness->camera_->stop();
    // The devices are destroyed at exit while the dispatch poller lives on:
    // stop the packets that reach their handlers and let the queued ones run.
    TransceiverLocal::Instance()->stop();
    std::promise<void> drained;
    if (rpcHandlerCenter::Instance().poller()->async([&drained] { drained.set_value(); })) {
        drained.get_future().wait();
    }
    g_harness->router_->stop();
    g_harness->dir_.reset();
}

devsim::SimPacket GimbalHarness::packet(int sender, int pktType, int cmdid, const std::string& payload,
                                        bool failed) {
    devsim::SimPacket p;
    p.pktType = pktType;
    p.sender = sender;
    p.receiver = devsim::kDevAi;
    p.cmdset = kGimbalSet;
    p.cmdid = cmdid;
    p.failed = failed;
    p.payload = payload;
    p.pldType = payload.empty() ? devsim::kPayloadEmpty : devsim::kPayloadBinary;
    return p;
}

uint16_t GimbalHarness::send(devsim::SimPacket pkt) {
    pkt.seq = router_->nextSeq();
    router_->send(pkt);
    return pkt.seq;
}

bool GimbalHarness::waitAnswer(int cmdset, int cmdid, uint16_t seq, devsim::SimPacket* out) {
    // received() must not be called inside waitFor's predicate; poll instead.
    return eventually([&] {
        for (const auto& p : router_->received()) {
            if (p.pktType == devsim::kAck && p.cmdset == cmdset && p.cmdid == cmdid && p.seq == seq &&
                p.sender == devsim::kDevAi) {
                if (out) *out = p;
                return true;
            }
        }
        return false;
    });
}

void GimbalHarness::sync() {
    // The camera telling its landscape view: answered, logged without a rate
    // limit, and of no concern to the gimbal.
    devsim::SimPacket marker = packet(devsim::kDevCamera, devsim::kSyncCon, kViewPush, std::string(1, '\0'));
    marker.cmdset = kAiSet;
    const uint16_t seq = send(marker);
    ASSERT_TRUE(waitAnswer(kAiSet, kViewPush, seq)) << "the service did not answer the marker";
}

void GimbalHarness::settle() {
    // The link steps the devices after each packet it takes in. The iteration
    // that takes in the first answer makes the last step on the old time; the
    // second answer comes after that step's push was sent; the third marker
    // follows that push.
    for (int i = 0; i < 3; ++i) sync();
}

void GimbalHarness::quiesce() {
    gimbalSim_->setPushing(false);
    // A push built before the switch may still be on its way: the link's
    // thread sends it before it takes in the first marker's answer, so the
    // second marker reaches the service after it.
    sync();
    sync();
}

void GimbalHarness::resume() {
    gimbalSim_->setPushing(true);
}

unsigned long GimbalHarness::storedStatuses() const {
    LogServer::Sample sample;
    return singleton_LogServer()->latest(kYawSpeedSeries, sample) ? sample.count : 0;
}

void GimbalHarness::advanceAndSync(timesource::ManualTime& time, int ms) {
    const size_t pushes = gimbalSim_->pushCount();
    const unsigned long stored = storedStatuses();
    ASSERT_GE(ms, 50) << "a shorter step may not push";
    time.advance_ms(ms);
    ASSERT_TRUE(eventually([&] { return gimbalSim_->pushCount() > pushes; }))
        << "the simulated gimbal did not step to the new time";
    const size_t pushed = gimbalSim_->pushCount() - pushes;
    ASSERT_TRUE(eventually([&] { return storedStatuses() >= stored + pushed; }))
        << "the service did not store the pushes";
}

bool GimbalHarness::waitCommands(int cmdid, size_t count, int timeoutMs) {
    return eventually([&] { return gimbalSim_->commands(cmdid).size() >= count; }, timeoutMs);
}

void GimbalHarness::drainAndClear() {
    // Tags 0x80-0xff of the work mode, which nothing in the service sends
    // and the simulated gimbal ignores: one link, sent in order, so the tag
    // comes last.
    static int next = 0;
    const int tag = 0x80 | (next++ & 0x7f);
    GimbalUtil::SetGimbalWorkMode(tag);
    const bool arrived = eventually([&] {
        for (const auto& c : gimbalSim_->commands(GimbalCmd::SET_WORK_MODE)) {
            if (c.payload == std::string(1, static_cast<char>(tag))) return true;
        }
        return false;
    });
    EXPECT_TRUE(arrived) << "the drain marker did not arrive";
    gimbalSim_->clearCommands();
}

std::vector<devsim::SimPacket> GimbalHarness::reports(int cmdid) const {
    std::vector<devsim::SimPacket> out;
    for (const auto& p : router_->received()) {
        if (p.cmdset == kAiSet && p.cmdid == cmdid) out.push_back(p);
    }
    return out;
}

GimbalStatus parsedStatus(const std::string& record) {
    GimbalStatus s;
    GimbalUtil::StatusParseFromString(BufferRaw::make(record), &s);
    return s;
}
