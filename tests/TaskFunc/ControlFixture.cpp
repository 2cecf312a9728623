/*
 * Puts the whole process into a state the controller tests can run in, once: a temporary
 * configuration, a settings directory and landscape and portrait parameter stores whose values
 * come from the fixture's constants. `prepared()` runs that setup before handing out the shared
 * gimbal harness. Because the member `h` is initialised from it, every fixture is prepared before
 * its SetUp runs. The command helpers surround a test step with two marker commands. They then
 * keep only the recorded commands whose SEQ lies between the two markers, with resends removed.
 * The report helpers change the simulated camera and wait until the service's status shows the
 * change.
 */
#include "ControlFixture.h"

#include <glog/logging.h>

#include <algorithm>
#include <array>
#include <string>

#include "Device/Camera.h"
#include "Device/CameraUtil.h"
#include "Device/Gimbal.h"
#include "Device/GimbalUtil.h"
#include "kelo_core/Helper.h"
#include "kelo_util/Database.h"
#include "kelo_util/ParamCfg.h"
#include "kelo_util/ParamStore.h"
#include "support/Eventually.h"
#include "support/TempDir.h"

namespace {

// The GlobalPathCfg slot that is pointed at the temporary directory.
constexpr int kUserdataRootSlot = 1;

void prepareProcess() {
    // A static flag makes later calls do nothing, so each fixture instance can call this freely.
    static bool done = false;
    if (done) return;
    done = true;
    // Static, so the directory and the files written into it stay on disk until the process ends.
    static TempDir dir;
    register_DatabaseProducer("json", produce_DatabaseJson);
    const std::string cfg =
        dir.write("config.json", R"({"userSettingPB": {"relativePath": "userSetting.pb.bin"},)"
                                 R"( "LogOptions": {"showGimbalControl": true}})");
    // glog's CHECK aborts the whole process, because no test can run without this configuration.
    CHECK(init_ParamCfg(cfg, false, 0)) << "the test configuration does not load";
    GlobalPathCfg::set(kUserdataRootSlot, dir.path());
    // These keys go into both stores, and their values come from the fixture and harness constants
    // that the tests compare against.
    const std::string common = "\"AutoZooming_Scale_MS\": " + std::to_string(ControlFixture::kScaleMS) +
                               ", \"Gimbal_ST_STABLE\": " + std::to_string(GimbalHarness::kStable) +
                               ", \"Gimbal_ST_SLOW\": " + std::to_string(GimbalHarness::kSlow) +
                               ", \"Gimbal_ST_NORMAL\": " + std::to_string(GimbalHarness::kNormal) +
                               ", \"Gimbal_ST_FAST\": " + std::to_string(GimbalHarness::kFast);
    // The occlusion tunables are added to the landscape store only.
    const std::string occu =
        ", \"Occu_Enter_Scale_Min\": " + std::to_string(ControlFixture::kEnterScaleMin) +
        ", \"Occu_Enter_F_Min\": " + std::to_string(ControlFixture::kEnterFMin) +
        ", \"Occu_Face_Motion_Drift_th\": " + std::to_string(ControlFixture::kMotionDrift) +
        ", \"Occu_Face_Stable_Drift_th\": " + std::to_string(ControlFixture::kStableDrift) +
        ", \"Occu_Exit_F_Max\": 0.3";
    // The landscape and portrait calls differ only in their file and their last argument.
    singleton_ParamStore(dir.write("params_landscape.json", "{" + common + occu + "}"), false, 0, true);
    singleton_ParamStore(dir.write("params_portrait.json", "{" + common + "}"), false, 0, false);
}

// The commands sent after the marker with SEQ `from` and before the one with
// SEQ `to` (the transceiver numbers every packet from one counter, so a late
// resend of an earlier command falls outside), each once: a slow
// acknowledgement makes the transceiver send a packet again with its SEQ.
template <typename Command>
std::vector<Command> sentBetween(const std::vector<Command>& commands, uint16_t from, uint16_t to) {
    // Distances are taken modulo 65536, so the order survives SEQ wrap-around. For example, from
    // 65530 and seq 2 give 8.
    const auto after = [from](uint16_t seq) { return static_cast<uint16_t>(seq - from); };
    std::vector<Command> out;
    for (const auto& c : commands) {
        // This drops the opening marker (distance 0), `to` and anything after it. It also drops
        // packets from before `from`, which wrap to large distances. For example, from 100, to 110
        // and seq 95 give 65531, which is at least 10, so that packet is skipped.
        if (after(c.seq) == 0 || after(c.seq) >= after(to)) continue;
        // A resend repeats the cmdid, SEQ and payload together, so only the first copy is kept.
        const bool resent = std::any_of(out.begin(), out.end(), [&](const Command& o) {
            return o.cmdid == c.cmdid && o.seq == c.seq && o.payload == c.payload;
        });
        if (!resent) out.push_back(c);
    }
    return out;
}

}  // namespace

