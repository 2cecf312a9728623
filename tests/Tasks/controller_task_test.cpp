// The controller task on annotated frames, with the bundled networks and the
// simulated gimbal and camera behind the process's devices.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DetectorEnv.h"
#include "Device/AIStatus.h"
#include "Device/Camera.h"
#include "Device/CameraUtil.h"
#include "Device/Gimbal.h"
#include "Device/GimbalUtil.h"
#include "GimbalHarness.h"
#include "Mix/commif.h"
#include "Settings/AiOptions.h"
#include "TaskFunc/ControllerFunc.h"
#include "TaskFunc/GimbalController.h"
#include "TaskFunc/HybridController.h"
#include "TaskFunc/TargetTraceManager.h"
#include "Tasks/TaskAutoFraming.h"
#include "Tasks/TaskBase.h"
#include "Tasks/TaskController.h"
#include "UserInfo/TargetGroup.h"
#include "UserInfo/TargetMonitor.h"
#include "kelo_core/Clock.h"
#include "kelo_core/Helper.h"
#include "kelo_util/FrameResources.h"
#include "kelo_util/NetworkStore.h"
#include "kelo_util/ParamCfg.h"
#include "kelo_util/ParamStore.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

// Path slot given the temporary directory as the userdata root.
constexpr int kUserdataRootSlot = 1;
// Class ids of the detectors' results and the face part type.
constexpr uint64_t kHuman = 1, kCat = 2, kFace = 0x400;
// The aspect-ratio rule of the test's stores: a person box must be taller
// than 0.8 of its width, judged over a window of kWindow frames.
constexpr int kWindow = 3;
// Face traces of the test: re-finding takes one of kLongTrace frames.
constexpr int kLongTrace = 5;

// Height 0.6 over width 0.15 gives 4, inside the 0.8 to 12 range; kWide's 0.2 over 0.4 gives 0.5,
// below it.
const BoundBox<float> kUpright(0.40f, 0.20f, 0.55f, 0.80f);  // height / width 4
const BoundBox<float> kWide(0.30f, 0.40f, 0.70f, 0.60f);     // height / width 0.5

// A missing file yields an empty string, which the JSON parse below then rejects by throwing.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The bundled configuration and tunables, with a private TCP server on a
// free port and a short aspect-ratio window as the only monitor rule.
void prepareProcess() {
    // One-time setup per process: later calls return at once, so every test shares the same stores
    // and server.
    static bool done = false;
    if (done) return;
    done = true;
    // Static, so the written configuration files outlive this call for the rest of the run.
    static TempDir dir;
    const std::string root = use_deploy_config();
    nlohmann::json cfg = nlohmann::json::parse(readFile(root + "/config/common/default.json"));
    // Port 0 lets the system pick a free port, so parallel test runs do not collide.
    cfg["AIPrivateServer"]["port"] = 0;
    cfg["HttpServer"]["port"] = 0;
    // A configuration that fails to load aborts the process rather than letting tests run on
    // defaults.
    CHECK(init_ParamCfg(dir.write("config.json", cfg.dump()), false, 0));
    GlobalPathCfg::set(kUserdataRootSlot, dir.path());
    // Both orientation stores get the same overrides; the last argument of singleton_ParamStore
    // marks the landscape one.
    for (const bool landscape : {true, false}) {
        const std::string name = landscape ? "param_landscape.json" : "param_portrait.json";
        nlohmann::json p = nlohmann::json::parse(readFile(root + "/config/common/" + name));
        // Gimbal stability thresholds are taken from the harness constants instead of the bundled
        // values.
        p["Gimbal_ST_STABLE"] = GimbalHarness::kStable;
        p["Gimbal_ST_SLOW"] = GimbalHarness::kSlow;
        p["Gimbal_ST_NORMAL"] = GimbalHarness::kNormal;
        p["Gimbal_ST_FAST"] = GimbalHarness::kFast;
        p["Send_GimbalPacket_When_Stable"] = 1;
        // Score-response and RLC rules are off, leaving the aspect-ratio check as the only monitor
        // rule.
        p["TargetMonitor_ScoreResponse_Enable"] = 0;
        p["TargetMonitor_RLC_Enable"] = 0;
        p["TargetMonitor_TargetAspectRatio_Enable"] = 1;
        // A window of three frames: a wide person is only judged lost once three frames have been
        // seen.
        p["TargetMonitor_TargetAspectRatio_Size"] = kWindow;
        p["TargetMonitor_TargetAspectRatio_MinVal"] = 0.8;
        p["TargetMonitor_TargetAspectRatio_MaxVal"] = 12.0;
        singleton_ParamStore(dir.write(name, p.dump()), false, 0, landscape);
    }
}

