/*
 * Gives each work-mode test the shared GimbalHarness on a configuration with two pipelines, and a
 * WorkModeManager with known presets. prepareProcess runs once, before the harness makes the
 * devices, because the h member is initialised through prepared(). SetUp waits for the camera and
 * zeroes the gimbal. It then installs the start-up wiring, writes the hand-tracking and
 * desktop-view presets and turns region selection on. TearDown undoes the pushes switch and stops
 * the gimbal. startIn, placeGimbal, drain and clearCommands let a test enter a mode from a fixed
 * start, and count only the commands sent after a known point.
 */
#include "WorkModeFixture.h"

#include <glog/logging.h>

#include <memory>
#include <vector>

#include "Device/Camera.h"
#include "Device/Gimbal.h"
#include "Settings/AiOptions.h"
#include "kelo_core/Helper.h"
#include "kelo_util/Database.h"
#include "kelo_util/EnumStore.h"
#include "kelo_util/ParamCfg.h"
#include "kelo_util/ParamStore.h"
#include "main/Wiring.h"
#include "support/TempDir.h"

// Each byte of the actions is different (0x40, 0x41, …), so a test can recognise the hand view's
// actions in a command payload.
const std::string WorkModeFixture::kHandActions = [] {
    std::string a(PresetActions::kSize, '\0');
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>(0x40 + i);
    return a;
}();

namespace {

constexpr int kBinaryRootSlot = 0;
constexpr int kUserdataRootSlot = 1;

// Made before the harness: the configuration, the settings file's directory
// and the landscape parameter store (the harness's speed thresholds plus the
// automatic-zoom scales that the tracker sub modes select).
void prepareProcess() {
    // Runs once per process; later fixtures in the same binary reuse the stores loaded here.
    static bool done = false;
    if (done) return;
    done = true;
    static TempDir dir;
    // Registered before init_ParamCfg, which loads the JSON configuration written below.
    register_DatabaseProducer("json", produce_DatabaseJson);
    // The re-identification output "RD" shapes the targets' feature templates.
    dir.write("networks.json", R"({"networks": {"8": {"name": "ReID", "model": "reid.img",
        "inputs": [{"name": "data", "type": "NV12", "shape": [1, 64, 32, 3], "resource": 1}],
        "outputs": [{"name": "RD", "type": "FLOAT32", "shape": [1, 1, 1, 8], "resource": 2}]}}})");
    // Frame steps come from the fixture's constants, so tests can count frames per pipeline step
    // against kPartDStep and kAutoFramingStep.
    const std::string cfg = dir.write(
        "config.json",
        "{\"userSettingPB\": {\"relativePath\": \"userSetting.pb.bin\"},"
        " \"NetworkDetail\": {\"relativePath\": \"networks.json\"},"
        " \"PipelineStores\": [\"PipePartD\", \"PipeAutoFraming\"],"
        " \"PipelineStores/PipePartD/policy\": \"OTHER\", \"PipelineStores/PipePartD/priority\": -1,"
        " \"PipelineStores/PipeAutoFraming/policy\": \"OTHER\","
        " \"PipelineStores/PipeAutoFraming/priority\": -1,"
        " \"PipePartD/logTypeId\": 1, \"PipeAutoFraming/logTypeId\": 2,"
        " \"PipelineStores/PipePartD/frameStep\": " +
            std::to_string(WorkModeFixture::kPartDStep) +
            ","
            " \"PipelineStores/PipeAutoFraming/frameStep\": " +
            std::to_string(WorkModeFixture::kAutoFramingStep) + "}");
    // CHECK aborts the whole process if the configuration is rejected.
    CHECK(init_ParamCfg(cfg, false, 0)) << "the test configuration does not load";
    // The pipelines (without tasks: only their frame steps matter here) name
    // their resources and tasks through the enumerations.
    singleton_EnumStore(dir.write("enum.json", "{\"RESOURCE\": {\"FRAME_TIME\": 1}, \"TASK\": {\"Mix\": 9}}"),
                        false, 0);
    GlobalPathCfg::set(kBinaryRootSlot, dir.path());
    GlobalPathCfg::set(kUserdataRootSlot, dir.path());
    // Besides the harness's speed thresholds, this adds the two automatic-zoom scales that the
    // tracker sub modes choose between.
    const std::string params = dir.write(
        "params_landscape.json", "{\"Gimbal_ST_STABLE\": " + std::to_string(GimbalHarness::kStable) +
                                     ", \"Gimbal_ST_SLOW\": " + std::to_string(GimbalHarness::kSlow) +
                                     ", \"Gimbal_ST_NORMAL\": " + std::to_string(GimbalHarness::kNormal) +
                                     ", \"Gimbal_ST_FAST\": " + std::to_string(GimbalHarness::kFast) +
                                     ", \"AutoZooming_Scale_MS\": 0.4, \"AutoZooming_Scale_MCU\": 0.6}");
    singleton_ParamStore(params, false, 0, true);
}

}  // namespace

