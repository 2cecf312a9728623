/*
 * Builds the process-wide configuration that the AI status needs, once, and then hands out the
 * shared GimbalHarness built on it. prepareProcess writes a network catalogue, the deployed
 * face-detector parameters and a config.json into a static temporary directory. It then loads
 * them, points both path slots at that directory, and fills the enum and parameter stores. Both
 * ai_status_harness and AIStatusTest::prepared run this before GimbalHarness::get, whose first
 * call makes the devices. SetUp waits for the camera, installs the start-up wiring and takes the
 * AIStatus singleton. request, sent and waitSent build set-4 requests and pick the service's
 * replies out of the router's received packets.
 */
#include "AIStatusFixture.h"

#include <glog/logging.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "Device/AIStatus.h"
#include "Device/Camera.h"
#include "kelo_core/Helper.h"
#include "kelo_util/Database.h"
#include "kelo_util/EnumStore.h"
#include "kelo_util/ParamCfg.h"
#include "kelo_util/ParamStore.h"
#include "main/Wiring.h"
#include "support/TempDir.h"

namespace {

// Both path slots are set to the same temporary directory that holds the files written below.
constexpr int kBinaryRootSlot = 0;
constexpr int kUserdataRootSlot = 1;
// request stamps this command set over the gimbal's set that GimbalHarness::packet puts in.
constexpr int kStatusAiSet = 4;

// A missing file gives empty text, which makes nlohmann::json::parse throw, as does malformed
// JSON.
nlohmann::json deployedJson(const std::string& name) {
    std::ifstream in(std::string(DEPLOY_DIR) + "/config/common/" + name);
    std::ostringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str());
}

void prepareProcess() {
    // The guard makes every later caller in the process reuse the stores loaded by the first call.
    static bool done = false;
    if (done) return;
    done = true;
    // Static, so the written files outlive this call and stay readable by the singletons for the
    // whole process.
    static TempDir dir;
    register_DatabaseProducer("json", produce_DatabaseJson);
    // The re-identification output "RD" shapes the targets' feature templates;
    // the face detector is the deployed one, for the camera's frame analysis.
    nlohmann::json networks =
        nlohmann::json::parse(R"({"networks": {"8": {"name": "ReID", "model": "reid.img",
        "inputs": [{"name": "data", "type": "NV12", "shape": [1, 64, 32, 3], "resource": 1}],
        "outputs": [{"name": "RD", "type": "FLOAT32", "shape": [1, 1, 1, 8], "resource": 2}]}}})");
    // Network "34" is copied from the deployed catalogue so that it sits beside the ReID entry "8"
    // in one file.
    networks["networks"]["34"] = deployedJson("networks.json")["networks"]["34"];
    dir.write("networks.json", networks.dump());
    dir.write("face_detector.json", deployedJson("face_detector.json").dump());
    const std::string cfg = dir.write(
        "config.json",
        "{\"userSettingPB\": {\"relativePath\": \"userSetting.pb.bin\"},"
        " \"NetworkDetail\": {\"relativePath\": \"networks.json\"},"
        " \"paramFFD\": {\"relativePath\": \"face_detector.json\", \"encrypt\": false, \"secret_id\": 0},"
        " \"PipelineStores\": [\"PipeFrameReader\", \"PipePartD\", \"PipeAutoFraming\"],"
        " \"PipelineStores/PipeFrameReader/frameStep\": 1, \"PipelineStores/PipePartD/frameStep\": 3,"
        " \"PipelineStores/PipeAutoFraming/frameStep\": 4,"
        " \"AIPrivateServer\": {\"port\": 0, \"host\": \"127.0.0.1\"}}");
    // CHECK aborts the whole test process, not just one test, if the configuration is rejected.
    CHECK(init_ParamCfg(cfg, false, 0)) << "the test configuration does not load";
    GlobalPathCfg::set(kBinaryRootSlot, dir.path());
    GlobalPathCfg::set(kUserdataRootSlot, dir.path());
    // The enumerations come from the deployed file, not from the temporary directory.
    singleton_EnumStore(std::string(DEPLOY_DIR) + "/config/common/enum.json", false, 0);
    // The speed-class thresholds are the harness's constants, so tests can compare against
    // GimbalHarness::kStable and the other thresholds.
    const std::string params = dir.write(
        "params_landscape.json", "{\"Gimbal_ST_STABLE\": " + std::to_string(GimbalHarness::kStable) +
                                     ", \"Gimbal_ST_SLOW\": " + std::to_string(GimbalHarness::kSlow) +
                                     ", \"Gimbal_ST_NORMAL\": " + std::to_string(GimbalHarness::kNormal) +
                                     ", \"Gimbal_ST_FAST\": " + std::to_string(GimbalHarness::kFast) + "}");
    singleton_ParamStore(params, false, 0, true);
}

}  // namespace

// prepareProcess must come before GimbalHarness::get, because the harness's first construction
// makes the devices, which read this configuration.
GimbalHarness& ai_status_harness() {
    prepareProcess();
    return GimbalHarness::get();
}

GimbalHarness& AIStatusTest::prepared() {
    return ai_status_harness();
}

void AIStatusTest::SetUp() {
    // A zoom range of 4.0 shows that the simulated camera's status has reached the camera
    // singleton.
    ASSERT_TRUE(eventually([&] { return h.camera()->get_zoomStatus().range == 4.0f; }))
        << "the camera's zoom status did not arrive";
    // The devices reach their handlers, presets and work-mode actions through
    // what start-up installs.
    wire_layers();
    // Taken only after wire_layers, so the status is made with the installed handlers in place.
    status = AIStatus::Instance();
}

// GimbalHarness::packet fills sender, receiver, type, cmdid and payload; only the command set is
// replaced.
devsim::SimPacket AIStatusTest::request(int cmdid, int pktType, const std::string& payload, int sender) {
    devsim::SimPacket p = GimbalHarness::packet(sender, pktType, cmdid, payload);
    p.cmdset = kStatusAiSet;
    return p;
}

std::vector<devsim::SimPacket> AIStatusTest::sent(int cmdid, int receiver) const {
    std::vector<devsim::SimPacket> out;
    // reports already keeps only set-4 packets of `cmdid`; this also keeps only those sent by the
    // AI service to `receiver`.
    for (const auto& p : h.reports(cmdid)) {
        if (p.sender == devsim::kDevAi && p.receiver == receiver) out.push_back(p);
    }
    return out;
}

bool AIStatusTest::waitSent(int cmdid, int receiver, size_t count) {
    // The check is ">=", so packets beyond `count` do not make it fail.
    return eventually([&] { return sent(cmdid, receiver).size() >= count; });
}
