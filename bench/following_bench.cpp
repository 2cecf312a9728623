// The service's own CPU per frame while it follows a subject: 300 frames of a
// walking person, rendered by the device simulator from the simulated
// gimbal's pose, go through the class detector, tracker, controller and
// result-message tasks as their pipelines pass them (the detector's frame
// pass, then the tracker pipeline's). The gimbal and camera are the
// simulated ones on the packet link, stepped one frame period per frame, so
// the loop is closed as on the device. The models (the stand-ins of the
// networks) are timed apart and taken out: the figure is what the service's
// own code costs on the CPU. Aim: under 1 ms a frame.
//
// Counters: own_us (thread CPU per frame without the models, passes
// included), detector_us, tracker_us, controller_us and message_us (the
// tasks' own shares of it), model_us (the models' time per
// frame), tracked (frames whose tracker box was published), pan_deg (where
// the camera looks at the end).
#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "Device/AIStatus.h"
#include "Device/Camera.h"
#include "Device/Gimbal.h"
#include "Proto/TransceiverLocal.h"
#include "Select/TargetSelection.h"
#include "Settings/USettingsPB.h"
#include "Tasks/TaskBase.h"
#include "kelo_core/Clock.h"
#include "kelo_core/Helper.h"
#include "kelo_core/Image.h"
#include "kelo_model/ModelFunctions.h"
#include "kelo_util/Database.h"
#include "kelo_util/EnumStore.h"
#include "kelo_util/FrameResources.h"
#include "kelo_util/NetworkStore.h"
#include "kelo_util/ParamCfg.h"
#include "kelo_util/ParamStore.h"
#include "main/Wiring.h"
#include "sim/CameraModule.h"
#include "sim/GimbalModule.h"
#include "sim/PacketLink.h"
#include "sim/Scene.h"
#include "sim/VideoModule.h"
#include "support/TempDir.h"

namespace {

constexpr int kFrames = 300;
// Walks of kFrames frames the scene holds: more than any run repeats.
constexpr int kLegs = 200;
constexpr double kFps = 30;
constexpr int kBinaryRootSlot = 0;
constexpr int kUserdataRootSlot = 1;
// Task ids, and the resources their pipelines read and write.
constexpr uint64_t kClassDetectorTask = 1, kTrackerTask = 3, kControllerTask = 4, kMessageTask = 10;
constexpr uint64_t kFrameTime = 1, kLargeImage = 2, kSmallImage = 4, kClassRois = 8, kTrackerRois = 32;
constexpr uint64_t kHumanDetection = 1;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

int64_t threadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Time spent inside the model functions (every network id of the catalogue).
std::atomic<int64_t> g_modelNs{0};
// Own CPU time by task id, on the benchmark's thread.
std::map<uint64_t, int64_t> g_taskOwnNs;

void timeTheModels() {
    for (int id = 0; id < 64; ++id) {
        ModelFunction model = singleton_ModelRegistry().find(id);
        if (!model) continue;
        singleton_ModelRegistry().set(id, [model](const ModelCall& call) {
            const auto start = std::chrono::steady_clock::now();
            model(call);
            g_modelNs +=
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                    .count();
        });
    }
}

// The bundled configuration and the process's devices on a simulated link,
// as the service's start-up leaves them (without the pipelines' threads:
// the benchmark passes the frames itself). Made once, kept to the end.
struct Setup {
    TempDir dir;
    std::unique_ptr<devsim::PacketLink> link;
    std::shared_ptr<devsim::CameraModule> camera;
    std::shared_ptr<devsim::GimbalModule> gimbal;
    devsim::Scene scene;

