/*
 * Runs the simulated camera's video thread. start() makes the shared frame ring, the optional
 * trace and the snapshot period, then run() paces frames by the time source or, in lock-step, by
 * the reader's acknowledge and any test hold, stepping the link once per frame. writeFrame() takes
 * the pose, zoom and view box from the gimbal and camera and the ground truth from the scene, then
 * claims, fills and publishes a slot with release stores. analyseNewestFrame() pins the newest
 * slot through held_, so writeFrame() waits up to kHoldMs before rewriting it. stop() wakes every
 * wait, joins the thread, writes a last snapshot and removes the ring file.
 */
#include "sim/VideoModule.h"

#include <unistd.h>

#include <glog/logging.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>
#include <system_error>

#include "kelo_core/IpcPath.h"
#include "kelo_core/LogLimit.h"
#include "sim/CameraModule.h"
#include "sim/GimbalModule.h"
#include "sim/PacketLink.h"
#include "sim/Snapshot.h"

namespace devsim {

namespace {

// How long one wait for an acknowledge lasts before the thread looks for a stop.
constexpr int kAckWaitMs = 100;

// Portrait swaps the two sizes and the stride equals the width, so rows carry no padding:
// 1920x1080 portrait gives width 1080, height 1920, stride 1080.
framering::ImageGeometry geometry(int width, int height, bool landscape) {
    framering::ImageGeometry g;
    g.width = static_cast<uint32_t>(landscape ? width : height);
    g.height = static_cast<uint32_t>(landscape ? height : width);
    g.stride = g.width;
    return g;
}

}  // namespace

VideoModule::VideoModule(Scene scene, Options options, PacketLink& link, std::shared_ptr<GimbalModule> gimbal,
                         std::shared_ptr<CameraModule> camera)
    : scene_(std::move(scene)),
      options_(std::move(options)),
      link_(link),
      gimbal_(std::move(gimbal)),
      camera_(std::move(camera)) {
    // Filled in here, not in start(), so ringPath() reports the real path from construction on.
    if (options_.ringPath.empty()) options_.ringPath = ipc_dir() + "/" + framering::kFileName;
    // Before the link starts, so that it never steps the devices by itself.
    if (options_.pace == framering::PaceMode::LockStep) link_.setTicking(false);
}

VideoModule::~VideoModule() {
    stop();
}

void VideoModule::start() {
    // A second start() while the thread exists does nothing.
    if (thread_.joinable()) return;
    framering::RingHeader header;
    header.slotCount = options_.slots;
    header.pace = options_.pace;
    header.fps = options_.fps;
    // The slot size comes from the landscape sizes; portrait only swaps width and height, so the
    // same pixel count fits either orientation.
    const auto large = geometry(kLargeWidth, kLargeHeight, true);
    const auto small = geometry(kSmallWidth, kSmallHeight, true);
    header.slotSize = static_cast<uint32_t>(framering::slot_size_for(large, small, framering::kMaxRecords));
    // Checked before the ring is created, so bad options throw without leaving a ring file behind.
    if (header.fps < 1 || header.fps > framering::kMaxFps || header.slotCount < framering::kMinSlots ||
        header.slotCount > framering::kMaxSlots) {
        throw std::runtime_error("video: fps or slot count out of range");
    }
    std::string why;
    ring_ = framering::RingFile::create(options_.ringPath, header, why);
    if (!ring_) throw std::runtime_error("video: cannot make the frame ring: " + why);
    if (!options_.tracePath.empty()) {
        // A std::system_error from opening the trace becomes the same std::runtime_error type that
        // a ring failure throws.
        try {
            trace_ = std::make_unique<RotatingFile>(options_.tracePath, options_.traceMaxBytes);
        } catch (const std::system_error&) {
            throw std::runtime_error("video: cannot write the trace " + options_.tracePath);
        }
    }
    if (!options_.snapshotPath.empty() && options_.snapshotEverySeconds > 0) {
        // 2.5 s at 30 fps gives llround(75) = 75 frames; 0.01 s rounds to 0 and the max raises it
        // to 1, a snapshot every frame.
        snapshotEveryFrames_ = std::max<uint64_t>(
            1, static_cast<uint64_t>(std::llround(options_.snapshotEverySeconds * header.fps)));
    }
    // Set before the thread exists, or run() could see false and end at once.
    running_ = true;
    thread_ = std::thread([this] { run(); });
}

void VideoModule::stop() {
    // Cleared first, then each wait is woken: the sleeper, both condition variables and the
    // acknowledge field. Taking each mutex briefly before notifying ensures a waiter that tested
    // running_ just before the clear is already waiting, so the notify is not lost.
    running_ = false;
    sleeper_.interrupt();
    {
        std::lock_guard<std::mutex> lock(holdMutex_);  // a writer waiting for a hold sees the stop
    }
    holdChanged_.notify_all();
    {
        std::lock_guard<std::mutex> lock(pauseMutex_);  // and so does one held between two frames
    }
    pauseChanged_.notify_all();
    if (ring_) framering::wake_all(ring_->data() + framering::kOffAcknowledged);
    // Joined before the snapshot and the unlink, so the slots are no longer written while they are
    // read and removed.
    if (thread_.joinable()) thread_.join();
    // The last frame, whatever the period: what the camera saw at the end.
    if (ring_ && !options_.snapshotPath.empty() && published_ > 0) writeSnapshot(published_);
    if (ring_) {
        // Like the link's socket: a ring left behind would pass for a live camera.
        ::unlink(options_.ringPath.c_str());
        // A later stop() finds ring_ null and skips this, which keeps stop() idempotent.
        ring_.reset();
    }
    trace_.reset();
}

// Compares the reader's acknowledged counter; each wait lasts at most kAckWaitMs, so running_ is
// rechecked even without a wake. With 6 acknowledged and sequence 7 it waits; with 7 it returns
// true.
bool VideoModule::waitForAcknowledge(uint64_t sequence) {
    const uint8_t* field = ring_->data() + framering::kOffAcknowledged;
    while (running_) {
        const uint64_t acknowledged = framering::load_acquire(field);
        if (acknowledged >= sequence) return true;
        framering::wait_on(field, acknowledged, kAckWaitMs);
    }
    return false;
}

// No wake is sent: waitWhileHeld() reads this only when the thread reaches that sequence.
void VideoModule::hold_before(uint64_t sequence) {
    std::lock_guard<std::mutex> lock(pauseMutex_);
    holdBefore_ = sequence;
}

// True only while the thread sits at the hold that is still asked for.
bool VideoModule::held() const {
    std::lock_guard<std::mutex> lock(pauseMutex_);
    // Only the hold asked for now: one released a moment ago may not have
    // let the video go on yet.
    return holding_ != 0 && holding_ == holdBefore_;
}

void VideoModule::release() {
    {
        std::lock_guard<std::mutex> lock(pauseMutex_);
        // Clearing it makes the waiter's predicate true; the notify follows after the lock is
        // dropped.
        holdBefore_ = 0;
    }
    pauseChanged_.notify_all();
}

bool VideoModule::waitWhileHeld(uint64_t sequence) {
    std::unique_lock<std::mutex> lock(pauseMutex_);
    // With holdBefore_ 5, sequence 5 sets holding_ to 5 and blocks until release(), a different
    // hold or a stop; sequence 4 sets 0 and the predicate passes at once.
    holding_ = holdBefore_ == sequence ? sequence : 0;
    pauseChanged_.wait(lock, [&] { return holdBefore_ != sequence || !running_; });
    holding_ = 0;
    // False when a stop ended the hold, so run() leaves its loop.
    return running_;
}

void VideoModule::run() {
    // Each frame is due at start + (sequence - 1) * period, so delays do not accumulate: at 30
    // fps, frame 31 is due at 1.0 s.
    const bool lockStep = options_.pace == framering::PaceMode::LockStep;
    const double period = 1.0 / options_.fps;
    const auto start = timesource::now();
    for (uint64_t sequence = 1; running_; ++sequence) {
        // The first frame goes out at once; each later one waits for the previous acknowledge,
        // then any hold, then steps the devices one period before rendering.
        if (lockStep && sequence > 1) {
            if (!waitForAcknowledge(sequence - 1) || !waitWhileHeld(sequence)) break;
            link_.step(period);
        }
        // The sleep is skipped only for lock-step with fast; real time always sleeps, fast or not.
        if (!(lockStep && options_.fast)) {
            const auto due = start + std::chrono::duration_cast<timesource::TimePoint::duration>(
                                         std::chrono::duration<double>((sequence - 1) * period));
            if (!sleeper_.sleep_until(due)) break;
        }
        writeFrame(sequence);
    }
}

// Without a gimbal, the pose and the pan and pitch fields keep their defaults; without a camera,
// the view box is the whole picture.
void VideoModule::writeFrame(uint64_t sequence) {
    CameraPose pose;
    framering::SlotInfo info;
    if (gimbal_) {
        const GimbalModule::Axes angles = gimbal_->angles();
        pose = camera_pose(angles);
        info.pan = static_cast<float>(angles.yaw);
        info.pitch = static_cast<float>(angles.pitch);
    }
    info.viewBox = BoundBox<float>(0, 0, 1, 1);
    if (camera_) {
        pose.landscape = camera_->state().landscape;
        info.zoom = camera_->zoomRatio();
        info.viewBox = camera_->viewBox();
    }
    // Time comes from the sequence, not the clock, so repeated lock-step runs get equal stamps:
    // frame 31 at 30 fps gives t 1.0 s and timeUs 1000000.
    const double t = static_cast<double>(sequence - 1) / options_.fps;
    info.sequence = sequence;
    info.timeUs = static_cast<int64_t>(std::llround(static_cast<double>(sequence - 1) * 1e6 / options_.fps));
    info.large = geometry(kLargeWidth, kLargeHeight, pose.landscape);
    info.small = geometry(kSmallWidth, kSmallHeight, pose.landscape);
    info.annotations = annotate(scene_, pose, t);

    // Everything above is computed before the slot is touched; first an analysis hold on this slot
    // is honoured, then the reader's holds are claimed.
    waitForRelease(sequence);
    // A dropped or stopped frame leaves the slot, published_, the snapshot and the trace
    // untouched.
    if (!claimSlot(sequence)) return;
    uint8_t* slot = ring_->slot(sequence);
    // The claim marked the slot as being written: none of it changes before.
    std::atomic_thread_fence(std::memory_order_release);
    // The large picture follows the slot header and the small one follows the large picture's
    // bytes.
    render(pose, info.annotations, slot + framering::kSlotHeaderSize, int(info.large.width),
           int(info.large.height), int(info.large.stride));
    render(pose, info.annotations, slot + framering::kSlotHeaderSize + info.large.bytes(),
           int(info.small.width), int(info.small.height), int(info.small.stride));
    framering::write_slot_fields(slot, info);
    // The slot's sequence is stored last, so a reader that acquires it sees the pixels and fields
    // written; analyseNewestFrame() compares it to detect a rewritten slot.
    framering::store_release(slot + framering::kOffSequence, sequence);
    // Counted before a reader can see it: whoever has read the frame finds
    // it counted.
    published_ = sequence;
    uint8_t* published = ring_->data() + framering::kOffPublished;
    // Then the ring-wide counter moves on and readers waiting on it are woken.
    framering::store_release(published, sequence);
    framering::wake_all(published);
    // With a period of 75 frames, frames 1, 76 and 151 are written as snapshots.
    if (snapshotEveryFrames_ > 0 && (sequence - 1) % snapshotEveryFrames_ == 0) writeSnapshot(sequence);
    if (trace_) {
        const std::string line =
            trace_line(sequence, info.timeUs, pose, info.zoom, info.viewBox, info.annotations);
        trace_->writeLine(line);
    }
}

bool VideoModule::claimSlot(uint64_t sequence) {
    uint8_t* slot = ring_->slot(sequence);
    const auto start = timesource::now();
    bool warned = false;
    while (running_) {
        if (framering::claim_slot(slot)) return true;
        // A vanished reader frees its slots, so the claim is retried at once.
        if (framering::reader_gone(ring_->data(), ring_->header())) {
            LOG(WARNING) << "devsim: the service that read the frame ring is gone; its slots are free again";
            continue;
        }
        if (options_.pace == framering::PaceMode::RealTime) {
            // A camera whose buffers are all taken skips the frame.
            const uint64_t count = dropped_.fetch_add(1) + 1;
            LOG_LIMITED(WARNING) << "devsim: frame " << sequence
                                 << " dropped: the service still reads its slot (" << count
                                 << " dropped so far)";
            return false;
        }
        if (!warned && timesource::now() - start > std::chrono::milliseconds(kHoldMs)) {
            warned = true;
            LOG(WARNING) << "devsim: frame " << sequence << " waits for the service to let go of its slot";
        }
        // Waits on the hold count last seen for at most kAckWaitMs, so a stop is noticed.
        framering::wait_for_release(slot, framering::slot_holds(slot), kAckWaitMs);
    }
    return false;
}

void VideoModule::waitForRelease(uint64_t sequence) {
    const uint32_t slots = ring_->header().slotCount;
    std::unique_lock<std::mutex> lock(holdMutex_);
    // Slots are reused modulo slotCount: with 24 slots, held frame 10 blocks frame 34 but not 35.
    const auto free = [&] { return held_ == 0 || held_ % slots != sequence % slots || !running_; };
    if (holdChanged_.wait_for(lock, std::chrono::milliseconds(kHoldMs), free)) return;
    LOG(WARNING) << "devsim: frame " << held_ << " held for analysis longer than " << kHoldMs
                 << " ms; its slot is written again";
    // After kHoldMs the hold is dropped and the slot is rewritten; the analysis's later release
    // only clears held_ again.
    held_ = 0;
}

std::optional<VideoModule::FrameAnalysis> VideoModule::analyseNewestFrame(Requester& requester, int timeoutMs,
                                                                          float tolerance) {
    FrameAnalysis result;
    framering::SlotInfo info;
    {
        std::lock_guard<std::mutex> lock(holdMutex_);
        // Only one hand-over at a time, and none before start() or before the first frame.
        if (held_ != 0 || !ring_) return std::nullopt;
        result.sequence = published_.load();
        if (result.sequence == 0) return std::nullopt;
        // Held before it is read: the writer is at most in the next slot.
        held_ = result.sequence;
    }
    // Clears the pin and wakes a writer in waitForRelease(); each path after the pin calls it.
    const auto release = [this] {
        {
            std::lock_guard<std::mutex> lock(holdMutex_);
            held_ = 0;
        }
        holdChanged_.notify_all();
    };
    const uint8_t* slot = ring_->slot(result.sequence);
    std::string why;
    // A changed sequence means the slot has already been rewritten; that, or a slot that does not
    // parse, gives nullopt.
    if (framering::load_acquire(slot + framering::kOffSequence) != result.sequence ||
        !framering::parse_frame_slot(slot, ring_->header().slotSize, info, why)) {
        release();
        return std::nullopt;
    }
    const uint64_t phy = framering::large_image_phy(ring_->header(), result.sequence, info);
    const Request request = CameraModule::frameAnalysis(
        CameraModule::frameRecord(phy, static_cast<uint16_t>(info.large.width),
                                  static_cast<uint16_t>(info.large.height), info.large.stride));
    const std::optional<Answer> answer = requester.request(request, timeoutMs);
    // Released once the answer or the timeout arrives; the face check then uses the annotations
    // parsed into info.
    release();
    if (!answer) return std::nullopt;
    result.answer = *answer;
    result.faces = CameraModule::checkFaces(answer->payload, info.annotations, tolerance);
    LOG(INFO) << "devsim: frame " << result.sequence << " analysed: " << result.faces.found << " of "
              << result.faces.drawn << " faces found, " << result.faces.answered << " answered";
    return result;
}

void VideoModule::writeSnapshot(uint64_t sequence) {
    std::string why;
    if (snapshot_slot(ring_->slot(sequence), ring_->header().slotSize, {}, options_.snapshotPath, why))
        return;
    // Once: a full disk would otherwise write a line per period.
    if (!snapshotFailed_) LOG(WARNING) << "devsim: snapshot not written: " << why;
    // Never cleared, so after the first failure no later failure is logged, even after writes
    // succeed again.
    snapshotFailed_ = true;
}

// Only pan and pitch are set: yaw 0.2 and pitch -0.1 give pan -0.2 and pitch 0.1.
CameraPose VideoModule::camera_pose(const GimbalModule::Axes& angles) {
    CameraPose pose;
    // The gimbal's yaw grows to the left and its pitch downwards, as the
    // service steers it: a subject left of the picture's centre gives a
    // positive yaw speed, one above it a negative pitch speed, and the
    // desk view looks down at a positive pitch.
    pose.pan = -angles.yaw;
    pose.pitch = -angles.pitch;
    return pose;
}

std::string VideoModule::trace_line(uint64_t sequence, int64_t timeUs, const CameraPose& pose, float zoom,
                                    const BoundBox<float>& viewBox, const AnnotationRecord& truth) {
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "{\"seq\": %llu, \"t_us\": %lld, \"pan\": %.4f, \"pitch\": %.4f, \"zoom\": %.4f, "
                  "\"view\": [%.4f, %.4f, %.4f, %.4f], \"subjects\": [",
                  static_cast<unsigned long long>(sequence), static_cast<long long>(timeUs), pose.pan,
                  pose.pitch, zoom, viewBox.x0, viewBox.y0, viewBox.x1, viewBox.y1);
    std::string line = buf;
    // Each subject becomes an object in the "subjects" array, joined by ", ", and the line ends
    // with "]}".
    for (size_t i = 0; i < truth.objects.size(); ++i) {
        const AnnotatedObject& o = truth.objects[i];
        std::snprintf(buf, sizeof buf, "%s{\"id\": %d, \"box\": [%.4f, %.4f, %.4f, %.4f]}", i ? ", " : "",
                      o.identity, o.box.x0, o.box.y0, o.box.x1, o.box.y1);
        line += buf;
    }
    return line + "]}";
}

}  // namespace devsim
