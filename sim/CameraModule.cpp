/*
 * Simulates the camera end of the packet link. handle() takes only camera commands of the AI
 * command set and records each one. It then stays silent, acknowledges with a failure code set by
 * a test, refuses a short payload with code 11, or passes the packet to apply() and acknowledges
 * when the packet type expects it. mutex_ guards every member that handle, tick and the
 * test-facing accessors share; statusRecord and zoomRecord rely on their caller holding it. tick
 * moves zoom_ towards zoomTarget_, and viewBox derives the output window from the crop window or
 * the zoom. The static builders make the camera's own requests and frame records, and checkFaces
 * scores a face-analysis answer against the drawn faces.
 */
#include "sim/CameraModule.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "kelo_core/LittleEndian.h"
#include "sim/PacketLink.h"

namespace devsim {

namespace {

// The camera's command set is the AI service's; its ids in use lie here.
constexpr int kFirstCameraId = 448;
// The camera actions a reached preset sends (484) close the range.
constexpr int kLastCameraId = 484;

constexpr int kStatusPush = 448;
constexpr int kGetStatus = 449;
constexpr int kFactoryReset = 450;
constexpr int kConfigAi = 451;
constexpr int kStartRecord = 452;
constexpr int kStopRecord = 453;
constexpr int kSetRotation = 456;
constexpr int kSetMirror = 457;
constexpr int kSetFlip = 458;
constexpr int kSetMirrorAndFlip = 459;
constexpr int kSetZoomRatio = 460;
constexpr int kStopZoom = 461;
constexpr int kGetZoom = 462;
constexpr int kZoomPush = 463;
constexpr int kGetViewType = 464;
constexpr int kViewPush = 465;
constexpr int kSetDigitalZoom = 469;
constexpr int kHandposeZoom = 470;
constexpr int kServiceView = 475;
constexpr int kFrameAnalysisCmd = 476;
constexpr size_t kFrameRecordBytes = 496;
constexpr int kManualZoomRatio = 477;
constexpr int kGroupViewWindow = 478;
constexpr int kPresetActions = 484;
constexpr size_t kPresetActionsSize = 40;

// Sent in the error option when a payload is shorter than requiredPayload asks.
constexpr int kPayloadSizeInvalid = 11;
// A commanded speed of 30 moves the zoom by 1x per second.
constexpr double kSpeedPerRatioPerSecond = 30.0;

// The payload each command needs; commands not listed take none.
size_t requiredPayload(int cmdid) {
    // These are the bytes apply reads. handle checks them first so that p[0] or le::get32(p, 4)
    // never reads past the payload. For example, 460 reads a u16 at 0 and an i32 at 2, so it needs
    // 6 bytes; 478 asks for 17, the four floats and a moving byte that apply does not read.
    switch (cmdid) {
        case kSetRotation:
        case kSetMirror:
        case kSetFlip:
            return 1;
        case kSetMirrorAndFlip:
            return 2;
        case kSetZoomRatio:
            return 6;
        case kSetDigitalZoom:
        case kHandposeZoom:
            return 8;
        case kGroupViewWindow:
            return 17;
        case kPresetActions:
            return kPresetActionsSize;
        default:
            return 0;
    }
}

Request fromCamera(int cmdid, std::string payload) {
    Request r;
    r.sender = kDevCamera;
    r.cmdid = cmdid;
    r.payload = std::move(payload);
    return r;
}

// Landscape is coded 0 and portrait 1, in the single byte of 464, 465 and 475.
std::string viewByte(bool landscape) {
    return std::string(1, landscape ? '\0' : '\1');
}

// The code goes out as a little-endian u16; a negative code keeps its two's-complement bits.
std::string errorOption(int16_t code) {
    std::string value;
    le::append16(value, static_cast<uint16_t>(code));
    return value;
}

// The rate is speed / 30 ratio per second, clamped to [0.25, 4]: speed 60 gives 2, 300 gives 4 and
// 3 gives 0.25. A zero, negative or non-finite speed gives 1.
float rateForSpeed(double speed) {
    if (speed <= 0 || !std::isfinite(speed)) return 1.0f;
    return static_cast<float>(std::clamp(speed / kSpeedPerRatioPerSecond, 0.25, 4.0));
}

}  // namespace

CameraModule::CameraModule() = default;

// Packets for another receiver or command set, and acks, return false so that another module may
// take them. Ids in 448..484 with no case in apply are still recorded and acknowledged, and change
// nothing.
bool CameraModule::isCameraCommand(const SimPacket& in) const {
    return in.receiver == kDevCamera && in.cmdset == kAiCommandSet && in.pktType != kAck &&
           in.cmdid >= kFirstCameraId && in.cmdid <= kLastCameraId;
}

bool CameraModule::handle(const SimPacket& in, PacketLink& link) {
    if (!isCameraCommand(in)) return false;
    SimPacket answer = makeAck(in);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Every camera command is recorded before the answer is chosen, including silenced, failed
        // and short ones.
        commands_.add({in.cmdid, in.pktType, in.pldType, in.seq, in.payload, timesource::now()});
        // A silenced command counts as handled, yet its sender gets no answer at all.
        if (std::find(silent_.begin(), silent_.end(), in.cmdid) != silent_.end()) return true;
        const auto failure = failures_.find(in.cmdid);
        // A failure set by failAcknowledge wins over the payload check. apply is not called, so
        // the state stays as it was. The error option is put first among the options.
        if (failure != failures_.end()) {
            answer.failed = true;
            answer.options.insert(answer.options.begin(), {kOptError, errorOption(failure->second)});
        } else if (in.payload.size() < requiredPayload(in.cmdid)) {
            // Refused like the camera refuses a short command: failure bit and code 11.
            answer.failed = true;
            answer.options.insert(answer.options.begin(), {kOptError, errorOption(kPayloadSizeInvalid)});
        } else {
            answer.payload = apply(in);
        }
    }
    // Only the query answers (449, 462, 464) carry a payload, so only they are marked binary.
    if (!answer.payload.empty()) answer.pldType = kPayloadBinary;
    // The answer is sent after the lock is released. A packet whose type expects no ack has still
    // changed the state.
    if (expectsAck(in.pktType)) link.send(answer);
    return true;
}