// Called from the initialiser of h, so the stores are loaded before GimbalHarness::get first
// constructs the devices.
GimbalHarness& WorkModeFixture::prepared() {
    prepareProcess();
    return GimbalHarness::get();
}

void WorkModeFixture::SetUp() {
    (void)h.gimbal();
    ASSERT_TRUE(eventually([&] { return h.camera()->get_zoomStatus().range == 4.0f; }))
        << "the camera's zoom status did not arrive";
    // The gimbal is put at zero pitch and yaw before the wiring and presets, so each test starts
    // from the same angles.
    placeGimbal(0, 0);
    // The devices reach their handlers, presets and work-mode actions through
    // what start-up installs.
    wire_layers();
    m = WorkModeManager::Instance();

    AiOptions& options = AiOptions::Instance();
    // The hand view is preset 7 at kHandPitch with ratio 1 and a centred point, carrying
    // kHandActions.
    auto hand = options.hand_tracking_option->get();
    PresetData hv;
    hv.id = 7;
    hv.pan = 0;
    hv.pitch = kHandPitch;
    hv.roll = 0;
    hv.ratio = 1;
    hv.cx = hv.cy = 0.5f;
    hv.alpha = 1;
    hv.base_pitch = 0;
    hand.view = Preset(hv, false);
    hand.view.set_actions(BufferRaw::make(kHandActions));
    options.hand_tracking_option->set(hand, false, false);

    auto desk = options.desktop_view_option->get();
    // Copied from the hand view, so only id, pan and pitch differ, and the desktop preset has no
    // actions of its own.
    PresetData dv = hv;
    dv.id = 8;
    dv.pan = 90;  // never used: the desktop view keeps the current pan
    dv.pitch = kDeskPitch;
    desk.view = Preset(dv, false);
    options.desktop_view_option->set(desk, false, false);
    // Region selection and a manual zoom ratio of 1 are reset here because earlier tests may have
    // changed these process-wide values.
    regionSelection(true);
    h.camera()->manual_zoom_ratio.store(1.0f);
}

void WorkModeFixture::TearDown() {
    // Pushes are turned back on in case the test called quiesce.
    h.resume();
    h.gimbal()->stop();
}

void WorkModeFixture::regionSelection(bool on) {
    const auto& option = AiOptions::Instance().controller_option;
    auto data = option->get();
    // Control mode and automatic selection are always switched together.
    data.control_mode = on ? 1 : 0;
    data.human_controller.auto_selection = on;
    option->set(data, false, false);
}

void WorkModeFixture::placeGimbal(float pitch, float yaw) {
    h.sim().setAngles({0, pitch, yaw});
    // The comparison is exact, so a test must place the gimbal at angles the simulator reports
    // back unchanged.
    ASSERT_TRUE(eventually([&] {
        const GimbalStatus s = h.gimbal()->get_status();
        return s.roll_motor_d == 0 && s.pitch_motor_d == pitch && s.yaw_motor_d == yaw;
    })) << "the gimbal did not report pitch "
        << pitch << ", yaw " << yaw;
}

void WorkModeFixture::startIn(WorkModeEnum mode, unsigned char sub_mode) {
    // Passing through NORMAL first means the target mode is always entered from the same mode,
    // whatever the previous test left.
    ASSERT_TRUE(m->set_mode_sync(WorkModeEnum::NORMAL, 0, false, true, nullptr));
    ASSERT_TRUE(m->set_mode_sync(mode, sub_mode, false, true, nullptr));
}

void WorkModeFixture::drain() {
    // Tags 0x80-0xff: nothing in the service sends them, and both simulators
    // only record them. One link, sent in order, so each tag comes last.
    static int next = 0;
    // The counter wraps within 0x80–0xff: next 0 gives 0x80, next 127 gives 0xff, and next 128
    // gives 0x80 again.
    const int tag = 0x80 | (next++ & 0x7f);
    const std::string payload(1, static_cast<char>(tag));
    GimbalUtil::SetGimbalWorkMode(tag);
    h.camera()->snapshot(tag);
    // Both markers must arrive, because the gimbal and the camera are drained through separate
    // simulators.
    EXPECT_TRUE(eventually([&] {
        bool gimbal = false, camera = false;
        for (const auto& c : h.sim().commands(GimbalCmd::SET_WORK_MODE)) gimbal |= c.payload == payload;
        for (const auto& c : h.cameraSim().commands(CameraCmd::SNAPSHOT)) camera |= c.payload == payload;
        return gimbal && camera;
    })) << "the drain markers did not arrive";
}

// Clearing after the drain means that later waitCommands counts start from commands sent after
// this call.
void WorkModeFixture::clearCommands() {
    drain();
    h.sim().clearCommands();
    h.cameraSim().clearCommands();
}

// The result has underscores in place of hyphens, which suits gtest parameter names; these allow
// only letters, digits and underscores.
std::string modeName(WorkModeEnum mode) {
    std::string s = WorkModeManager::mode_string(mode);
    for (char& c : s) {
        if (c == '-') c = '_';
    }
    return s;
}
