/*
 * Runs the frame reader's pass. Under the frame reader's lock it takes the next frame id and
 * reserves that frame's slots in the store. The reader fills them and the time is stamped, then
 * the frame is committed and announced; its slots are discarded instead when the read ends or the
 * frame's detail record is gone. In between, a pass may check the read rate, save a requested pair
 * and compare the two streams, ending the process when they differ too much. Empty collaborators
 * default to the process's singletons.
 */
#include "Pipelines/PipelineReader.h"

#include <glog/logging.h>

#include <cstdlib>

#include "Device/Camera.h"
#include "Pipelines/Displayers.h"
#include "kelo_core/LogLimit.h"
#include "kelo_core/Sleep.h"
#include "kelo_util/EnumStore.h"
#include "kelo_util/Logging.h"

namespace {

constexpr uint64_t kFrameTime = 1, kLarge = 2, kSmall = 4;
// The frame ids before the first one whose rate is watched: the reader's
// measurements settle over the first frames.
constexpr int64_t kFirstWatchedFrame = 11;
// Stand-ins when the camera or the reader report nothing usable.
constexpr uint16_t kFallbackCameraFps = 10;
// Turns a rate into a period: at 25 fps the required gap is 1000000 / 25 = 40000 us.
constexpr float kMicrosPerSecond = 1000000.0f;
// A read rate this far below the camera's counts as abnormal.
constexpr float kFpsSlack = 1.0f;
constexpr float kGapSlack = 1.5f;
// Time for the log and the files before the two-stream check ends the worker.
constexpr double kTwoStreamFailPauseMs = 500.0;

// The call site text given to convert (file, line, operation), so a failed conversion names where
// it happened.
std::string readerSite(int line, const char* op) {
    return std::string(__FILE__) + ":" + std::to_string(line) + ":" + op;
}

std::string readerResText(uint64_t bits) {
    return singleton_EnumStore()->get("RESOURCE").print(bits, "none");
}

uint16_t cameraStatusFps() {
    return Camera::Instance()->get_status().fps;
}

}  // namespace

PipelineReader::PipelineReader(const ParamCfg::Ptr& cfg, std::shared_ptr<ResourceDepend> depend)
    : PipelineReader(cfg, std::move(depend), Collaborators{}) {}

PipelineReader::PipelineReader(const ParamCfg::Ptr& cfg, std::shared_ptr<ResourceDepend> depend,
                               Collaborators with) {
    name_ = cfg->select_single("pipelineName", true, "");
    logTypeId_ = cfg->select_single<int>("logTypeId", true, 0);
    frameStep_.store(cfg->select_single<int>("frameStep", true, 0));
    frameStepLarge_.store(cfg->select_single<int>("frameStep_large", true, 0));
    depend_ = std::move(depend);
    resources_.clear();
    viewBox_ = BoundBox<float>();
    clock_.reset();
    dumpFrame_.store(false);
    // The reader must see every frame id, so a frameStep other than 1 is fatal.
    CHECK(frameStep_ == 1);

    pFrameReader_ = with.reader ? std::move(with.reader) : singleton_FrameReader();
    displayer_ = with.displayer ? std::move(with.displayer) : singleton_Displayer();
    details_ = with.details ? std::move(with.details) : singleton_FrameDetailDict();
    store_ = with.store ? std::move(with.store) : singleton_FrameResourceStore();
    cameraFps_ = with.cameraFps ? std::move(with.cameraFps) : cameraStatusFps;
    dumps_ = with.dumps ? std::move(with.dumps) : singleton_FrameDumps();

    const auto main = singleton_ParamCfg();
    checkTwoStreams_ = main->select_single<bool>("FrameReaderHisi/checkTwoStreamL1Distance", true, false);
    twoStreamLimit_ = main->select_single<float>("FrameReaderHisi/twoStreamL1DistanceMaxAllowed", true, 0.0f);

    ruIn_ = 0;
    ruOut_ = kFrameTime | kLarge | kSmall;
    LOG(WARNING) << name_ << " resInput: " << readerResText(ruIn_)
                 << ", resOutput: " << readerResText(ruOut_);
    depend_->monitor(ruIn_);
    // In lock-step the camera's next frame waits until the pipelines are idle.
    pFrameReader_->attach(depend_);
    frameId_ = -1;
    lastLargeFid_ = -1;
    LOG(WARNING) << "TaskPipeline ctor: " << name_;
}

void PipelineReader::stop() {
    pFrameReader_->shutdown();
}

// Each step is stored on its own, so a concurrent pass may see a new large step with the old small
// one.
void PipelineReader::set_frame_steps(int large, int small) {
    frameStepLarge_.store(large < 1 ? 1 : large);
    frameStep_.store(small < 1 ? 1 : small);
}