    Setup() {
        // The service's log goes to files, as on the device.
        FLAGS_log_dir = dir.path();
        google::InitGoogleLogging("bench_following");
        google::SetStderrLogging(google::GLOG_FATAL);
        ::setenv("VORDA_IPC_DIR", dir.path().c_str(), 1);
        const std::string root = dir.path() + "/bin";
        std::filesystem::copy(DEPLOY_DIR, root, std::filesystem::copy_options::recursive);
        std::filesystem::create_directories(dir.path() + "/user");
        const std::string cfgFile = root + "/config/common/default.json";
        auto doc = nlohmann::json::parse(readFile(cfgFile));
        doc["AIPrivateServer"]["port"] = 0;  // any free port
        doc["HttpServer"]["port"] = 0;
        std::ofstream(cfgFile, std::ios::trunc) << doc.dump(2);

        GlobalPathCfg::set(kBinaryRootSlot, root);
        GlobalPathCfg::set(kUserdataRootSlot, dir.path() + "/user");
        register_DatabaseProducer("json", produce_DatabaseJson);
        init_ParamCfg(cfgFile, false, 0);
        const auto cfg = singleton_ParamCfg();
        singleton_EnumStore(root + "/" + cfg->select_single("EnumFile/relativePath", true, ""), false, 0);
        singleton_ParamStore(root + "/" + cfg->select_single("paramStoreHorizontal/relativePath", true, ""),
                             false, 0, true);
        singleton_ParamStore(root + "/" + cfg->select_single("paramStoreVertical/relativePath", true, ""),
                             false, 0, false);

        link = std::make_unique<devsim::PacketLink>();
        camera = std::make_shared<devsim::CameraModule>();
        gimbal = std::make_shared<devsim::GimbalModule>();
        link->addModule(camera);
        link->addModule(gimbal);
        // Stepped one frame period per frame, as the lock-step video does.
        link->setTicking(false);
        link->start();
        TransceiverLocal::Instance()->setOnCB();
        USettingsPB::Instance();
        // The devices reach their handlers and presets through what start-up installs.
        wire_layers();
        Camera::Instance();
        Gimbal::Instance();
        AIStatus::Instance()->set_enable(true);
        singleton_NetworkDetail();
        singleton_NetworkStore();
        timeTheModels();

        // A person near the camera walking across the room at 10 degrees per
        // second. Near, so that the target monitor keeps it: its score-response
        // rule wants more composition-grid cells inside the box than a person
        // of the default size covers, and a lost target is no longer tracked.
        scene.subjects.push_back({});
        devsim::Scene::Subject& person = scene.subjects.back();
        person.kind = 1;
        person.id = 1;
        person.width = 28;
        person.height = 45;
        // Back and forth, so that every repetition of the benchmark goes on
        // following the same walk where the one before left it.
        for (int leg = 0; leg <= kLegs; ++leg)
            person.path.push_back({leg * kFrames / kFps, leg % 2 == 0 ? -5.0 : 95.0, -2});
    }