AnnotatedObject person(const BoundBox<float>& box) {
    return subject(kHuman, box);
}

// What reached the simulated devices during a step.
struct Sent {
    std::vector<devsim::GimbalModule::Command> gimbal;
    std::vector<devsim::CameraModule::Command> camera;

    // Counts commands of one id, since tests check how many of a kind were sent, not their order.
    size_t gimbalCount(int cmdid) const {
        return std::count_if(gimbal.begin(), gimbal.end(), [&](const auto& c) { return c.cmdid == cmdid; });
    }
    size_t cameraCount(int cmdid) const {
        return std::count_if(camera.begin(), camera.end(), [&](const auto& c) { return c.cmdid == cmdid; });
    }
};

class ControllerTaskTest : public ::testing::Test {
protected:
    static GimbalHarness& prepared() {
        prepareProcess();
        return GimbalHarness::get();
    }

    void SetUp() override {
        // The zoom range of 4.0 shows the simulated camera's status has reached the process before
        // any test reads it.
        ASSERT_TRUE(eventually([&] { return h.camera()->get_zoomStatus().range == 4.0f; }))
            << "the camera's zoom status did not arrive";
        // The AI switch, refinding, controller options, targets, monitors and traces are all
        // process-wide, so each test restores them here.
        AIStatus::Instance()->set_enable(true);
        setRefound(true);
        settings([](AiControllerOptionData& s) {
            s.enable = true;
            s.control_mode = 0;
            // The human, animal and given-box controllers get identical settings, so a test's
            // outcome depends only on which one the target picks.
            for (auto* item : {&s.human_controller, &s.animal_controller, &s.got_controller}) {
                item->auto_zoom_enable = false;
                item->auto_zoom_scale = 2;
                item->offset_x = 0;
                item->offset_y = 0;
                item->part_mode = 0;
                item->auto_selection = false;
                item->pan_limit_min = -170;
                item->pan_limit_max = 170;
                item->pitch_limit_min = -80;
                item->pitch_limit_max = 80;
            }
        });
        commif::clear();
        // Both monitors, true and false, are reset so no earlier window carries into this test.
        singleton_TargetMonitor(true)->reset();
        singleton_TargetMonitor(false)->reset();
        singleton_TaskAutoFraming()->trace_manager->clear();
        // Idle is set to 1 so a test can observe a loss setting it back.
        GpcStatus::Instance()->idle.store(1);
        task->enabled(true);
        // Reset after enabling, so the first frame of the test starts with empty filters.
        task->reset();
    }

    // Read-modify-write of the whole option record, so fields the callback does not touch keep
    // their values.
    static void settings(const std::function<void(AiControllerOptionData&)>& change) {
        auto data = AiOptions::Instance().controller_option->get();
        change(data);
        AiOptions::Instance().controller_option->set(data, false, false);
    }

    static void setRefound(bool on) {
        AIStatus* s = AIStatus::Instance();
        // The status is guarded by a recursive mutex, taken for both the write here and the read
        // below.
        std::lock_guard<std::recursive_mutex> lock(s->status_mutex);
        s->status.enable_refound = on ? 1 : 0;
    }
    static bool refound() {
        AIStatus* s = AIStatus::Instance();
        std::lock_guard<std::recursive_mutex> lock(s->status_mutex);
        return s->status.enable_refound != 0;
    }

    static int64_t nextFid() {
        // One counter for the whole process, so frame ids keep rising across tests and repeated
        // SetUp calls and never repeat in the store.
        static int64_t fid = 0;
        return ++fid;
    }