void PipelineReader::run_once() {
    clock_.reset();
    CHECK(ruIn_ == 0) << readerResText(ruIn_) << " input not null for frame reader.";
    // The mutex is held for the whole pass, so the id predicted as frameId() + 1 is the one read()
    // produces; the CHECK after the read confirms it.
    std::lock_guard<std::mutex> lock(pFrameReader_->mutex());
    frameId_ = pFrameReader_->frameId() + 1;
    if (!fromCameraKnown_) {
        fromCamera_ = pFrameReader_->from_camera();
        fromCameraKnown_ = true;
    }
    uint64_t set = ruOut_;
    // From the camera, the large image comes only every frameStepLarge_ ids. With step 3 and the
    // last large at id 5, ids 6 and 7 get set 5 (time and small), and id 8 gets all three and
    // becomes the last large. Other sources take it on every frame.
    if (fromCamera_ && frameId_ - lastLargeFid_ < frameStepLarge_.load()) {
        set = ruOut_ & ~kLarge;
    } else {
        lastLargeFid_ = frameId_;
    }
    resources_ = store_->prepare(frameId_, set, 1, 2);

    ResourceImage::Ptr large;
    if (set & kLarge) large = convert<ResourceImage>(resources_.at(kLarge), readerSite(__LINE__, "run_once"));
    const auto small = convert<ResourceImage>(resources_.at(kSmall), readerSite(__LINE__, "run_once"));
    const auto time = convert<FrameTime>(resources_.at(kFrameTime), readerSite(__LINE__, "run_once"));

    const FrameReader::Holder frame = pFrameReader_->read(large, small);
    // The reserved slots go back uncommitted and resources_ is emptied, so nothing of this frame
    // reaches the pipelines.
    if (!frame) {
        // Stopping: the frame never came.
        store_->discard(frameId_, set);
        resources_.clear();
        return;
    }
    CHECK(frameId_ == pFrameReader_->frameId());
    time->value = pFrameReader_->timestamp();

    if (frameId_ >= kFirstWatchedFrame) watchRate();
    // The request is cleared only when the dumps accept one. A request made within a second of the
    // last requested pair stays set, and the first pass after the interval serves it. A frame
    // without a large image saves only the small one.
    if (dumpFrame_.load() && dumps_->due()) {
        dumpFrame_.store(false);
        dumps_->write_requested(large ? large->image().get() : nullptr, *small->image());
    }
    if (checkTwoStreams_ && large) checkTwoStreams(*large->image(), *small->image());

    FrameDetail detail;
    // A frame whose detail record is gone is dropped: slots discarded, nothing announced, no pass
    // time reported.
    if (!details_->find(frameId_, detail)) {
        LOG_LIMITED(ERROR) << "FrameID " << frameId_
                           << " is removed by singleton_FrameDetailDict, it's remained size is "
                           << details_->size();
        LOG_LIMITED(ERROR)
            << "Pipeline " << name_
            << " cannot be normal handled due to large process latency, check for CPU performance.";
        store_->discard(frameId_, set);
        return;
    }
    viewBox_ = detail.viewBox;

    // Commit comes before update, so the pipelines woken by the announcement find the frame when
    // they fetch it.
    store_->commit(frameId_, set);
    depend_->update(frameId_, set);
    displayer_->push_finished(detail.frameNumber, viewBox_);
    resources_.clear();
    singleton_LogServer()->push_local(logTypeId_, global_elapsed_ms(), clock_.elapsed_ms());
}

// Logs, rate-limited, when reading falls behind. The required fps is the camera's rate over the
// reader's gap: 25 fps with gap 2 gives 12.5 fps and 80000 us. A read rate of 11 fps (1.5 below)
// is logged, and so is a read gap above 120000 us. A zero camera rate or gap is logged and
// replaced, which keeps the division defined.
void PipelineReader::watchRate() {
    int camFps = cameraFps_();
    if (camFps == 0) {
        LOG_LIMITED(ERROR) << "Camera fps is zero, please check camera status.";
        camFps = kFallbackCameraFps;
    }
    int gap = pFrameReader_->gap();
    if (gap == 0) {
        LOG_LIMITED(ERROR) << "FrameReader gap is zero, please check AI program.";
        gap = 1;
    }
    const float requiredFps = static_cast<float>(camFps) / static_cast<float>(gap);
    const float readFps = pFrameReader_->read_fps();
    const int requiredGapUs = static_cast<int>(kMicrosPerSecond / requiredFps);
    if (requiredFps - readFps > kFpsSlack) {
        LOG_LIMITED(ERROR) << "FrameReader read fps abnormal: the required fps = " << double(requiredFps)
                           << ", but FrameReader actually read = " << double(readFps)
                           << ", Camera <-> AI fps: " << camFps << ", FrameReader read gap = " << gap
                           << ", Please check if camera work normally.";
    }
    const int actualGapUs = pFrameReader_->read_gap_us();
    if (static_cast<float>(actualGapUs) > static_cast<float>(requiredGapUs) * kGapSlack) {
        LOG_LIMITED(ERROR) << "FrameReader read gap is abnormal: the required gap is " << requiredGapUs
                           << " us. but actually read with gap = " << actualGapUs
                           << " us. Please check camera status, or AI workload.";
    }
}

// The comparison buffer is made once, at the first call, with the small image's size, and the
// large image is filled into it. The distance is the mean absolute luma difference, truncated: a
// sum of 460800 over 640 by 360 pixels gives 2. Above twoStreamLimit_, the pair is written
// whatever the dump interval before the fatal log.
void PipelineReader::checkTwoStreams(const ImageBase& large, const ImageBase& small) {
    Clock<> watch;
    if (!comparison_) comparison_ = produce_mmz_ImageYuv420sp(small.width(), small.height(), nullptr);
    comparison_->fill(large, 0, 0);
    const int w = comparison_->width(), h = comparison_->height();
    const int64_t n = static_cast<int64_t>(w) * h;
    int64_t sum = 0;
    for (int y = 0; y < h; ++y) {
        const uint8_t* p = comparison_->luma() + static_cast<size_t>(y) * comparison_->stride();
        const uint8_t* q = small.luma() + static_cast<size_t>(y) * small.stride();
        for (int x = 0; x < w; ++x) sum += std::abs(int(p[x]) - int(q[x]));
    }
    const int32_t distance = n > 0 ? static_cast<int32_t>(sum / n) : 0;
    if (static_cast<float>(distance) <= twoStreamLimit_) return;
    dumps_->write(&large, small);
    sleep_ms_from_now(kTwoStreamFailPauseMs);
    LOG(FATAL) << "Two Stream Frame Check Failed: L1 Distance = " << distance << ", elapsed "
               << watch.elapsed_ms() << " ms.";
}
