// One frame of the face callback and of the re-identification callback with
// one human target and four people in view, through the bundled
// configuration, networks and tunables. The model functions stand in for the
// accelerator; their time is measured apart, so that "service_us" is the
// service's own share (crops into the network inputs, decoding, the target
// store, the decisions). "crop_us" is the part of it spent cutting the
// network inputs out of the frame (the runners' pre_work probes), and
// "callback_us" what remains beside the crops. Aim: under 100 us each.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "Mix/commif.h"
#include "Modules/ModuleFaceAlign.h"
#include "Modules/ModuleFaceRecognition.h"
#include "Modules/ModuleReID.h"
#include "Tasks/CallbackFace.h"
#include "Tasks/CallbackReId.h"
#include "UserInfo/TargetGroup.h"
#include "kelo_core/Benchmark.h"
#include "kelo_core/Helper.h"
#include "kelo_model/ModelFunctions.h"
#include "kelo_util/Database.h"
#include "kelo_util/EnumStore.h"
#include "kelo_util/ParamCfg.h"
#include "kelo_util/ParamStore.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

std::atomic<int64_t> g_modelNs{0};

// The runners' pre_work probes: face alignment, face recognition, re-identification.
constexpr int64_t kCropProbes[] = {10061, 10066, 10056};

double cropMs() {
    double ms = 0;
    for (const int64_t id : kCropProbes) ms += Benchmark::figures(id).total_ms;
    return ms;
}

void useBundledConfiguration() {
    static const bool done = [] {
        GlobalPathCfg::set(0, DEPLOY_DIR);
        register_DatabaseProducer("json", produce_DatabaseJson);
        init_ParamCfg(DEPLOY_DIR "/config/common/default.json", false, 0);
        singleton_EnumStore(DEPLOY_DIR "/config/common/enum.json", false, 0);
        singleton_ParamStore(DEPLOY_DIR "/config/common/param_landscape.json", false, 0, true);
        singleton_ParamStore(DEPLOY_DIR "/config/common/param_portrait.json", false, 0, false);
        for (const int id : {6, 7, 8}) {
            const ModelFunction model = singleton_ModelRegistry().find(id);
            singleton_ModelRegistry().set(id, [model](const ModelCall& call) {
                const auto start = SteadyClock::now();
                model(call);
                g_modelNs +=
                    std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start).count();
            });
        }
        return true;
    }();
    (void)done;
}

// Four people side by side; person 1 (the target) second from the left.
const BoundBox<float> kBodies[4] = {{0.02f, 0.2f, 0.22f, 0.95f},
                                    {0.27f, 0.2f, 0.47f, 0.95f},
                                    {0.52f, 0.2f, 0.72f, 0.95f},
                                    {0.77f, 0.2f, 0.97f, 0.95f}};
constexpr int kTarget = 1;

BoundBox<float> faceOf(const BoundBox<float>& body) {
    const float cx = body.cx();
    return {cx - 0.04f, body.y0 + 0.03f, cx + 0.04f, body.y0 + 0.13f};
}

// The four people as annotations; the target's identity is `targetIdentity`
// (another one than 1 leaves the target out of the picture).
std::shared_ptr<ImageBase> frame(int width, int height, int targetIdentity = 1) {
    auto image = std::make_shared<ImageBase>(width, height);
    AnnotationRecord truth;
    for (int i = 0; i < 4; ++i) {
        AnnotatedObject o;
        o.kind = 1;
        o.identity = i == kTarget ? targetIdentity : 10 + i;
        o.box = kBodies[i];
        o.hasFace = true;
        o.frontal = true;
        o.face = faceOf(kBodies[i]);
        truth.objects.push_back(o);
    }
    image->set_annotations(truth);
    return image;
}

DetectorResult detections() {
    DetectorResult r;
    for (const auto& b : kBodies) {
        r[1].emplace_back(0.9f, b);
        r[1024].emplace_back(0.9f, faceOf(b));
    }
    return r;
}