// Payloads, little-endian:
//   456 rotation u8 | 457 mirror u8 | 458 flip u8 | 459 mirror u8, flip u8
//   460 speed u16, ratio x 1000 i32 | 469 ratio f32, speed i32
//   470 ratio f32 (0 stops), mode i32 (60 dynamic, -1 static, 0 stop)
//   478 window x0, y0, x1, y1 f32, moving u8
// A zoom command (460, 469, 470) ends a crop window (478), and a crop
// window outside the picture or empty is ignored.
// Answers: 449 the 32-byte status, 462 the 24-byte zoom, 464 one view byte.
std::string CameraModule::apply(const SimPacket& in) {
    const std::string& p = in.payload;
    // Queries return their record at once; every other case breaks and returns an empty payload.
    switch (in.cmdid) {
        case kGetStatus:
            return statusRecord();
        case kGetZoom:
            return zoomRecord();
        case kGetViewType:
            return viewByte(state_.landscape);
        case kStartRecord:
            state_.record = 1;
            break;
        case kStopRecord:
            state_.record = 0;
            break;
        case kSetRotation:
            state_.rotation = static_cast<uint8_t>(p[0]);
            break;
        case kSetMirror:
            state_.mirror = p[0] != 0;
            break;
        case kSetFlip:
            state_.flip = p[0] != 0;
            break;
        case kSetMirrorAndFlip:
            state_.mirror = p[0] != 0;
            state_.flip = p[1] != 0;
            break;
        case kSetZoomRatio: {
            cropWindow_.reset();
            // Example: speed 30 and code 2500 give a target of 2.5 at 1x per second; code 500 is
            // clamped to 1.
            const unsigned speed = le::get16(p, 0);
            const auto code = static_cast<int32_t>(le::get32(p, 2));
            zoomTarget_ = std::clamp(static_cast<float>(code) / 1000.0f, 1.0f, kZoomRange);
            zoomRate_ = rateForSpeed(speed);
            break;
        }
        case kStopZoom:
            // The zoom holds where it has got to; the rate stays as it was.
            zoomTarget_ = zoom_;
            break;
        case kHandposeZoom: {
            cropWindow_.reset();
            const float ratio = le::getF32(p, 0);
            const auto mode = static_cast<int32_t>(le::get32(p, 4));
            // Mode 0, or a ratio that is not positive or not finite, stops at the current zoom.
            // Otherwise the mode also sets the rate: 60 gives 2 per second, and -1 is not
            // positive, so it gives 1.
            if (mode == 0 || !(ratio > 0) || !std::isfinite(ratio)) {
                zoomTarget_ = zoom_;
            } else {
                zoomTarget_ = std::clamp(ratio, 1.0f, kZoomRange);
                zoomRate_ = rateForSpeed(mode);
            }
            break;
        }
        case kGroupViewWindow: {
            const BoundBox<float> w(le::getF32(p, 0), le::getF32(p, 4), le::getF32(p, 8), le::getF32(p, 12));
            // Written so that NaN fails every comparison.
            if (w.x0 >= 0 && w.y0 >= 0 && w.x1 <= 1 && w.y1 <= 1 && w.x0 < w.x1 && w.y0 < w.y1)
                cropWindow_ = w;
            break;
        }
        case kSetDigitalZoom: {
            cropWindow_.reset();
            const float ratio = le::getF32(p, 0);
            // A non-finite ratio keeps the earlier target, but the rate below is set anyway.
            if (std::isfinite(ratio)) zoomTarget_ = std::clamp(ratio, 1.0f, kZoomRange);
            zoomRate_ = rateForSpeed(static_cast<int32_t>(le::get32(p, 4)));
            break;
        }
        default:
            break;
    }
    return "";
}