    // A frame of the store whose large (960 x 540, or 540 x 960 upright) and
    // small images carry `objects`; the small one has the composition
    // network's input size.
    static TaskDependency frame(const std::vector<AnnotatedObject>& objects, int64_t fid = nextFid(),
                                bool upright = false) {
        CombFidMapResBaseRW entry;
        entry.fid = fid;
        // Mask 2 | 4 prepares the large and small images; a negative id is stored under 0 while
        // the entry keeps the negative id the task must reject.
        entry.mapIn = singleton_FrameResourceStore()->prepare(fid < 0 ? 0 : fid, 2 | 4, 1, 1);
        // Upright frames swap width and height of both images.
        const auto large = upright ? annotated_image(540, 960, objects) : annotated_image(960, 540, objects);
        const auto small = upright ? annotated_image(288, 512, objects) : annotated_image(512, 288, objects);
        convert<ResourceImage>(entry.mapIn.at(2), "test")->set_image(large);
        convert<ResourceImage>(entry.mapIn.at(4), "test")->set_image(small);
        TaskDependency depend;
        depend.frameFlag = 1;
        depend.roi = BoundBox<float>(0, 0, 1, 1);
        depend.id8resVec.push_back(entry);
        return depend;
    }

    // Commits a frame whose class detector found these people.
    static void detectedPeople(const std::vector<BoundBox<float>>& boxes) {
        // A fresh id, separate from any frame a test runs, holding only class detections.
        const int64_t fid = nextFid();
        auto store = singleton_FrameResourceStore();
        auto map = store->prepare(fid, 2 | 8, 1, 1);
        DetectorResult rois;
        // Each box becomes a human detection with score 0.9.
        for (const auto& b : boxes) rois[kHuman].emplace_back(0.9f, b);
        convert<DetectorClassRois>(map.at(8), "test")->put(rois);
        // Committing publishes the detections so the controller's refinding can read them from the
        // store.
        store->commit(fid, 2 | 8);
    }

    // A valid face trace of `frames` entries at `box`.
    static void faceTrace(const BoundBox<float>& box, int frames) {
        // Every update adds one detection at the same box; with an L1 threshold of 0.5 they all
        // join one trace, which counts as long from kLongTrace entries on.
        auto args = std::make_shared<TargetTraceArgs>();
        args->Target_ToValidFrames = 1;
        args->Target_RecycleFrames = 100;
        args->Target_TraceCapacity = 20;
        args->Target_MatchTraceBackFrames = 20;
        args->MinFrames_Required = kLongTrace;
        args->Target_BoxMatchL1DistanceThreshold = 0.5f;
        for (int i = 0; i < frames; ++i) {
            DetectorResult r;
            r[kFace].emplace_back(0.9f, box);
            singleton_TaskAutoFraming()->trace_manager->update(nullptr, r, args);
        }
    }

    static void target(const BoundBox<float>& box, CstTracklerType kind, SelectType how = POINT) {
        // The target is stored as the new selection of the given kind and selection type.
        singleton_TargetGroup()->store_roi(box, true, how, kind, "");
    }

    static TargetProperty onlyTarget() {
        const TargetSnapshot targets = commif::fetch_targetprop(0);
        EXPECT_EQ(targets.size(), 1u);
        // An empty snapshot returns a default property after the expectation has already failed.
        return targets.empty() ? TargetProperty{} : targets.begin()->second;
    }

    // Sends a marker to the gimbal and the camera and waits for both: every
    // command sent before has then arrived (one link, sent in order).
    void mark() {
        // One tag byte per marker, 0xc0 or'd with six bits of a counter, so it ranges over 0xc0 to
        // 0xff and repeats only every 64 markers.
        static int next = 0;
        const std::string tag(1, static_cast<char>(0xc0 | (next++ & 0x3f)));
        GimbalUtil::SetGimbalWorkMode(static_cast<unsigned char>(tag[0]));
        h.camera()->snapshot(static_cast<unsigned char>(tag[0]));
        // The same byte goes to the gimbal as a work mode and to the camera as a snapshot; both
        // links deliver in order, so seeing it on both means every earlier command has arrived.
        ASSERT_TRUE(eventually([&] {
            const auto g = h.sim().commands(GimbalCmd::SET_WORK_MODE);
            const auto c = h.cameraSim().commands(CameraCmd::SNAPSHOT);
            return std::any_of(g.begin(), g.end(), [&](const auto& x) { return x.payload == tag; }) &&
                   std::any_of(c.begin(), c.end(), [&](const auto& x) { return x.payload == tag; });
        })) << "the marker did not arrive";
    }

    // The first marker flushes commands from earlier steps before the lists are cleared; the
    // second makes sure all of the step's own commands have landed before they are read.
    Sent sentDuring(const std::function<void()>& step) {
        mark();
        h.sim().clearCommands();
        h.cameraSim().clearCommands();
        step();
        mark();
        return {h.sim().commands(), h.cameraSim().commands()};
    }