    // The frame the next pass takes; frame ids and scene time go on across
    // repetitions, as the camera's do.
    int64_t fid = 0;
    bool chosen = false;
    std::unique_ptr<timesource::ManualTime> time;
};

Setup& setup() {
    static Setup* const s = new Setup();  // kept: the devices' threads outlive the benchmark
    return *s;
}

ImageBase::Ptr render(const devsim::CameraPose& pose, const AnnotationRecord& truth, int width, int height) {
    auto image = std::make_shared<ImageBase>(width, height);
    devsim::render(pose, truth, image->luma(), width, height, image->stride());
    image->set_annotations(truth);
    return image;
}

// Frame `fid` as the frame reader commits it: time, large and small image.
void commitFrame(Setup& s, int64_t fid) {
    const devsim::CameraPose pose = devsim::VideoModule::camera_pose(s.gimbal->angles());
    const double t = static_cast<double>(fid) / kFps;
    const AnnotationRecord truth = devsim::annotate(s.scene, pose, t);
    const auto store = singleton_FrameResourceStore();
    const FrameResourceMap in = store->prepare(fid, kFrameTime | kLargeImage | kSmallImage, 1, 1);
    convert<FrameTime>(in.at(kFrameTime), "bench")->value = static_cast<int64_t>(t * 1e6);
    convert<ResourceImage>(in.at(kLargeImage), "bench")
        ->set_image(render(pose, truth, devsim::VideoModule::kLargeWidth, devsim::VideoModule::kLargeHeight));
    convert<ResourceImage>(in.at(kSmallImage), "bench")
        ->set_image(render(pose, truth, devsim::VideoModule::kSmallWidth, devsim::VideoModule::kSmallHeight));
    store->commit(fid, kFrameTime | kLargeImage | kSmallImage);
}

// One pipeline pass of `tasks` on frame `fid`, committing its outputs.
void pass(int64_t fid, uint64_t in, uint64_t out, std::initializer_list<uint64_t> tasks) {
    const auto store = singleton_FrameResourceStore();
    TaskDependency depend;
    depend.id8resVec = {store->fetch_byunion(
        in, out, [fid](int64_t f) { return f == fid; }, 0)};
    depend.frameFlag = 1;
    depend.roi = {0, 0, 1, 1};
    // As the pipelines stamp a pass: the controllers' ramps run on it.
    depend.frameTimeUs = static_cast<int64_t>(static_cast<double>(fid) / kFps * 1e6);
    for (const uint64_t task : tasks) {
        const int64_t models = g_modelNs.load();
        const int64_t cpu = threadCpuNs();
        produceTask(task)->run_once(depend);
        g_taskOwnNs[task] += threadCpuNs() - cpu - (g_modelNs.load() - models);
    }
    store->commit(fid, out);
}

void BM_FollowingFrame(benchmark::State& state) {
    Setup& s = setup();
    // The service's clocks (soft start, filters, monitors) see the frames 33 ms
    // apart, as on the device, however fast the benchmark passes them.
    // Made once: time goes on from one repetition to the next.
    if (!s.time) s.time = std::make_unique<timesource::ManualTime>();
    timesource::ManualTime& time = *s.time;
    int64_t& fid = s.fid;
    if (!s.chosen) {
        // A first frame to choose the person on, as the tracking mode does.
        commitFrame(s, fid);
        pass(fid, kSmallImage, kClassRois, {kClassDetectorTask});
        commif::selection::select_largest(kHumanDetection);
        s.chosen = true;
    }

    int64_t ownNs = 0, modelNs = 0;
    g_taskOwnNs.clear();
    int tracked = 0;
    for (auto _ : state) {
        state.PauseTiming();
        time.advance_ms(1000.0 / kFps);
        s.link->step(1.0 / kFps);
        commitFrame(s, ++fid);
        state.ResumeTiming();
        const int64_t models = g_modelNs.load();
        const int64_t cpu = threadCpuNs();
        pass(fid, kSmallImage, kClassRois, {kClassDetectorTask});
        pass(fid, kFrameTime | kLargeImage | kSmallImage, kTrackerRois,
             {kTrackerTask, kControllerTask, kMessageTask});
        const int64_t inModels = g_modelNs.load() - models;
        ownNs += threadCpuNs() - cpu - inModels;
        modelNs += inModels;
        state.PauseTiming();
        const auto store = singleton_FrameResourceStore();
        const auto frame = store->fetch_byunion(
            kTrackerRois, 0, [fid](int64_t f) { return f == fid; }, 0);
        if (frame.fid == fid && convert<TrackerRois>(frame.mapIn.at(kTrackerRois), "bench")->trackerBox.valid)
            ++tracked;
        state.ResumeTiming();
    }
    const double frames = static_cast<double>(state.iterations());
    state.counters["own_us"] = static_cast<double>(ownNs) / 1e3 / frames;
    for (const auto& [task, name] : std::map<uint64_t, const char*>{{kClassDetectorTask, "detector_us"},
                                                                    {kTrackerTask, "tracker_us"},
                                                                    {kControllerTask, "controller_us"},
                                                                    {kMessageTask, "message_us"}})
        state.counters[name] = static_cast<double>(g_taskOwnNs[task]) / 1e3 / frames;
    state.counters["model_us"] = static_cast<double>(modelNs) / 1e3 / frames;
    state.counters["tracked"] = tracked;
    state.counters["pan_deg"] = devsim::VideoModule::camera_pose(s.gimbal->angles()).pan;
}
BENCHMARK(BM_FollowingFrame)->Iterations(kFrames)->Unit(benchmark::kMicrosecond);

}  // namespace
