// The camera's frame analysis (476) of a 640 x 360 frame with four faces in
// the camera's ring, on a real packet link.
//
// BM_FrameAnalysisDispatch: "dispatch_us/frame" is the CPU time of the
// dispatch thread per request: the handler's checks of the record, the
// mapping of the frame, the image over it and the post of the job (and the
// dispatch of the packet). Aim: under 50 us. The iteration time is the whole
// round trip, detection included.
//
// BM_FrameAnalysisJob: one job's own work in this process, apart from the
// model function that stands in for the accelerator (timed and taken out):
// the detector's copy of the frame into its input, the decoding of its
// outputs, the projection of the boxes, and the four 28-byte answer entries
// with their distances. "job_us" per frame; aim: under 20 us. The answer's
// send is not in it. "answer_us" is the answer entries' share, "copy_us" and
// "decode_us" the runner's copy of the frame and decoding of its outputs.
#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "Command/register_camera_handler.h"
#include "CommandLink.h"
#include "Modules/Module.h"
#include "Proto/rpcHandlerCenter.h"
#include "kelo_core/Benchmark.h"
#include "kelo_core/Helper.h"
#include "kelo_core/ImageYuv420sp.h"
#include "kelo_core/MiSys.h"
#include "kelo_model/ModelFunctions.h"
#include "kelo_util/EnumStore.h"
#include "support/CameraRing.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr int kFrameW = 640, kFrameH = 360;
constexpr int kFaceNetworkId = 34;
constexpr int64_t kFaceRunnerCopyProbe = 10151;
constexpr int64_t kFaceRunnerDecodeProbe = 10153;

std::atomic<int64_t> g_faceModelNs{0};

AnnotationRecord fourFaces() {
    AnnotationRecord truth;
    for (int i = 0; i < 4; ++i) {
        const float x = 0.1f + 0.2f * i;
        AnnotatedObject o;
        o.kind = 1;
        o.identity = i + 1;
        o.box = {x, 0.2f, x + 0.1f, 0.9f};
        o.hasFace = true;
        o.face = {x + 0.02f, 0.2f, x + 0.08f, 0.32f};
        truth.objects.push_back(o);
    }
    return truth;
}

struct FrameSetup : CommandLink {
    std::unique_ptr<CameraRing> ring;

    FrameSetup()
        : CommandLink("bench_frame_analysis",
                      R"(, "NetworkDetail": {"relativePath": "config/common/networks.json"},
                         "paramFFD": {"relativePath": "config/common/face_detector.json", "encrypt": false, "secret_id": 0})") {
        GlobalPathCfg::set(0, DEPLOY_DIR);
        singleton_EnumStore(DEPLOY_DIR "/config/common/enum.json", false, 0);
        const ModelFunction model = singleton_ModelRegistry().find(kFaceNetworkId);
        singleton_ModelRegistry().set(kFaceNetworkId, [model](const ModelCall& call) {
            const auto start = SteadyClock::now();
            model(call);
            g_faceModelNs +=
                std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start).count();
        });
        ring = std::make_unique<CameraRing>(kFrameW, kFrameH, fourFaces());
    }

    std::string record() const {
        return devsim::CameraModule::frameRecord(ring->large_phy(), kFrameW, kFrameH, kFrameW);
    }
};

FrameSetup& frameSetup() {
    static FrameSetup* const s = new FrameSetup();  // kept: the devices' threads outlive the benchmarks
    return *s;
}

void BM_FrameAnalysisDispatch(benchmark::State& state) {
    FrameSetup& s = frameSetup();
    const devsim::Request request = devsim::CameraModule::frameAnalysis(s.record());
    const double cpuBefore = s.dispatchCpuSeconds();
    for (auto _ : state) {
        const auto answer = s.requester->request(request, CommandLink::kAnswerMs);
        if (!answer || answer->payload.size() != 4 * 28) {
            state.SkipWithError("no answer with four faces");
            break;
        }
    }
    const double cpu = s.dispatchCpuSeconds() - cpuBefore;
    state.counters["dispatch_us/frame"] = cpu * 1e6 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FrameAnalysisDispatch)->UseRealTime();

// The frame mapped and wrapped as the handler does it.
std::shared_ptr<ImageYuv420sp> mappedFrame(const FrameSetup& s) {
    const FrameGeometry g = frame_geometry(kFrameH, kFrameW);
    auto blob = std::make_shared<BlobPlane<unsigned char>>(
        s.ring->large_phy(), uint32_t(g.phyCapacity), uint32_t(g.capacity), int(g.rows), kFrameW, kFrameW);
    void* at = nullptr;
    if (MI_SYS_Mmap(blob->phyAddr, blob->phy_capacity, &at, true) != MI_SUCCESS) return nullptr;
    blob->data = static_cast<unsigned char*>(at);
    blob->ownsMapping = true;
    blob->highDimHS = 1;
    blob->height = int(g.rows);
    return std::make_shared<ImageYuv420sp>(std::move(blob), nullptr);
}

void BM_FrameAnalysisJob(benchmark::State& state) {
    FrameSetup& s = frameSetup();
    const auto image = mappedFrame(s);
    if (!image) {
        state.SkipWithError("the frame does not map");
        return;
    }
    const auto ffd = produce_ffd_module()->network;
    ffd->run_once(image, true);  // the first run makes the runner's input and decoder
    int64_t ownNs = 0, answerNs = 0;
    Benchmark::reset_all();
    for (auto _ : state) {
        const int64_t modelBefore = g_faceModelNs.load();
        const auto start = SteadyClock::now();
        const bool landscape = image->width() > image->height();
        const DetectorResult faces = ffd->run_once(image, landscape);
        const auto detected = SteadyClock::now();
        const Buffer::Ptr answer = face_answer(faces);
        const auto end = SteadyClock::now();
        ownNs += std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count() -
                 (g_faceModelNs.load() - modelBefore);
        answerNs += std::chrono::duration_cast<std::chrono::nanoseconds>(end - detected).count();
        if (answer->size() != 4 * 28) {
            state.SkipWithError("not four faces");
            break;
        }
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["job_us"] = static_cast<double>(ownNs) * 1e-3 / n;
    state.counters["answer_us"] = static_cast<double>(answerNs) * 1e-3 / n;
    // The runner's own timing probes: its copy of the frame into the input,
    // and the decoding of the outputs.
    state.counters["copy_us"] = Benchmark::figures(kFaceRunnerCopyProbe).total_ms * 1e3 / n;
    state.counters["decode_us"] = Benchmark::figures(kFaceRunnerDecodeProbe).total_ms * 1e3 / n;
}
BENCHMARK(BM_FrameAnalysisJob)->UseRealTime();

}  // namespace