    void run(const TaskDependency& depend, int times = 1) {
        // The same dependency is run repeatedly, so each pass sees the same frame id.
        for (int i = 0; i < times; ++i) task->run_once(depend);
    }

    // The scale of the controller's last output, read to see filtering and resets.
    static float lastScale() { return GimbalController::Instance()->get_last_output().scale; }

    GimbalHarness& h = prepared();
    const std::shared_ptr<TaskController> task = singleton_TaskController();
};

TEST_F(ControllerTaskTest, TheViewBoxFollowsTheDigitalZoom) {
    struct Case {
        float dratio;
        int part_mode;
        BoundBox<float> view;
    };
    // dratio 2 halves the view about the centre to 0.25 to 0.75; 6 is held to 4, a quarter at
    // 0.375 to 0.625; 0.5 is raised to 1; NaN and part mode give the whole frame.
    const Case kCases[] = {
        {2.0f, 0, {0.25f, 0.25f, 0.75f, 0.75f}},
        {6.0f, 0, {0.375f, 0.375f, 0.625f, 0.625f}},  // at most 4
        {0.5f, 0, {0, 0, 1, 1}},                      // at least 1
        {1.0f, 0, {0, 0, 1, 1}},
        {NAN, 0, {0, 0, 1, 1}},
        {2.0f, 1, {0, 0, 1, 1}},  // part tracking sees the whole frame
    };
    for (const Case& c : kCases) {
        // Names the case's zoom and part mode in any failure.
        SCOPED_TRACE(::testing::Message() << c.dratio << ", part mode " << c.part_mode);
        const BoundBox<float> v = TaskController::view_box(c.dratio, c.part_mode);
        EXPECT_FLOAT_EQ(v.x0, c.view.x0);
        EXPECT_FLOAT_EQ(v.y0, c.view.y0);
        EXPECT_FLOAT_EQ(v.x1, c.view.x1);
        EXPECT_FLOAT_EQ(v.y1, c.view.y1);
    }
}

TEST_F(ControllerTaskTest, TheCameraZoomNarrowsTheViewTheErrorIsMeasuredIn) {
    // A cat right of centre: in a view of half the frame it lies further off.
    const BoundBox<float> cat(0.55f, 0.45f, 0.65f, 0.55f);
    target(cat, CAT);
    struct Case {
        float dratio;
        float scale;
    };
    // The cat is 0.1 wide: at dratio 1 the scale is 0.1, and in a view of half the frame it is
    // 0.2.
    for (const Case& c : {Case{1.0f, 0.1f}, Case{2.0f, 0.2f}}) {
        SCOPED_TRACE(c.dratio);
        // The overridden record's third value is the digital zoom the status then reports.
        h.cameraSim().overrideZoomRecord(std::array<float, 6>{1.0f, 4.0f, c.dratio, 4.0f, 1.0f, 4.0f});
        ASSERT_TRUE(eventually([&] { return h.camera()->get_zoomStatus().dratio == c.dratio; }));
        // Reset so the previous case's filtered scale does not smooth this case's measurement.
        task->reset();
        run(frame({subject(kCat, cat)}));
        EXPECT_NEAR(lastScale(), c.scale, 1e-5f);
    }
    // Restores the camera's own zoom record and waits for it, leaving dratio 1 for later tests.
    h.cameraSim().overrideZoomRecord(std::nullopt);
    ASSERT_TRUE(eventually([&] { return h.camera()->get_zoomStatus().dratio == 1.0f; }));
}

TEST_F(ControllerTaskTest, SkippedFramesSendNothing) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        int64_t fid;
        const char* line;  // logged once per frame, or nullptr
        int severity;
    };
    // Each skip reason is logged once per frame, so three frames give three lines; the no-target
    // case logs nothing checked.
    const Case kCases[] = {
        {"controller off", [] { settings([](AiControllerOptionData& s) { s.enable = false; }); }, 1,
         "Controller is disabled, skipped.", google::GLOG_WARNING},
        {"no target", [] { commif::clear(); }, 1, nullptr, 0},
        {"no frame", [] {}, -1, "frame id invalid.", google::GLOG_ERROR},
        {"AI off", [] { AIStatus::Instance()->set_enable(false); }, 1, "vorda disabled.", google::GLOG_ERROR},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // SetUp runs per case to undo what the previous case's arrange changed.
        SetUp();
        target(kUpright, HUMAN);
        c.arrange();
        // Id -1 stands for the no-frame case; the others get a fresh id.
        const TaskDependency depend = frame({person(kUpright)}, c.fid < 0 ? -1 : nextFid());
        LogCapture log;
        const Sent sent = sentDuring([&] { run(depend, 3); });
        EXPECT_EQ(sent.gimbalCount(GimbalCmd::SET_SPEED_TIME), 0u);
        if (c.line) { EXPECT_EQ(log.find(c.line, c.severity).size(), 3u); }
    }
    // The last case leaves AI disabled, and SetUp only re-enables it at the next test.
    AIStatus::Instance()->set_enable(true);
}