void CameraModule::tick(double dtSeconds, PacketLink&) {
    std::lock_guard<std::mutex> lock(mutex_);
    moveZoom(dtSeconds);
}

void CameraModule::moveZoom(double seconds) {
    // Example: rate 2 and dt 0.1 give a step of 0.2, so zoom 1.0 with target 1.5 becomes 1.2. min
    // and max stop it at the target instead of overshooting; when zoom equals the target, the else
    // branch leaves it there.
    const float step = static_cast<float>(zoomRate_ * seconds);
    if (zoom_ < zoomTarget_) {
        zoom_ = std::min(zoom_ + step, zoomTarget_);
    } else {
        zoom_ = std::max(zoom_ - step, zoomTarget_);
    }
}

CameraModule::State CameraModule::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

void CameraModule::setState(const State& state) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = state;
}

void CameraModule::setMirror(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.mirror = on;
}

void CameraModule::setFlip(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.flip = on;
}

void CameraModule::setLandscape(bool landscape) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.landscape = landscape;
}

void CameraModule::setStreamStatus(uint8_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.streamStatus = value;
}

BoundBox<float> CameraModule::viewBox() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cropWindow_) return *cropWindow_;
    // The window is a centred square of side 1/zoom: zoom 2 gives half 0.25, so (0.25, 0.25, 0.75,
    // 0.75). The max keeps it within the picture for ratios below 1.
    const float half = 0.5f / std::max(zoom_, 1.0f);
    return BoundBox<float>(0.5f - half, 0.5f - half, 0.5f + half, 0.5f + half);
}

float CameraModule::zoomRatio() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return zoom_;
}

float CameraModule::zoomTarget() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return zoomTarget_;
}

void CameraModule::overrideZoomRecord(std::optional<std::array<float, 6>> record) {
    std::lock_guard<std::mutex> lock(mutex_);
    // zoomRecord reads this, so it changes both the 462 answers and zoomPush.
    zoomOverride_ = record;
}

void CameraModule::setAnswering(int cmdid, bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Any earlier entry is removed first, so repeated calls never add duplicates, and turning
    // answering on clears it.
    silent_.erase(std::remove(silent_.begin(), silent_.end(), cmdid), silent_.end());
    if (!on) silent_.push_back(cmdid);
}

void CameraModule::failAcknowledge(int cmdid, std::optional<int16_t> code) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (code) {
        // A later code replaces an earlier one for the same command.
        failures_[cmdid] = *code;
    } else {
        failures_.erase(cmdid);
    }
}

Request CameraModule::statusPush() const {
    // The lock is taken here because statusRecord reads shared state. The static builders below
    // read no member and take none.
    std::lock_guard<std::mutex> lock(mutex_);
    return fromCamera(kStatusPush, statusRecord());
}

Request CameraModule::zoomPush() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fromCamera(kZoomPush, zoomRecord());
}

Request CameraModule::viewPush() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fromCamera(kViewPush, viewByte(state_.landscape));
}

Request CameraModule::serviceView(bool landscape) {
    return fromCamera(kServiceView, viewByte(landscape));
}

Request CameraModule::manualZoomRatio(float ratio) {
    std::string payload;
    le::appendF32(payload, ratio);
    return fromCamera(kManualZoomRatio, payload);
}

Request CameraModule::factoryReset() {
    return fromCamera(kFactoryReset, "");
}

Request CameraModule::configAi(uint8_t key, uint8_t value) {
    return fromCamera(kConfigAi, std::string{static_cast<char>(key), static_cast<char>(value)});
}

Request CameraModule::frameAnalysis(const std::string& record) {
    return fromCamera(kFrameAnalysisCmd, record);
}

