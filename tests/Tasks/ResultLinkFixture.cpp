/*
 * Prepares the process for tests on the AI result link and gives them ways to build task input,
 * set the work mode and watch what reaches the simulated camera and the router. prepared copies
 * the bundled configuration into a temporary directory once and loads it before the harness is
 * fetched; SetUp then waits for the camera's zoom status. cameraCommandsOf brackets a step between
 * two snapshot markers to isolate its camera commands, and resultOf waits for the single result
 * message a step produces.
 */
#include "ResultLinkFixture.h"

#include <glog/logging.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Device/Camera.h"
#include "Device/CameraUtil.h"
#include "kelo_core/Helper.h"
#include "kelo_util/Database.h"
#include "kelo_util/EnumStore.h"
#include "kelo_util/FrameResources.h"
#include "kelo_util/ParamCfg.h"
#include "kelo_util/ParamStore.h"
#include "support/Eventually.h"
#include "support/TempDir.h"

namespace {

constexpr int kBinaryRootSlot = 0;
constexpr int kUserdataRootSlot = 1;
constexpr int kLinkAiSet = 4;
constexpr int kResultCmdId = 6;

std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The bundled configuration, with the private server on a free loopback port
// so that test binaries may run side by side.
void prepareProcess() {
    static std::once_flag once;
    // call_once runs the copy and loads on the first call only; the static TempDir keeps the files
    // for the rest of the process.
    std::call_once(once, [] {
        static TempDir dir;
        const std::filesystem::path from = std::filesystem::path(DEPLOY_DIR) / "config" / "common";
        for (const auto& entry : std::filesystem::directory_iterator(from)) {
            const std::string name = entry.path().filename().string();
            std::string text = readFile(entry.path());
            if (name == "default.json") {
                nlohmann::json doc = nlohmann::json::parse(text);
                // Port 0 lets the system pick a free port when a socket binds to it.
                doc["AIPrivateServer"]["port"] = 0;
                doc["HttpServer"]["port"] = 0;
                doc["AIPrivateServer"]["host"] = "127.0.0.1";
                text = doc.dump(1);
            }
            dir.write("config/common/" + name, text);
        }
        std::filesystem::create_directories(dir.path() + "/user");
        GlobalPathCfg::set(kBinaryRootSlot, dir.path());
        GlobalPathCfg::set(kUserdataRootSlot, dir.path() + "/user");
        register_DatabaseProducer("json", produce_DatabaseJson);
        const std::string common = dir.path() + "/config/common/";
        // glog's CHECK aborts the process when this load fails.
        CHECK(init_ParamCfg(common + "default.json", false, 0)) << "the bundled configuration does not load";
        singleton_EnumStore(common + "enum.json", false, 0);
        singleton_ParamStore(common + "param_landscape.json", false, 0, true);
        singleton_ParamStore(common + "param_portrait.json", false, 0, false);
    });
}

}  // namespace

GimbalHarness& ResultLinkFixture::prepared() {
    prepareProcess();
    return GimbalHarness::get();
}

void ResultLinkFixture::SetUp() {
    // ASSERT ends the test at once when no zoom status with range 4 arrives, so no test runs on a
    // camera whose state is not yet known.
    ASSERT_TRUE(eventually([&] { return h.camera()->get_zoomStatus().range == 4.0f; }))
        << "the camera's zoom status did not arrive";
}

TaskDependency ResultLinkFixture::frame(int64_t fid, int64_t ts, const DetectorResult& parts) {
    // The entry carries a time, a 64 by 36 image and the given part detections under keys 1, 2 and
    // 16, with frameFlag 1 and a roi over the whole unit frame.
    CombFidMapResBaseRW entry;
    entry.fid = fid;
    auto time = std::make_shared<FrameTime>();
    time->value = ts;
    entry.mapIn[1] = time;
    entry.mapIn[2] = std::make_shared<ResourceImage>(std::make_shared<ImageBase>(64, 36), "large");
    auto rois = std::make_shared<DetectorPartRois>();
    rois->put(parts);
    entry.mapIn[16] = rois;
    TaskDependency depend;
    depend.id8resVec = {entry};
    depend.frameFlag = 1;
    depend.roi = {0, 0, 1, 1};
    return depend;
}

void ResultLinkFixture::setMode(WorkModeEnum mode) {
    // The tasks only read the mode; a real change would also move the gimbal
    // through the transition of the two modes.
    WorkModeManager* m = WorkModeManager::Instance();
    // Set directly under mode_mutex, with no transition run.
    std::lock_guard<std::mutex> lock(m->mode_mutex);
    m->current_mode = mode;
}

std::vector<devsim::CameraModule::Command> ResultLinkFixture::cameraCommandsOf(
    const std::function<void()>& step) {
    static int next = 0;
    // Snapshot modes 0xc0-0xff, which nothing in the service sends: the link
    // keeps the order, so a marker seen means everything before it arrived.
    const auto mark = [&] {
        const std::string tag(1, static_cast<char>(0xc0 | (next++ & 0x3f)));
        h.camera()->snapshot(static_cast<unsigned char>(tag[0]));
        EXPECT_TRUE(eventually([&] {
            for (const auto& c : h.cameraSim().commands(CameraCmd::SNAPSHOT)) {
                if (c.payload == tag) return true;
            }
            return false;
        })) << "the marker did not arrive";
    };
    // The first marker makes every earlier command arrive before the list is cleared, so none is
    // counted; the second makes every command of step arrive before the list is read. The markers
    // themselves are skipped below.
    mark();
    h.cameraSim().clearCommands();
    step();
    mark();
    std::vector<devsim::CameraModule::Command> out;
    for (const auto& c : h.cameraSim().commands()) {
        if (c.cmdid == CameraCmd::SNAPSHOT) continue;
        // A slow acknowledgement makes the transceiver send a packet again
        // with its sequence number: still one command.
        const bool resent = std::any_of(out.begin(), out.end(), [&](const auto& o) {
            // A command counts as a resend only when its id, sequence number and payload all equal
            // those of one already kept.
            return o.cmdid == c.cmdid && o.seq == c.seq && o.payload == c.payload;
        });
        if (!resent) out.push_back(c);
    }
    return out;
}

std::vector<devsim::SimPacket> ResultLinkFixture::results() const {
    std::vector<devsim::SimPacket> out;
    for (const auto& p : h.router().received()) {
        // Only packets the AI sent with command set 4 and id 6 count as result messages.
        if (p.cmdset == kLinkAiSet && p.cmdid == kResultCmdId && p.sender == devsim::kDevAi) out.push_back(p);
    }
    return out;
}

devsim::SimPacket ResultLinkFixture::resultOf(const std::function<void()>& step) {
    // Counting first tells the new message from earlier ones: with 3 before, it waits for a
    // fourth, expects exactly four and returns all[3]; if none arrives it returns a default
    // packet.
    const size_t before = results().size();
    step();
    devsim::SimPacket out;
    EXPECT_TRUE(eventually([&] { return results().size() > before; })) << "no result message arrived";
    const auto all = results();
    EXPECT_EQ(all.size(), before + 1) << "more than one result message";
    if (all.size() > before) out = all[before];
    return out;
}