TEST_F(ControllerTaskTest, EveryFollowedFrameDrivesTheGimbalOnce) {
    target(kUpright, HUMAN);
    // Four frames of a followed person give exactly four speed commands.
    const Sent sent = sentDuring([&] { run(frame({person(kUpright)}), 4); });
    EXPECT_EQ(sent.gimbalCount(GimbalCmd::SET_SPEED_TIME), 4u);
    EXPECT_TRUE(onlyTarget().alive->alive);
}

TEST_F(ControllerTaskTest, ADisabledTaskAdvancesItsFiltersAndSendsNothing) {
    // Wide enough to fail the monitor, had it been asked.
    target(kWide, HUMAN);
    task->enabled(false);
    const auto adapter = singleton_GainAdapter();
    // The gain adapter's window starts empty after SetUp's reset, so its size below counts only
    // this test's frames.
    ASSERT_TRUE(adapter->x->window.empty());
    LogCapture log;
    const Sent sent = sentDuring([&] { run(frame({person(kWide)}), kWindow + 1); });
    EXPECT_EQ(sent.gimbalCount(GimbalCmd::SET_SPEED_TIME), 0u);
    // Each of the four frames still entered the filter window, though nothing reached the gimbal.
    EXPECT_EQ(adapter->x->window.size(), static_cast<size_t>(kWindow + 1));
    // kWide fails the aspect-ratio rule over three frames, yet a disabled task reports no loss.
    EXPECT_FALSE(log.contains("Target Lost."));
    EXPECT_TRUE(onlyTarget().alive->alive);

    task->enabled(true);
    // Re-enabled, the next frame drives the gimbal once.
    const Sent after = sentDuring([&] { run(frame({person(kWide)})); });
    EXPECT_EQ(after.gimbalCount(GimbalCmd::SET_SPEED_TIME), 1u);
}

TEST_F(ControllerTaskTest, AnAnimalOrAGivenBoxIsCentredWithoutMonitorOrZoom) {
    struct Case {
        const char* name;
        CstTracklerType kind;
        SelectType how;
    };
    const Case kCases[] = {{"cat", CAT, POINT}, {"given box", HUMAN, BBOX}};
    // Auto zoom is on for all three controllers, yet neither case may zoom.
    settings([](AiControllerOptionData& s) {
        for (auto* item : {&s.human_controller, &s.animal_controller, &s.got_controller})
            item->auto_zoom_enable = true;
    });
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        target(kWide, c.kind, c.how);
        // Reset so each case starts its filter from its own measurement.
        task->reset();
        LogCapture log;
        std::vector<float> scales;
        const Sent sent = sentDuring([&] {
            for (int i = 0; i < 2 * kWindow; ++i) {
                run(frame({subject(kCat, kWide)}));
                scales.push_back(lastScale());
            }
        });
        EXPECT_EQ(sent.gimbalCount(GimbalCmd::SET_SPEED_TIME), static_cast<size_t>(2 * kWindow));
        EXPECT_EQ(sent.cameraCount(CameraCmd::SET_ZOOM_RATIO) + sent.cameraCount(CameraCmd::STOP_ZOOM), 0u);
        EXPECT_FALSE(log.contains("Target Lost."));
        EXPECT_TRUE(onlyTarget().alive->alive);
        // The box calculator: the smaller side of the box, no distance.
        for (const float s : scales) EXPECT_NEAR(s, 0.2f, 1e-5f);
        EXPECT_EQ(GimbalController::Instance()->get_last_output().distance, 0.0f);
    }
}