std::string CameraModule::frameRecord(uint64_t phy, uint16_t width, uint16_t height, uint32_t stride) {
    std::string record(kFrameRecordBytes, '\0');
    auto* p = reinterpret_cast<uint8_t*>(record.data());
    // The chroma plane starts right after the luma rows. With phy 4096, height 1080 and stride
    // 1920, it lies at 4096 + 2073600 = 2077696.
    const uint64_t chroma = phy + uint64_t{height} * stride;
    le::put32(p + 16, 1);
    le::put32(p + 36, 11);
    le::put16(p + 56, width);
    le::put16(p + 58, height);
    le::put64(p + 72, phy);
    le::put64(p + 80, chroma);
    le::put32(p + 96, stride);
    le::put32(p + 100, stride);
    return record;
}

CameraModule::FaceCheck CameraModule::checkFaces(const std::string& answerPayload,
                                                 const AnnotationRecord& truth, float tolerance) {
    // Each entry's first 16 bytes are the box as four floats; its other bytes are not read.
    // Integer division drops a trailing partial entry, which only clears wellFormed.
    constexpr size_t kEntry = 28;
    FaceCheck check;
    check.wellFormed = answerPayload.size() % kEntry == 0;
    check.answered = answerPayload.size() / kEntry;
    std::vector<BoundBox<float>> answered;
    for (size_t i = 0; i < check.answered; ++i) {
        const size_t at = i * kEntry;
        answered.emplace_back(le::getF32(answerPayload, at), le::getF32(answerPayload, at + 4),
                              le::getF32(answerPayload, at + 8), le::getF32(answerPayload, at + 12));
    }
    for (const AnnotatedObject& o : truth.objects) {
        if (!o.hasFace) continue;
        ++check.drawn;
        // A best of -1 means no box was seen, so without answered boxes no face is found. A box's
        // error is its largest side difference, and one box may match several faces.
        float best = -1;
        for (const auto& box : answered) {
            const float error = std::max({std::fabs(box.x0 - o.face.x0), std::fabs(box.y0 - o.face.y0),
                                          std::fabs(box.x1 - o.face.x1), std::fabs(box.y1 - o.face.y1)});
            if (best < 0 || error < best) best = error;
        }
        if (best < 0 || best > tolerance) continue;
        ++check.found;
        check.worstError = std::max(check.worstError, best);
    }
    return check;
}

std::vector<CameraModule::Command> CameraModule::commands(int cmdid) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Command> out;
    for (const Command& c : commands_.kept()) {
        // A cmdid of -1 selects every kept command.
        if (cmdid == -1 || c.cmdid == cmdid) out.push_back(c);
    }
    return out;
}

void CameraModule::clearCommands() {
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.clear();
}

void CameraModule::setKeptCommands(size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.setLimit(count);
}

// The 32-byte status: stream status, main and sub work mode (u8 each), fps,
// width, height (u16 each), mirror, flip, rotation, record, init-ready (u8
// each) and 18 reserved zero bytes.
std::string CameraModule::statusRecord() const {
    // The fields take 3 + 6 + 5 bytes, and with 18 zero bytes that makes 32. landscape is not part
    // of the record.
    const State& s = state_;
    std::string out;
    le::append8(out, static_cast<uint8_t>(s.streamStatus));
    le::append8(out, static_cast<uint8_t>(s.mainWorkMode));
    le::append8(out, static_cast<uint8_t>(s.subWorkMode));
    le::append16(out, static_cast<uint16_t>(s.fps));
    le::append16(out, static_cast<uint16_t>(s.width));
    le::append16(out, static_cast<uint16_t>(s.height));
    le::append8(out, static_cast<uint8_t>(s.mirror));
    le::append8(out, static_cast<uint8_t>(s.flip));
    le::append8(out, static_cast<uint8_t>(s.rotation));
    le::append8(out, static_cast<uint8_t>(s.record));
    le::append8(out, static_cast<uint8_t>(s.initReady));
    out.append(18, '\0');
    return out;
}

// The 24-byte zoom: optical ratio and range, digital ratio and range, total
// ratio and range (f32 each). The simulated lens has no optical zoom.
std::string CameraModule::zoomRecord() const {
    // Without an override, optical ratio and range are fixed at 1, and digital and total both
    // follow zoom_. At zoom 2 that gives {1, 1, 2, 4, 2, 4}.
    const std::array<float, 6> values =
        zoomOverride_ ? *zoomOverride_
                      : std::array<float, 6>{1.0f, 1.0f, zoom_, kZoomRange, zoom_, kZoomRange};
    std::string out;
    for (float v : values) le::appendF32(out, v);
    return out;
}

}  // namespace devsim
