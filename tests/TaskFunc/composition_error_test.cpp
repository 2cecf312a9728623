/*
 * Checks how ComControllerErrorCalc blends the scored grid, the target box, other people and the
 * head or face trace into one control output, and how that output switches into and out of
 * preset-region tracking. The stores are loaded once per suite, before the control fixture loads
 * its own. Each test then clears the shared trace manager and resets the speed controller's stored
 * scale, the idle flag and the preset id. These are process-wide singletons, so a test sees
 * whatever an earlier one left behind unless SetUp resets it. The PresetRegionTest cases also
 * steer the simulated gimbal, the mirror flags, the zoom ratio, the work mode and the stored
 * presets.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "ControlFixture.h"
#include "Device/Camera.h"
#include "Device/CameraUtil.h"
#include "Device/Gimbal.h"
#include "Device/WorkModeManager.h"
#include "Networks/DetectorRoisHistory.h"
#include "Settings/AiOptions.h"
#include "TaskFunc/ComControllerErrorCalc.h"
#include "TaskFunc/GimbalController.h"
#include "TaskFunc/HybridController.h"
#include "TaskFunc/TargetTraceManager.h"
#include "Tasks/TaskAutoFraming.h"
#include "kelo_util/ParamStore.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

// Face and head are the detector class keys shared by traces and history entries; the human boxes
// go under key 1 of the detections instead.
constexpr float kTol = 1e-5f;
constexpr uint64_t kFace = 1024, kHead = 2048;
// The frame the finder looks from: after every frame the tests keep state of.
constexpr int64_t kNow = 1000000;
// The unzoomed view in normalised coordinates, used as the view box of every input.
const BoundBox<float> kFull(0, 0, 1, 1);

// Region tunables of the landscape store.
constexpr float kEnterFull = 0.2f, kEnterCrop = 0.5f, kEnterView = 0.5f;
constexpr float kExitFull = 0.1f, kExitCrop = 0.2f, kSoft = 2.0f, kGainZone = 0.8f;

// The composition and region tunables go into the process's stores before
// the control fixture loads its own (the first load of a store wins).
void loadStores() {
    // Guards the stores against a second load when more than one suite calls this; only the first
    // call writes files.
    static bool done = false;
    if (done) return;
    done = true;
    // Static, so the files written here outlive the function while the stores may still read them.
    static TempDir dir;
    const std::string common =
        "\"Gimbal_ST_STABLE\": " + std::to_string(GimbalHarness::kStable) +
        ", \"Gimbal_ST_SLOW\": " + std::to_string(GimbalHarness::kSlow) +
        ", \"Gimbal_ST_NORMAL\": " + std::to_string(GimbalHarness::kNormal) +
        ", \"Gimbal_ST_FAST\": " + std::to_string(GimbalHarness::kFast) +
        ", \"Com_ScoreMap_Scale_Threshold\": 0.3, \"Com_Scale_Order\": 1"
        ", \"Com_Scale_Cal_Mode\": 0, \"Com_SmallBoxNeglect\": 0.01, \"Com_Area_Skew\": 100"
        ", \"YTrim_scale_th\": 0, \"YTrim_bias_scale_skew\": 0, \"YTrim_bias_far\": 0"
        ", \"YTrim_bias_near\": 0";
    const std::string region =
        ", \"HybridCtrlArgs_enter_wb_de_preset_full_upper\": " + std::to_string(kEnterFull) +
        ", \"HybridCtrlArgs_enter_wb_de_preset_crop_upper\": " + std::to_string(kEnterCrop) +
        ", \"HybridCtrlArgs_enter_wb_dp_curr_min_val\": " + std::to_string(kEnterView) +
        ", \"HybridCtrlArgs_exit_wb_de_preset_full_lower\": " + std::to_string(kExitFull) +
        ", \"HybridCtrlArgs_exit_wb_de_preset_crop_lower\": " + std::to_string(kExitCrop) +
        ", \"HybridCtrlArgs_soft_s\": " + std::to_string(kSoft) +
        ", \"HybridCtrlArgs_gain_zone\": " + std::to_string(kGainZone);
    // The last argument selects landscape; only the landscape store carries the region tunables,
    // since the region tests run with that orientation.
    singleton_ParamStore(dir.write("p_land.json", "{" + common + region + "}"), false, 0, true);
    // The portrait store gets the same composition keys but no region keys.
    singleton_ParamStore(dir.write("p_port.json", "{" + common + "}"), false, 0, false);
}

// A [1, 3, n, n] grid: every cell scored `score` with offsets (dx, dy).
BlobGeneral<float> uniformGrid(int n, float score, float dx, float dy) {
    // Planar layout: plane 0 holds scores, plane 1 x offsets and plane 2 y offsets, each n·n long.
    BlobGeneral<float> g({1, 3, n, n});
    float* p = g.data();
    for (int i = 0; i < n * n; ++i) {
        p[i] = score;
        p[n * n + i] = dx;
        p[2 * n * n + i] = dy;
    }
    return g;
}

class CompositionErrorTest : public ControlFixture {
protected:
    static void SetUpTestSuite() { loadStores(); }

    // The base SetUp runs first so the fixture's own state is in place before the shared
    // singletons are reset on top of it.
    void SetUp() override {
        ControlFixture::SetUp();
        // Traces persist across tests in the singleton task; without the clear, a head from an
        // earlier test would change the scale and distance.
        singleton_TaskAutoFraming()->trace_manager->clear();
        // With no head trace, the stored scale of 0 stands in for the head scale, which gives the
        // expected scale of alpha·score/1.2.
        setStoredScale(0);
        // Idle 1 and preset id −1 mean no region is active, which the region tests need before
        // they can see an entry.
        GpcStatus::Instance()->idle.store(1);
        GpcStatus::Instance()->preset_id.store(-1);
    }

    // Writes the scale and distance that the error calculation falls back to when it has no head
    // trace; 7 is the distance the first test expects back.
    static void setStoredScale(float scale) {
        const auto gc = GimbalController::Instance();
        // The controller's mutex is recursive, so a guard must name that type to lock it.
        std::lock_guard<std::recursive_mutex> lock(gc->mutex);
        gc->last_output.scale = scale;
        gc->last_output.distance = 7.0f;
    }

    // The view is always the full frame and every human box gets score 0.9; the target normally
    // appears among the humans as well.
    static ComCtrlInput input(const BoundBox<float>& target, std::vector<BoundBox<float>> humans) {
        ComCtrlInput in;
        in.view_box = kFull;
        in.target_box = target;
        // Key 1 of the detections holds the human boxes.
        auto& list = in.detections[1];
        for (const auto& b : humans) list.emplace_back(0.9f, b);
        return in;
    }

    // A valid head trace (type 2048, or a face with 1024) of `box`, kept as
    // of the next frame: before kNow, the frame the steps work on.
    static void addTrace(uint64_t type, const BoundBox<float>& box) {
        // The frame number rises across all tests in the process, so every update is newer than
        // the last.
        static int64_t frame = 0;
        auto a = std::make_shared<TargetTraceArgs>();
        // A single frame makes the trace valid; 100 recycle frames keep it alive long after, up to
        // the finder's frame kNow.
        a->Target_ToValidFrames = 1;
        a->Target_RecycleFrames = 100;
        a->Target_TraceCapacity = 5;
        DetectorResult r;
        r[type].emplace_back(0.9f, box);
        singleton_TaskAutoFraming()->trace_manager->update_frame(++frame, 0, nullptr, r, a);
    }

    // A fresh calculator per test, so the composition state (alpha, scale, offsets) never carries
    // over between tests.
    ComControllerErrorCalc calc{true};
};

// In 1/16 cells the box spans 0.25–0.625, so its centre 0.4375 lies 0.0625 left of and above the
// view centre 0.5.
const BoundBox<float> kTarget(0.25f, 0.25f, 0.625f, 0.625f);

// The box error is 0.5 − 0.4375 = 0.0625 on both axes; blended with the grid at alpha 0.25 that
// gives ex = 0.25·0.05 + 0.75·0.0625 = 0.059375.
TEST_F(CompositionErrorTest, ScoredCellsInsideTheTargetBlendWithTheBoxError) {
    const CtrlOutput o = calc.run_grid(input(kTarget, {kTarget}), uniformGrid(16, 0.5f, 0.05f, -0.02f));
    EXPECT_NEAR(calc.comp_alpha, 0.25f, kTol);  // 25 cells
    // Same blend on y: 0.25·(−0.02) + 0.75·0.0625 = 0.041875.
    EXPECT_NEAR(o.ex, 0.059375f, kTol);
    EXPECT_NEAR(o.ey, 0.041875f, kTol);
    EXPECT_EQ(o.ex_raw, o.ex);
    EXPECT_EQ(o.valid, 1);
    EXPECT_EQ(o.scale_valid, 1);
    // No head trace: the speed controller's scale (0) and distance.
    EXPECT_NEAR(o.scale, 0.25f * 0.5f / 1.2f, kTol);
    EXPECT_EQ(o.distance, 7.0f);
    EXPECT_EQ(o.region_error, 0);
}

// A fresh calculator first runs the full target, reaching alpha 0.25, and then runs the case's
// target. This shows whether the new count replaces the composition or decays the old one.
TEST_F(CompositionErrorTest, UsedCellsDecideBetweenFreshAndDecayedComposition) {
    struct Case {
        const char* name;
        BoundBox<float> target;
        std::vector<BoundBox<float>> others;
        float alpha, comp_ex;
    };
    // Columns 5..9; rows 5..6 give ten cells, rows 5..7 of columns 5..7 nine.
    const Case kCases[] = {
        {"ten used cells replace the composition", {0.25f, 0.25f, 0.625f, 0.4375f}, {}, 0.1f, 0.05f},
        {"nine used cells decay it by 0.9", {0.25f, 0.25f, 0.5f, 0.5f}, {}, 0.9f * 0.25f, 0.9f * 0.05f},
        {"cells inside two humans are not used", kTarget, {{0.0f, 0.0f, 0.4375f, 1.0f}}, 0.15f, 0.05f},
    };
    // The expected alphas read as used cells / 100: ten cells give 0.1; nine fall short and scale
    // the old 0.25 and 0.05 by 0.9; 25 minus the ten covered by a second human give 0.15.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ComControllerErrorCalc fresh(true);
        // Primes alpha 0.25 and composition ex 0.05 before the measured step.
        fresh.run_grid(input(kTarget, {kTarget}), uniformGrid(16, 0.5f, 0.05f, -0.02f));  // alpha 0.25
        std::vector<BoundBox<float>> humans{c.target};
        humans.insert(humans.end(), c.others.begin(), c.others.end());
        const CtrlOutput o = fresh.run_grid(input(c.target, humans), uniformGrid(16, 0.5f, 0.05f, -0.02f));
        EXPECT_NEAR(fresh.comp_alpha, c.alpha, kTol);
        EXPECT_NEAR(fresh.comp_ex, c.comp_ex, kTol);
        EXPECT_EQ(o.valid, 1);
    }
}

TEST_F(CompositionErrorTest, ScaleOrderZeroWeighsEveryCellOneAndFewCellsMakeALargeTargetInvalid) {
    // Copies the shared args so the change stays with this calculator and does not reach the
    // process-wide instance.
    auto args = std::make_shared<ControllerArgs>(*calc.args);
    args->scaleOrder = 0;
    calc.args = args;
    calc.run_grid(input(kTarget, {kTarget}), uniformGrid(16, 0.5f, 0.05f, -0.02f));
    EXPECT_NEAR(calc.comp_scale, 1.0f / 1.2f, kTol);
    EXPECT_NEAR(calc.comp_ex, 0.05f, kTol);
    // Scores under the threshold: no cell for a target of 14 expected points.
    const CtrlOutput o = calc.run_grid(input(kTarget, {kTarget}), uniformGrid(16, 0.2f, 0.05f, -0.02f));
    // With scores of 0.2 under the store's 0.3 threshold no cell counts, and the output is flagged
    // invalid instead of falling back to the box error.
    EXPECT_EQ(o.valid, 0);
}

// The head box is 0.1 wide, so the head scale is 2.35·0.1 = 0.235, and it takes the place of the
// stored scale in the blend.
TEST_F(CompositionErrorTest, HeadTraceGivesScaleAndDistance) {
    addTrace(kHead, {0.4f, 0.3f, 0.5f, 0.4f});
    const CtrlOutput o = calc.run_grid(input(kTarget, {kTarget}), uniformGrid(16, 0.5f, 0.05f, -0.02f));
    EXPECT_NEAR(calc.head_scale, 2.35f * 0.1f, kTol);
    // b = 0.75·0.235 + 0.25·0.4167 ≈ 0.2804.
    const float b = 0.75f * 0.235f + 0.25f * 0.5f / 1.2f;
    EXPECT_NEAR(o.scale, b, kTol);
    // The distance follows a power law of the scale and is then scaled down by f only while f ≤ 1.
    double d = 54.917 * std::pow(static_cast<double>(b), -1.038);
    const double f = 0.6323 + 0.0015 * d;
    if (f <= 1) d *= f;
    EXPECT_NEAR(o.distance, d, 1e-3);
}

// With no human entry at all, no cell is excluded, so the error matches the run with the target as
// the only human.
TEST_F(CompositionErrorTest, DetectionsWithoutHumansReadAsNoOtherPeople) {
    ComCtrlInput in = input(kTarget, {});
    in.detections.clear();
    const CtrlOutput o = calc.run_grid(in, uniformGrid(16, 0.5f, 0.05f, -0.02f));
    EXPECT_NEAR(o.ex, 0.059375f, kTol);
}

// ---- preset regions -----------------------------------------------------------------

TEST(PresetGeometry, HelpersOfTheRegionRules) {
    // These helpers are free functions and need no fixture state; each expectation is a worked
    // value.
    EXPECT_NEAR(escape_distance_from_view({0.2f, 0, 0.4f, 1}, kFull, true, false), 0.3f, kTol);
    EXPECT_NEAR(escape_distance_from_view({-0.2f, 0, 0.0f, 1}, kFull, true, false), -0.1f, kTol);
    EXPECT_NEAR(escape_distance_from_view({0.2f, 0, 0.4f, 1}, {0, 0, 2, 1}, false, true), 2.0f, kTol);
    const HybridCtrlError e = get_error_preset(kFull, 2, 1);
    EXPECT_EQ(e.dx, 0.0f);
    EXPECT_EQ(e.dy, 0.0f);
    EXPECT_EQ(e.dz, 1.0f);
    EXPECT_EQ(bbox_print({0.1f, 0.2f, 0.5f, 0.6f}, true), "(xc/yc= 0.3, 0.4, w/h=0.4, 0.4).");
    EXPECT_EQ(bbox_print({0.1f, 0.2f, 0.5f, 0.6f}, false), "(x0/y0= 0.1, 0.2, x1/y1=0.5, 0.6).");
    // Each component blends the two errors with weight 0.25 on the second: 0.25·3 + 0.75·1 = 1.5
    // and 0.25·1 + 0.75·3 = 2.5.
    const HybridCtrlError s = error_synthetize({1, 2, 3}, {3, 2, 1}, 0.25f);
    EXPECT_NEAR(s.dx, 1.5f, kTol);
    EXPECT_NEAR(s.dz, 2.5f, kTol);
    EXPECT_NEAR(get_dz_of_target(1.0f, {0, 0, 0.5f, 1}), -1.0f, kTol);
}

// Runs the region tests on top of the composition fixture with an unzoomed, unmirrored camera and
// a gimbal at rest at zero.
class PresetRegionTest : public CompositionErrorTest {
protected:
    void SetUp() override {
        CompositionErrorTest::SetUp();
        reportMirrorFlip(false, false);
        reportZoomRatio(1.0f);
        // The pan, pitch and roll are set on the simulator, and the wait below holds until the
        // gimbal's reported status catches up, so that the preset geometry starts from zero
        // angles.
        h.sim().setAngles({0, 0, 0});
        ASSERT_TRUE(eventually([&] {
            const GimbalStatus s = h.gimbal()->get_status();
            return s.yaw_euler_d == 0 && s.pitch_euler_d == 0;
        }));
        // Presets are placed in units of this horizontal field of view at ratio 1.
        fov_x = CameraUtil::getFovByRatio(1.0f, true).first;
    }
    // Clears the presets from the shared option so no later test finds them.
    void TearDown() override { setPresets({}); }

    // Untracked-view presets of the human item: (id, pan) with ratio 2.
    static void setPresets(const std::vector<std::pair<int, float>>& presets) {
        // Reads, edits and writes back a copy of the whole controller option; only the human
        // item's untracked views change.
        const auto option = AiOptions::Instance().controller_option;
        auto data = option->get();
        data.human_controller.untracked_views.clear();
        for (const auto& [id, pan] : presets) {
            PresetData p;
            p.id = id;
            p.pan = pan;
            p.pitch = 0;
            p.roll = 0;
            p.ratio = 2;
            p.name = "p" + std::to_string(id);
            // Each preset is stored with the flag false.
            data.human_controller.untracked_views.emplace_back(p, false);
        }
        // The flags passed to set are both false.
        option->set(data, false, false);
    }

    // Control mode 1 is the mode these steps run in; the grid offsets are zero, so only the box
    // error and the region error move the output.
    CtrlOutput step(const BoundBox<float>& target) {
        ComCtrlInput in = input(target, {target});
        in.control_mode = 1;
        return calc.run_grid(in, uniformGrid(16, 0.5f, 0.0f, 0.0f));
    }

    static void setMode(WorkModeEnum mode) {
        auto* m = WorkModeManager::Instance();
        // The work mode is written under the manager's own mutex, as other readers of it expect.
        std::lock_guard<std::mutex> lock(m->mode_mutex);
        m->current_mode = mode;
    }

    // Horizontal field of view at ratio 1, set in SetUp.
    float fov_x = 0;
};

// A person centred at x 0.5 with the head box inside its top.
const BoundBox<float> kPerson(0.35f, 0.2f, 0.65f, 0.9f);
const BoundBox<float> kHeadBox(0.45f, 0.2f, 0.55f, 0.3f);

// A ratio-2 preset at zero angles maps its full view onto the reference frame and its crop onto
// the centre half, with or without mirroring.
TEST_F(PresetRegionTest, PresetGeometryAgainstTheUnzoomedReference) {
    GimbalPreSet p{0, 0, 0, 2, "p"};
    const GimbalRef ref{0, 0, 1, fov_x, CameraUtil::getFovByRatio(1.0f, true).second};
    for (const bool mirrored : {false, true}) {
        reportMirrorFlip(mirrored, mirrored);
        const auto [crop, full] = p.to_bbox(ref);
        EXPECT_EQ(full, kFull);
        EXPECT_EQ(crop, BoundBox<float>(0.25f, 0.25f, 0.75f, 0.75f));
    }
    // Half a field of view to the side shifts the full view by half a frame; the horizontal mirror
    // flips the sign of that shift.
    p.pan = -0.5f * fov_x;  // half a view to the side
    reportMirrorFlip(false, false);
    EXPECT_NEAR(p.to_bbox(ref).second.x0, 0.5f, kTol);
    reportMirrorFlip(true, false);
    EXPECT_NEAR(p.to_bbox(ref).second.x0, -0.5f, kTol);
}

// Two presets 0.05 field of view apart both qualify, and the step then enters no region at all.
TEST_F(PresetRegionTest, TwoQualifyingPresetsStayIdle) {
    addTrace(kHead, kHeadBox);
    setPresets({{1, 0.0f}, {2, 0.05f * fov_x}});
    const CtrlOutput o = step(kPerson);
    EXPECT_EQ(GpcStatus::Instance()->idle.load(), 1);
    EXPECT_EQ(o.region_error, 0);
}

// The head at 0.45–0.55 lies in the preset crop of 0.15–0.65, so the first step enters the region.
// The second step moves the head out of either the full view or only the crop. NORMAL restores the
// zoom on exit; TRACKING leaves it.
TEST_F(PresetRegionTest, EntryThenExitRulesAndZoomRestoreByWorkMode) {
    struct Case {
        const char* name;
        WorkModeEnum mode;
        BoundBox<float> head_after;
        const char* exit_text;
        bool restores_zoom;
    };
    // The preset's full view spans x -0.1..0.9, its crop 0.15..0.65.
    const Case kCases[] = {
        {"out of the full view, NORMAL",
         WorkModeEnum::NORMAL,
         {0.85f, 0.2f, 0.95f, 0.3f},
         "exit from region by de_preset_full less than exit_wb_de_preset_full_lower: ",
         true},
        {"out of the crop, TRACKING",
         WorkModeEnum::TRACKING,
         {0.62f, 0.2f, 0.72f, 0.3f},
         "exit from region by de_preset_crop less than exit_wb_de_preset_crop_lower: ",
         false},
    };
    // Idle, traces and presets are reset per case, since the first case exits with idle already
    // set back to 1.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        setMode(c.mode);
        GpcStatus::Instance()->idle.store(1);
        singleton_TaskAutoFraming()->trace_manager->clear();
        addTrace(kHead, kHeadBox);
        // Pan 0.1 field of view puts the preset's full view at −0.1..0.9.
        setPresets({{7, 0.1f * fov_x}});
        LogCapture log;
        CtrlOutput o = step(kPerson);
        EXPECT_EQ(GpcStatus::Instance()->idle.load(), 0);
        EXPECT_EQ(GpcStatus::Instance()->preset_id.load(), 7);
        EXPECT_TRUE(
            log.contains("Enter Region Tracking of preset-7, set camera ratio = 2x.", google::GLOG_WARNING));
        EXPECT_EQ(o.region_error, 1);
        // The region error is the target's 0.1 offset from the preset scaled by the gain zone of
        // 0.8.
        EXPECT_NEAR(o.ex, kGainZone * 0.1f, 1e-4f);
        EXPECT_NEAR(o.ey, 0.0f, kTol);
        // Entering sets the soft start to the store's 2 s; exiting halves it.
        EXPECT_NEAR(GimbalController::Instance()->soft_start_tau.load(), kSoft, kTol);

        // The person walks on: the head leaves the region.
        singleton_TaskAutoFraming()->trace_manager->clear();
        // The person box follows the new head, 0.1 wider on each side.
        const BoundBox<float> person(c.head_after.x0 - 0.1f, 0.2f, c.head_after.x1 + 0.1f, 0.9f);
        addTrace(kHead, c.head_after);
        log.clear();
        o = step(person);
        EXPECT_EQ(GpcStatus::Instance()->idle.load(), 1);
        EXPECT_EQ(o.region_error, 0);
        EXPECT_TRUE(log.contains(c.exit_text, google::GLOG_WARNING));
        EXPECT_TRUE(log.contains("Exit from Region Tracking.", google::GLOG_WARNING));
        EXPECT_EQ(log.contains("because region tracking exited.", google::GLOG_WARNING), c.restores_zoom);
        EXPECT_NEAR(GimbalController::Instance()->soft_start_tau.load(), 0.5f * kSoft, kTol);
    }
    // Puts the shared work mode back for later tests.
    setMode(WorkModeEnum::NORMAL);
}

// The finder prefers a face trace, then a head trace, then the latest detector history, and looks
// only for heads inside the person box.
TEST_F(PresetRegionTest, FinderTakesFaceThenHeadThenHistory) {
    const auto finder = GpcStatus::Instance()->finder;
    const BoundBox<float> face(0.46f, 0.22f, 0.54f, 0.3f);
    // Binary fractions, so that a centre can equal the target's edge exactly.
    const BoundBox<float> person(0.375f, 0.2f, 0.625f, 0.9f);
    BoundBox<float> out;
    // An empty history entry gives no head, and out is left as the default box.
    DetectorRoisHistory::Instance()->append(1, DetectorRoisHistory::kPartDetectorRois, {});
    EXPECT_FALSE(finder->find(person, kNow, out));
    EXPECT_EQ(out, BoundBox<float>());

    DetectorResult latest;
    // This face's centre x 0.375 sits exactly on the person's left edge and is not taken; the head
    // at 0.55 is.
    latest[kFace].emplace_back(0.9f, BoundBox<float>(0.25f, 0.2f, 0.5f, 0.3f));  // centre x = target x0
    latest[kHead].emplace_back(0.9f, BoundBox<float>(0.5f, 0.2f, 0.6f, 0.3f));
    DetectorRoisHistory::Instance()->append(2, DetectorRoisHistory::kPartDetectorRois, latest);
    ASSERT_TRUE(finder->find(person, kNow, out));
    EXPECT_EQ(out, BoundBox<float>(0.5f, 0.2f, 0.6f, 0.3f));

    // A valid head trace now overrides the history entry.
    addTrace(kHead, kHeadBox);
    ASSERT_TRUE(finder->find(person, kNow, out));
    EXPECT_EQ(out, kHeadBox);
    // A face trace overrides the head trace.
    addTrace(kFace, face);
    ASSERT_TRUE(finder->find(person, kNow, out));
    EXPECT_EQ(out, face);
}

}  // namespace