TEST_F(ControllerTaskTest, ALostPersonIsReportedReleasedAndTheCameraStops) {
    // Idle is cleared here so the test can see a loss set it back to 1.
    GpcStatus::Instance()->idle.store(0);
    target(kWide, HUMAN);
    const TaskDependency depend = frame({person(kWide)});
    // Two frames leave the three-frame window unfilled, so the wide person is still followed.
    const Sent before = sentDuring([&] { run(depend, kWindow - 1); });
    EXPECT_EQ(before.gimbalCount(GimbalCmd::SET_SPEED_TIME), static_cast<size_t>(kWindow - 1));
    EXPECT_EQ(before.gimbalCount(GimbalCmd::SET_SPEED_MOTOR_DEGREE), 0u);

    LogCapture log;
    // The third frame fills the window; the aspect ratio 0.5 fails and the target is lost.
    const Sent lost = sentDuring([&] { run(depend); });
    EXPECT_EQ(log.find("Target Lost.", google::GLOG_WARNING).size(), 1u);
    EXPECT_TRUE(log.contains("Target Validity Check Failed: Target Aspect Ratio Check failed."));
    EXPECT_FALSE(onlyTarget().alive->alive);
    EXPECT_EQ(GpcStatus::Instance()->idle.load(), 1);
    EXPECT_EQ(lost.gimbalCount(GimbalCmd::SET_SPEED_TIME), 0u);
    EXPECT_EQ(lost.gimbalCount(GimbalCmd::SET_SPEED_MOTOR_DEGREE), 1u);  // the pitch-back
    EXPECT_EQ(lost.cameraCount(CameraCmd::STOP_ZOOM), 1u);
    // The monitor starts afresh: the next target gets a whole window.
    EXPECT_TRUE(singleton_TargetMonitor(true)->aspectRatio->alive());

    // A lost target outside the region mode waits for a new selection.
    const Sent later = sentDuring([&] { run(depend, 2); });
    EXPECT_EQ(later.gimbalCount(GimbalCmd::SET_SPEED_TIME), 0u);
    EXPECT_FALSE(onlyTarget().alive->alive);
}

// Region view's pan in degrees.
constexpr float kRegionViewPan = 90.0f;

TEST_F(ControllerTaskTest, InRegionModeALossMovesBackToTheRegionViewWithoutRefinding) {
    // Starts at pan 0, so the region view lies 90 degrees away.
    h.sim().setAngles({0, 0, 0});
    settings([](AiControllerOptionData& s) {
        s.control_mode = 1;
        s.human_controller.auto_selection = true;
        PresetData view;
        // Far enough that the travel outlasts the checks made during it,
        // even on a slow, loaded machine.
        view.pan = kRegionViewPan;
        view.pitch = 0.0f;
        view.roll = 0.0f;
        view.ratio = 1.0f;
        s.human_controller.init_view = Preset(view, false);
    });
    // kLongTrace entries, enough for the trace to count as long.
    faceTrace({0.45f, 0.25f, 0.5f, 0.3f}, kLongTrace);
    ASSERT_EQ(singleton_TaskAutoFraming()->trace_manager->size(kFace), 1u);
    target(kWide, HUMAN);
    const TaskDependency depend = frame({person(kWide)});
    // Two frames, one short of filling the aspect-ratio window.
    run(depend, kWindow - 1);

    LogCapture log;
    const Sent lost = sentDuring([&] { run(depend); });
    EXPECT_TRUE(log.contains("Target Lost.", google::GLOG_WARNING));
    EXPECT_FALSE(onlyTarget().alive->alive);
    EXPECT_EQ(lost.gimbalCount(GimbalCmd::SET_SPEED_MOTOR_DEGREE), 0u);  // no pitch-back
    EXPECT_EQ(lost.cameraCount(CameraCmd::STOP_ZOOM), 1u);
    EXPECT_TRUE(singleton_TargetMonitor(true)->aspectRatio->alive());

    // While the gimbal travels, nothing is re-found, even with a face over a body.
    EXPECT_FALSE(refound());
    // A body under the face trace, which refinding would otherwise accept.
    detectedPeople({{0.40f, 0.20f, 0.55f, 0.90f}});
    run(depend);
    EXPECT_FALSE(onlyTarget().alive->alive);

    // Arrived: the traces of the old view are gone and re-finding resumes.
    ASSERT_TRUE(eventually([&] { return refound(); }, 15000)) << "the region view was not reached";
    EXPECT_NEAR(h.sim().angles().yaw, kRegionViewPan, 2.0f);
    // The face traces were made in the old view and are expected to be gone.
    EXPECT_EQ(singleton_TaskAutoFraming()->trace_manager->size(), 0u);
    EXPECT_TRUE(log.contains("preset(0) has been reached."));
}