std::vector<BoundBox<float>> humans() {
    return {std::begin(kBodies), std::end(kBodies)};
}

template <typename Step>
void measure(benchmark::State& state, Step step) {
    step();  // makes the inner records and the work buffers
    int64_t totalNs = 0;
    g_modelNs = 0;
    const double cropBefore = cropMs();
    for (auto _ : state) {
        const auto start = SteadyClock::now();
        step();
        totalNs += std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start).count();
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["model_us"] = g_modelNs.load() / runs / 1e3;
    const double serviceUs = (totalNs - g_modelNs.load()) / runs / 1e3;
    const double cropUs = (cropMs() - cropBefore) * 1e3 / runs;
    state.counters["service_us"] = serviceUs;
    state.counters["crop_us"] = cropUs;
    state.counters["callback_us"] = serviceUs - cropUs;
}

void newTarget() {
    commif::clear();
    singleton_TargetGroup()->store_roi(kBodies[kTarget], true, POINT, HUMAN, "");
}

// An alive target whose own face matches its template: one alignment and
// one recognition per frame.
void BM_FaceCallbackAliveMatching(benchmark::State& state) {
    useBundledConfiguration();
    newTarget();
    CallbackFace callback;
    const auto image = frame(1920, 1080);
    const auto align = produce_face_align_module();
    const auto recognition = produce_face_recognition_module();
    DetectorResult rois = detections();
    callback.run(rois, image, align, recognition);  // learns the template
    measure(state, [&] { benchmark::DoNotOptimize(callback.run(rois, image, align, recognition)); });
}
BENCHMARK(BM_FaceCallbackAliveMatching)->Unit(benchmark::kMicrosecond);

// A lost target whose face is not in view: every face is aligned and
// recognised in the search, and none matches.
void BM_FaceCallbackLostSearching(benchmark::State& state) {
    useBundledConfiguration();
    newTarget();
    CallbackFace callback;
    const auto align = produce_face_align_module();
    const auto recognition = produce_face_recognition_module();
    DetectorResult rois = detections();
    callback.run(rois, frame(1920, 1080), align, recognition);  // learns the template
    TargetProperty t = commif::fetch_targetprop(targetupdater::kController).begin()->second;
    t.alive->alive = false;
    commif::update_alive(t);
    const auto image = frame(1920, 1080, 99);
    measure(state, [&] { benchmark::DoNotOptimize(callback.run(rois, image, align, recognition)); });
}
BENCHMARK(BM_FaceCallbackLostSearching)->Unit(benchmark::kMicrosecond);

// The target alone (nobody overlaps it): its latest feature every frame, a
// template blended once per the bundled group gap (1 s).
void BM_ReidCallbackUpdate(benchmark::State& state) {
    useBundledConfiguration();
    newTarget();
    CallbackReId callback;
    const auto image = frame(640, 360);
    const auto module = produce_reid_module();
    const auto boxes = humans();
    callback.run(boxes, image, module);  // takes the first features
    measure(state, [&] { callback.run(boxes, image, module); });
}
BENCHMARK(BM_ReidCallbackUpdate)->Unit(benchmark::kMicrosecond);

// Someone crossing the target: the features of the two overlapping people
// compared with the target's latest one.
void BM_ReidCallbackCrossing(benchmark::State& state) {
    useBundledConfiguration();
    newTarget();
    CallbackReId callback;
    const auto image = frame(640, 360);
    const auto module = produce_reid_module();
    callback.run(humans(), image, module);  // takes the first features
    std::vector<BoundBox<float>> boxes = humans();
    boxes[2] = {0.33f, 0.2f, 0.53f, 0.95f};  // over the target
    measure(state, [&] { callback.run(boxes, image, module); });
}
BENCHMARK(BM_ReidCallbackCrossing)->Unit(benchmark::kMicrosecond);

}  // namespace