GimbalHarness& ControlFixture::prepared() {
    prepareProcess();
    return GimbalHarness::get();
}

void ControlFixture::SetUp() {
    // The harness camera reports zoom range 4, and reportZoomRatio keeps that range.
    ASSERT_TRUE(eventually([&] { return h.camera()->get_zoomStatus().range == 4.0f; }))
        << "the camera's zoom status did not arrive";
}

namespace {

// Sends a one-byte marker with `send` and waits until the device has it
// among `recorded()`; returns the SEQ it came with. Tags 0xc0-0xff, which
// nothing in the service sends and the simulated devices ignore.
template <typename Send, typename Recorded>
uint16_t markerSeq(Send send, Recorded recorded) {
    // The counter is shared by every call, so consecutive markers use different tags, cycling
    // through 64 values.
    static int next = 0;
    const std::string tag(1, static_cast<char>(0xc0 | (next++ & 0x3f)));
    send(static_cast<unsigned char>(tag[0]));
    uint16_t seq = 0;
    // If the marker never arrives, the expectation fails and 0 is returned as the SEQ.
    EXPECT_TRUE(eventually([&] {
        for (const auto& c : recorded()) {
            if (c.payload != tag) continue;
            seq = c.seq;
            return true;
        }
        return false;
    })) << "the marker did not arrive";
    return seq;
}

}  // namespace

std::vector<devsim::GimbalModule::Command> ControlFixture::gimbalCommandsOf(const std::function<void()>& step,
                                                                            int cmdid) {
    const auto mark = [&] {
        return markerSeq([](unsigned char tag) { GimbalUtil::SetGimbalWorkMode(tag); },
                         [&] { return h.sim().commands(GimbalCmd::SET_WORK_MODE); });
    };
    // Clearing first keeps an old marker that reused the same tag from being matched.
    h.sim().clearCommands();
    const uint16_t from = mark();
    step();
    const uint16_t to = mark();
    // Only commands of `cmdid` are returned. Markers themselves fall outside the SEQ bounds even
    // when `cmdid` is SET_WORK_MODE.
    return sentBetween(h.sim().commands(cmdid), from, to);
}

std::vector<devsim::CameraModule::Command> ControlFixture::cameraCommandsOf(
    const std::function<void()>& step) {
    const auto mark = [&] {
        return markerSeq([&](unsigned char tag) { h.camera()->snapshot(tag); },
                         [&] { return h.cameraSim().commands(CameraCmd::SNAPSHOT); });
    };
    h.cameraSim().clearCommands();
    const uint16_t from = mark();
    step();
    const uint16_t to = mark();
    std::vector<devsim::CameraModule::Command> out;
    // Snapshot markers are removed afterwards, and so is any snapshot the step itself sent.
    for (const auto& c : sentBetween(h.cameraSim().commands(), from, to)) {
        if (c.cmdid != CameraCmd::SNAPSHOT) out.push_back(c);
    }
    return out;
}

void ControlFixture::reportZoomRatio(float ratio) {
    // Ratio sits in the same record that carries the range of 4 which SetUp waits for.
    h.cameraSim().overrideZoomRecord(std::array<float, 6>{ratio, 4.0f, 1.0f, 4.0f, ratio, 4.0f});
    ASSERT_TRUE(eventually([&] { return h.camera()->get_zoomStatus().ratio == ratio; }))
        << "the camera did not report ratio " << ratio;
}

void ControlFixture::reportMirrorFlip(bool mirror, bool flip) {
    h.cameraSim().setMirror(mirror);
    h.cameraSim().setFlip(flip);
    ASSERT_TRUE(eventually([&] {
        const CameraStatus s = h.camera()->get_status();
        // The status fields are compared as nonzero flags.
        return (s.mirror != 0) == mirror && (s.flip != 0) == flip;
    })) << "the camera did not report mirror "
        << mirror << ", flip " << flip;
}