TEST_F(ControllerTaskTest, ALongFaceTraceOverOneBodyRefindsThePerson) {
    // The face lies inside `body`; `other` is far to the left and does not contain it.
    const BoundBox<float> face(0.44f, 0.22f, 0.50f, 0.30f);
    const BoundBox<float> body(0.40f, 0.20f, 0.55f, 0.90f);
    const BoundBox<float> other(0.05f, 0.20f, 0.20f, 0.90f);
    struct Case {
        const char* name;
        int traceFrames;
        std::vector<BoundBox<float>> people;
        bool regionMode;
        bool refoundOn;
        bool found;
        const char* line;
    };
    // A trace of kLongTrace + 2 = 7 entries refinds; 3 entries fall below the five required; the
    // other cases fail for a missing body, refinding off or normal mode.
    const Case kCases[] = {
        {"long trace over one body",
         kLongTrace + 2,
         {other, body},
         true,
         true,
         true,
         "Refound in Region-Limit Mode by Auto-Selection."},
        {"short trace", kLongTrace - 2, {other, body}, true, true, false, nullptr},
        {"no body under the face",
         kLongTrace,
         {other},
         true,
         true,
         false,
         "cannot find a body roi to match the face box, refound failed."},
        {"refinding suspended", kLongTrace, {body}, true, false, false, nullptr},
        {"normal mode", kLongTrace, {body}, false, true, false, nullptr},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // SetUp per case clears targets, traces and options left by the previous case.
        SetUp();
        settings([&](AiControllerOptionData& s) {
            s.control_mode = c.regionMode ? 1 : 0;
            s.human_controller.auto_selection = true;
        });
        setRefound(c.refoundOn);
        // A non-alive human target, so there is a lost person to refind.
        singleton_TargetGroup()->generate_non_alive_target(HUMAN);
        faceTrace(face, c.traceFrames);
        detectedPeople(c.people);
        LogCapture log;
        run(frame({person(body)}));
        const TargetProperty t = onlyTarget();
        EXPECT_EQ(t.alive->alive, c.found);
        if (c.found) {
            EXPECT_EQ(t.bodyRoi->roi, body);
            EXPECT_EQ(t.bodyRoi->selectType, POINT);
            EXPECT_EQ(t.bodyRoi->cstType, HUMAN);
            // The pass that re-found it asked for a reset; the next pass
            // applies it and follows the new target.
            const Sent next = sentDuring([&] { run(frame({person(body)})); });
            EXPECT_EQ(next.gimbalCount(GimbalCmd::SET_SPEED_TIME), 1u);
        }
        if (c.line) { EXPECT_TRUE(log.contains(c.line, google::GLOG_WARNING)); }
        // The region-mode refinding line appears exactly when a person was found.
        EXPECT_EQ(log.contains("Refound in Region-Limit Mode"), c.found);
    }
}

TEST_F(ControllerTaskTest, AResetActsBetweenTwoFrames) {
    // 0.1 and 0.4 are the box widths the scale follows.
    const BoundBox<float> small(0.45f, 0.45f, 0.55f, 0.55f);  // scale 0.1
    const BoundBox<float> large(0.30f, 0.30f, 0.70f, 0.70f);  // scale 0.4
    target(small, CAT);
    run(frame({subject(kCat, small)}));
    EXPECT_NEAR(lastScale(), 0.1f, 1e-5f);
    target(large, CAT);
    run(frame({subject(kCat, large)}));
    const float filtered = lastScale();
    // The second measurement is filtered, so the scale lies strictly between the two.
    EXPECT_GT(filtered, 0.1f);
    EXPECT_LT(filtered, 0.4f - 1e-3f);

    // Resets from another thread while frames run: each lands between two.
    std::atomic<bool> stop{false};
    // Resets run in a tight loop on another thread while frames are processed, to show each reset
    // lands between two frames.
    std::thread resetter([&] {
        while (!stop.load()) task->reset();
    });
    for (int i = 0; i < 20; ++i) run(frame({subject(kCat, large)}));
    stop.store(true);
    resetter.join();

    // After the concurrent phase, a frame, a reset and a new frame check that state is still
    // coherent.
    target(small, CAT);
    run(frame({subject(kCat, small)}));
    task->reset();
    // A reset brings the gain back to 1.
    EXPECT_FLOAT_EQ(singleton_GainAdapter()->x->gain.load(), 1.0f);
    target(large, CAT);
    run(frame({subject(kCat, large)}));
    // Right after a reset the scale equals the new measurement, 0.4, with no smoothing.
    EXPECT_NEAR(lastScale(), 0.4f, 1e-5f);
}

TEST_F(ControllerTaskTest, AnUprightFrameHasItsOwnCalculatorAndFilters) {
    const BoundBox<float> small(0.45f, 0.45f, 0.55f, 0.55f);  // scale 0.1
    const BoundBox<float> large(0.30f, 0.30f, 0.70f, 0.70f);  // scale 0.4
    target(small, CAT);
    run(frame({subject(kCat, small)}));
    target(large, CAT);
    // The upright stage has seen nothing yet: it starts at the measurement.
    run(frame({subject(kCat, large)}, nextFid(), true));
    EXPECT_NEAR(lastScale(), 0.4f, 1e-5f);
    // The landscape stage still remembers the small box.
    run(frame({subject(kCat, large)}));
    EXPECT_GT(lastScale(), 0.1f);
    EXPECT_LT(lastScale(), 0.4f - 1e-3f);
}

TEST_F(ControllerTaskTest, SeveralTargetsAreReportedOnceASecondAndTheOldestIsFollowed) {
    // A manual clock so the once-a-second report can be stepped exactly.
    timesource::ManualTime time;
    h.settle();
    // Two cat targets at once, which the controller reports as an error.
    singleton_TargetGroup()->store_roi(
        std::vector<BoundBox<float>>{{0.45f, 0.45f, 0.55f, 0.55f}, {0.30f, 0.30f, 0.70f, 0.70f}}, true, POINT,
        CAT);
    ASSERT_EQ(commif::target_num(), 2u);
    LogCapture log;
    const TaskDependency depend = frame({});
    run(depend, 3);
    // Three frames within one second log the error once.
    EXPECT_EQ(log.find("Check failed: mapObjId2Prop.size() <= 1 ", google::GLOG_ERROR).size(), 1u);
    // The first box, 0.1 wide, is the one followed.
    EXPECT_NEAR(lastScale(), 0.1f, 1e-5f);  // the box at position 0
    // 1001 ms passes the one-second limit, so the next frame logs again.
    time.advance_ms(1001);
    run(depend);
    EXPECT_EQ(log.find("Check failed: mapObjId2Prop.size() <= 1 ", google::GLOG_ERROR).size(), 2u);
}

TEST_F(ControllerTaskTest, PartTrackingIsReportedAndSkipsTheZoom) {
    // A person 0.06 wide, far smaller than the zoom's reference.
    const BoundBox<float> far(0.47f, 0.40f, 0.53f, 0.60f);  // far smaller than the zoom's reference
    // Zoom ratio 1, so zooming in is possible.
    h.cameraSim().overrideZoomRecord(std::array<float, 6>{1.0f, 4.0f, 1.0f, 4.0f, 1.0f, 4.0f});
    ASSERT_TRUE(eventually([&] { return h.camera()->get_zoomStatus().ratio == 1.0f; }));
    struct Case {
        int part_mode;
        bool zooms;
    };
    // Part mode 0 zooms; part mode 1 does not zoom and logs the part-tracking error instead.
    for (const Case& c : {Case{0, true}, Case{1, false}}) {
        SCOPED_TRACE(c.part_mode);
        SetUp();
        settings([&](AiControllerOptionData& s) {
            s.human_controller.auto_zoom_enable = true;
            s.human_controller.part_mode = c.part_mode;
        });
        target(far, HUMAN);
        LogCapture log;
        const Sent sent = sentDuring([&] { run(frame({person(far)})); });
        EXPECT_EQ(sent.gimbalCount(GimbalCmd::SET_SPEED_TIME), 1u);
        EXPECT_EQ(sent.cameraCount(CameraCmd::SET_ZOOM_RATIO) > 0, c.zooms);
        EXPECT_EQ(
            log.contains("vexa5 solo does not support part tracking mode. please check.", google::GLOG_ERROR),
            !c.zooms);
        // Stops the human zoom controller so a zoom started here does not carry into the next
        // case.
        task->zoom_controllers[ZoomController::HUMAN]->stop();
    }
    // Restores the camera's own zoom record for later tests.
    h.cameraSim().overrideZoomRecord(std::nullopt);
}

}  // namespace
