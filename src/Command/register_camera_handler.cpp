#include "Command/register_camera_handler.h"

#include <glog/logging.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "Command/CommandFrame.h"
#include "Device/AIStatus.h"
#include "Device/Camera.h"
#include "Device/CameraUtil.h"
#include "Device/WorkModeManager.h"
#include "Mix/commif.h"
#include "Modules/Module.h"
#include "Settings/AiOptions.h"
#include "Settings/USettingsPB.h"
#include "Tasks/BoxDistance.h"
#include "kelo_core/EventPoller.h"
#include "kelo_core/ImageYuv420sp.h"
#include "kelo_core/LittleEndian.h"
#include "kelo_core/LogLimit.h"
#include "kelo_core/MiSys.h"

// Payloads read here (little-endian; bytes beyond a record are ignored):
//
//   id        kind                          payload
//   448, 449  status push / status ack      32 bytes: CameraStatus (Device/CameraUtil.h)
//   462, 463  zoom ack / zoom push          24 bytes: CameraZoomStatus, six f32
//   464, 465  view ack / view push          1 byte: 0 landscape, anything else portrait
//   475       the service's view            1 byte, as 464
//   451       AI switch                     key u8, value u8 (0 off, anything else on)
//   477       manual zoom ratio             f32
//   450       factory reset                 none; a payload is ignored
//   476       frame analysis                496 bytes: the camera SDK's buffer record
//                                           of one frame (FrameBufferRecord)
//
// The camera's answers to the service's other commands (452-461, 466) carry
// nothing the service keeps: they are only checked for a reported failure.

namespace {

constexpr int kFactoryReset = 450;
constexpr int kConfigAi = 451;
constexpr int kServiceViewType = 475;
constexpr int kManualZoomRatio = 477;
// The hand-pose result notice the service sends as NON.
constexpr int kHandposeResult = 455;

constexpr int kViewSize = 1;
constexpr int kConfigSize = 2;
constexpr int kRatioSize = 4;

// Keys of the AI switch.
constexpr uint8_t kKeyAiEnable = 0;
constexpr uint8_t kKeyHandposeEnable = 1;

// The acknowledges of the camera commands the service sends (455 goes out as
// NON, so none should come; a stray one is still checked).
constexpr int kCheckedAcknowledges[] = {
    CameraCmd::START_RECORD, CameraCmd::STOP_RECORD,         CameraCmd::SNAPSHOT,
    kHandposeResult,         CameraCmd::SET_ROTATION,        CameraCmd::SET_MIRROR,
    CameraCmd::SET_FLIP,     CameraCmd::SET_MIRROR_AND_FLIP, CameraCmd::SET_ZOOM_RATIO,
    CameraCmd::STOP_ZOOM,    CameraCmd::REPORT_ERROR,
};

bool refuseAcknowledge(const rpccPacket& pkt) {
    if (!is_acknowledge(pkt)) return false;
    LOG_LIMITED(ERROR) << print_packet(pkt, "should be request.");
    return true;
}

constexpr const char* kRecordRefused = "refused: camera records are accepted from the camera only.";
constexpr const char* kCommandRefused = "refused: camera commands are accepted from the camera only.";

// The records describe the camera, and the commands reset the user's
// settings, switch the AI or turn the whole service: only the camera process
// (any index) may send them. Anyone else is refused (code 12 when an answer
// is asked for) and nothing changes.
bool fromCamera(const rpccPacket& pkt, const char* refusal = kRecordRefused) {
    if (pkt.sender() == Device::CAMERA) return true;
    LOG_LIMITED(ERROR) << print_packet(pkt, refusal);
    answer_request(pkt, AnswerCode::REFUSED, "");
    return false;
}

// The first checks of a command only the camera sends.
bool acceptCameraCommand(const rpccPacket& pkt, int minPayload) {
    if (refuseAcknowledge(pkt) || !fromCamera(pkt, kCommandRefused)) return false;
    return accept_request(pkt, minPayload);
}

bool shouldBeAck(const rpccPacket& pkt) {
    if (is_acknowledge(pkt)) return true;
    LOG_LIMITED(ERROR) << print_packet(pkt, "should be ack.");
    return false;
}

// The first sizeof(Record) payload bytes; the caller has checked the size.
template <typename Record>
Record readRecord(const rpccPacket& pkt) {
    Record record;
    std::memcpy(&record, pkt.payload().data(), sizeof(Record));
    return record;
}

bool viewIsLandscape(const rpccPacket& pkt) {
    return pkt.payload()[0] == 0;
}

// Turns the whole service (frame reader, options) to the orientation when it
// runs in the other one. Synchronous: the settings file is rewritten and
// every option reloaded before the next packet is handled. The options come
// from the user settings, which start-up loads before the devices; a process
// that never loaded them has no orientation of its own to turn.
void switchServiceView(bool landscape) {
    if (!USettingsPB::made()) return;
    if (AiOptions::Instance().is_landscape() == landscape) return;
    AIStatus::Instance()->set_view(landscape);
    LOG(WARNING) << "Set to " << (landscape ? "landscape" : "portrait") << " successfully.";
}

// A record the camera pushes (448, 463): stored and answered with code 0.
template <typename Record>
void registerPush(int cmdid, Camera* camera, void (Camera::*store)(const Record&)) {
    register_command(cmdid, [camera, store](const rpccPacket& pkt) {
        if (refuseAcknowledge(pkt) || !fromCamera(pkt)) return;
        if (!accept_request(pkt, static_cast<int>(sizeof(Record)))) return;
        (camera->*store)(readRecord<Record>(pkt));
        answer_request(pkt, AnswerCode::OK, "");
    });
}

// A record the camera answers a query with (449, 462): stored, never answered.
template <typename Record>
void registerAnswer(int cmdid, Camera* camera, void (Camera::*store)(const Record&)) {
    register_command(cmdid, [camera, store](const rpccPacket& pkt) {
        if (!shouldBeAck(pkt) || !fromCamera(pkt)) return;
        if (!accept_answer(pkt, static_cast<int>(sizeof(Record)))) return;
        (camera->*store)(readRecord<Record>(pkt));
    });
}

void registerViews(Camera* camera) {
    // The answer to the view query: the camera's flag, and the service
    // follows the camera when it runs in the other orientation.
    register_command(CameraCmd::GET_VIEW_TYPE, [camera](const rpccPacket& pkt) {
        if (!shouldBeAck(pkt) || !fromCamera(pkt) || !accept_answer(pkt, kViewSize)) return;
        const bool landscape = viewIsLandscape(pkt);
        camera->set_landscape(landscape);
        switchServiceView(landscape);
    });

    // The camera tells its own orientation; the service's stays as it is.
    register_command(CameraCmd::VIEW_TYPE_PUSH, [camera](const rpccPacket& pkt) {
        if (!acceptCameraCommand(pkt, kViewSize)) return;
        LOG(WARNING) << "CAMERA_PRIVATE_UPDATE_VIEW_TYPE" << from_sender(pkt);
        camera->set_landscape(viewIsLandscape(pkt));
        answer_request(pkt, AnswerCode::OK, "");
    });

    // The camera turns the service; its own flag stays as it is.
    register_command(kServiceViewType, [](const rpccPacket& pkt) {
        if (!acceptCameraCommand(pkt, kViewSize)) return;
        switchServiceView(viewIsLandscape(pkt));
        answer_request(pkt, AnswerCode::OK, "");
    });
}

void registerFactoryReset() {
    register_command(kFactoryReset, [](const rpccPacket& pkt) {
        if (!acceptCameraCommand(pkt, 0)) return;
        LOG(WARNING) << "CAMERA_PRIVATE_RESET_FACTORY" << from_sender(pkt);
        commif::factory_reset();
        answer_request(pkt, AnswerCode::OK, "");
    });
}

// Key 1 changes only the cached option: the stored settings keep their
// value, and the next reload of the options brings it back.
void registerConfigAi() {
    register_command(kConfigAi, [](const rpccPacket& pkt) {
        if (!acceptCameraCommand(pkt, kConfigSize)) return;
        LOG(WARNING) << "CAMERA_PRIVATE_CONFIG_AI" << from_sender(pkt);
        const auto key = static_cast<uint8_t>(pkt.payload()[0]);
        const bool on = pkt.payload()[1] != 0;
        if (key == kKeyAiEnable) {
            AIStatus::Instance()->set_enable(on);
        } else if (key == kKeyHandposeEnable) {
            auto& data = AiOptions::Instance().handpose_option->data;
            std::lock_guard<std::recursive_mutex> lock(data.lock);
            data.value.enable = on;
        } else {
            LOG_LIMITED(ERROR) << "Unkonwn Key: " << static_cast<int>(key);
        }
        answer_request(pkt, AnswerCode::OK, "");
    });
}

// The ratio the work-mode changes restore. Taken only where the user zooms
// by hand: NORMAL, and plain TRACKING (sub-mode 0).
void registerManualZoomRatio(Camera* camera) {
    register_command(kManualZoomRatio, [camera](const rpccPacket& pkt) {
        if (!acceptCameraCommand(pkt, kRatioSize)) return;
        const float ratio = le::getF32(reinterpret_cast<const uint8_t*>(pkt.payload().data()));
        // A stored NaN or infinity would make every later zoom restore fail.
        if (!std::isfinite(ratio)) {
            LOG_LIMITED(ERROR) << print_packet(pkt, "payload parse failed.");
            answer_request(pkt, AnswerCode::PAYLOAD_INVALID, "");
            return;
        }
        LOG(WARNING) << "CAMERA_PRIVATE_UPDATE_MANUAL_RATIO" << from_sender(pkt);
        LOG(WARNING) << "Update Manual Zoom Ratio: " << ratio << "x.";
        WorkModeManager* manager = WorkModeManager::Instance();
        const WorkModeEnum mode = manager->get_mode();
        const unsigned sub = manager->get_tracker_sub_mode();
        if (mode == WorkModeEnum::NORMAL || (mode == WorkModeEnum::TRACKING && sub == 0)) {
            camera->manual_zoom_ratio.store(ratio);
        } else {
            LOG_LIMITED(ERROR) << "cannot update manual ratio due to invalid workmode: main = "
                               << static_cast<int>(mode) << ", sub = " << sub;
        }
        answer_request(pkt, AnswerCode::OK, "");
    });
}

// ---- frame analysis (476) ----

constexpr int kFrameAnalysis = 476;
constexpr uint32_t kBufDataFrame = 1;       // E_MI_SYS_BUFDATA_FRAME
constexpr uint32_t kYuvSemiplanar420 = 11;  // E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420
constexpr uint64_t kFaceType = 0x400;
constexpr size_t kFaceEntrySize = 28;

// Each analysis holds a mapping of the camera's memory until its job ends.
std::atomic<int> g_framesInFlight{0};

uint64_t get64Le(const uint8_t* p) {
    return uint64_t{le::get32(p)} | uint64_t{le::get32(p + 4)} << 32;
}

// Counts an analysis from its mapping to the end of its job.
class InFlightFrame {
public:
    InFlightFrame() = default;
    ~InFlightFrame() { g_framesInFlight.fetch_sub(1); }
    InFlightFrame(const InFlightFrame&) = delete;
    InFlightFrame& operator=(const InFlightFrame&) = delete;
};

bool takeFrameSlot() {
    int now = g_framesInFlight.load();
    do {
        if (now >= kMaxFramesInFlight) return false;
    } while (!g_framesInFlight.compare_exchange_weak(now, now + 1));
    return true;
}

void refuseFrame(const rpccPacket& pkt, int code) {
    answer_request(pkt, code, "");
}

// The conditions the camera's record must meet before anything is mapped;
// each broken one is the "Check failed: ..." line of its condition.
bool checkFrameRecord(const rpccPacket& pkt, const FrameBufferRecord& r) {
    if (r.bufType != kBufDataFrame) {
        LOG_LIMITED(ERROR) << "Check failed: pmi_buf->eBufType == E_MI_SYS_BUFDATA_FRAME "
                           << " eBufType = " << r.bufType;
        return false;
    }
    if (r.pixelFormat != kYuvSemiplanar420) {
        LOG_LIMITED(ERROR) << "Check failed: frame.ePixelFormat == E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420 "
                           << " ePixelFormat = " << r.pixelFormat;
        return false;
    }
    if (r.stride[1] != r.stride[0]) {
        LOG_LIMITED(ERROR) << "Check failed: frame.u32Stride[1] == frame.u32Stride[0] "
                           << " u32Stride[1]/u32Stride[0]=" << r.stride[1] << "/" << r.stride[0];
        return false;
    }
    if (r.phyAddr[1] != r.phyAddr[0] + uint64_t{r.height} * r.stride[0]) {
        LOG_LIMITED(ERROR) << "Check failed: frame.phyAddr[1] == frame.phyAddr[0] + frame.u16Height * "
                              "frame.u32Stride[0] ";
        return false;
    }
    if (r.width < 1 || r.height < 1) {
        LOG_LIMITED(ERROR) << "Check failed: width >= 1 && height >= 1 "
                           << " width/height=" << r.width << "/" << r.height;
        return false;
    }
    if (uint64_t{r.width} > r.stride[0]) {
        LOG_LIMITED(ERROR) << "Check failed: width <= stride ";
        return false;
    }
    const FrameGeometry g = frame_geometry(r.height, r.stride[0]);
    if (g.phyCapacity > UINT32_MAX) {
        LOG_LIMITED(ERROR) << "Check failed: phy_capacity <= UINT32_MAX "
                           << " phy_capacity=" << g.phyCapacity;
        return false;
    }
    if (g.phyCapacity < g.capacity) {
        LOG_LIMITED(ERROR) << "Check failed: phy_capacity / sizeof(Dtype) >= capacity ";
        return false;
    }
    // The image type holds NV12 pictures of even size only.
    if (r.width % 2 != 0 || r.height % 2 != 0) {
        LOG_LIMITED(ERROR) << print_packet(pkt, "payload parse failed.") << " NV12 frame of " << r.width
                           << " x " << r.height << " is not even-sized";
        return false;
    }
    return true;
}

// Maps the camera's frame as one plane of its luma and chroma rows; null
// after the failure line when it cannot be mapped.
std::shared_ptr<BlobPlane<unsigned char>> mapFrame(const FrameBufferRecord& r) {
    const FrameGeometry g = frame_geometry(r.height, r.stride[0]);
    const auto rows = static_cast<int>(g.rows);
    auto blob = std::make_shared<BlobPlane<unsigned char>>(r.phyAddr[0], static_cast<uint32_t>(g.phyCapacity),
                                                           static_cast<uint32_t>(g.capacity), rows,
                                                           static_cast<int>(r.stride[0]), r.width);
    void* mapped = nullptr;
    const MI_S32 ret = MI_SYS_Mmap(blob->phyAddr, blob->phy_capacity, &mapped, true);
    if (ret != MI_SUCCESS) {
        LOG_LIMITED(ERROR) << "Check failed: success == 0 "
                           << "MI_SYS_Mmap failed: PHY=0x" << std::hex << blob->phyAddr << ", ret=" << ret
                           << std::dec << ", capacity=" << blob->phy_capacity;
        return nullptr;
    }
    blob->data = static_cast<unsigned char*>(mapped);
    blob->ownsMapping = true;
    blob->highDimHS = 1;
    blob->height = rows;
    return blob;
}

// The image never needs another plane here; a call would be the runtime
// library's own business, and it gets none.
std::shared_ptr<BlobPlane<unsigned char>> refusePlane(unsigned, unsigned) {
    LOG_LIMITED(ERROR) << "Not Implemented.";
    return nullptr;
}

// The face detector takes a frame of its input's width by 9/16 of it
// (turned for a portrait frame); any other frame would stop its runner.
bool fitsFaceDetector(const NetworkFFD& ffd, const ImageBase& image, bool landscape) {
    const auto dims = ffd.getImageDim();
    const auto longSide = static_cast<int>(dims.second);
    const auto shortSide = static_cast<int>(dims.second * 9 / 16);
    return landscape ? image.width() == longSide && image.height() == shortSide
                     : image.width() == shortSide && image.height() == longSide;
}

void analyseFrame(const std::shared_ptr<ImageYuv420sp>& image, const rpccPacket& request) {
    const auto ffd = produce_ffd_module()->network;
    const bool landscape = image->width() > image->height();
    if (!fitsFaceDetector(*ffd, *image, landscape)) {
        const auto dims = ffd.get()->getImageDim();
        LOG_LIMITED(ERROR) << print_packet(request, "refused: frame does not fit the face detector.")
                           << " frame " << image->width() << " x " << image->height() << ", detector input "
                           << dims.second << " x " << dims.first;
        answer_request(request, AnswerCode::REFUSED, "");
        return;
    }
    answer_request(request, AnswerCode::OK, "", face_answer(ffd->run_once(image, landscape)));
}

void registerFrameAnalysis() {
    register_command(kFrameAnalysis, [](const rpccPacket& pkt) {
        // The service maps the memory the record points at: only the camera
        // may hand frames over.
        if (refuseAcknowledge(pkt) || !fromCamera(pkt, kCommandRefused)) return;
        if (!accept_request(pkt, static_cast<int>(kFrameRecordSize))) return;
        FrameBufferRecord record;
        FrameBufferRecord::parse(pkt.payload(), record);
        if (!checkFrameRecord(pkt, record)) return refuseFrame(pkt, AnswerCode::PAYLOAD_INVALID);
        if (!takeFrameSlot()) {
            LOG_LIMITED(ERROR) << print_packet(pkt, "refused: too many frames in analysis.");
            return refuseFrame(pkt, AnswerCode::REFUSED);
        }
        auto inFlight = std::make_shared<InFlightFrame>();
        auto blob = mapFrame(record);
        if (!blob) return refuseFrame(pkt, AnswerCode::REFUSED);
        if (!ImageYuv420sp::frame_fits(*blob)) {
            LOG_LIMITED(ERROR) << print_packet(pkt, "payload parse failed.");
            return refuseFrame(pkt, AnswerCode::PAYLOAD_INVALID);
        }
        auto image = std::make_shared<ImageYuv420sp>(std::move(blob), refusePlane);
        // The job holds the image, and with it the mapping, alone; it is
        // dropped with the job, run or refused.
        const bool posted = WorkThreadPool::Instance().getPoller()->async(
            [image = std::move(image), pkt, inFlight]() mutable {
                analyseFrame(image, pkt);
                image.reset();
            },
            true);
        if (!posted) {
            LOG_LIMITED(ERROR) << print_packet(pkt, "refused: the worker pool is full.");
            refuseFrame(pkt, AnswerCode::REFUSED);
        }
    });
}

}  // namespace

FrameGeometry frame_geometry(uint32_t height, uint32_t stride) {
    FrameGeometry g;
    g.rows = (3 * uint64_t{height}) / 2;
    g.phyCapacity = (uint64_t{stride} * height * 3) / 2;
    g.capacity = uint64_t{stride} * g.rows;
    return g;
}

bool FrameBufferRecord::parse(std::string_view payload, FrameBufferRecord& out) {
    if (payload.size() < kFrameRecordSize) return false;
    const auto* p = reinterpret_cast<const uint8_t*>(payload.data());
    out.bufType = le::get32(p + 16);
    out.pixelFormat = le::get32(p + 36);
    out.width = le::get16(p + 56);
    out.height = le::get16(p + 58);
    out.phyAddr[0] = get64Le(p + 72);
    out.phyAddr[1] = get64Le(p + 80);
    out.stride[0] = le::get32(p + 96);
    out.stride[1] = le::get32(p + 100);
    return true;
}

std::string FrameBufferRecord::serialize() const {
    std::string bytes(kFrameRecordSize, '\0');
    auto* p = reinterpret_cast<uint8_t*>(bytes.data());
    le::put32(p + 16, bufType);
    le::put32(p + 36, pixelFormat);
    le::put16(p + 56, width);
    le::put16(p + 58, height);
    le::put64(p + 72, phyAddr[0]);
    le::put64(p + 80, phyAddr[1]);
    le::put32(p + 96, stride[0]);
    le::put32(p + 100, stride[1]);
    return bytes;
}

Buffer::Ptr face_answer(const DetectorResult& result) {
    const auto found = result.find(kFaceType);
    const size_t count = found == result.end() ? 0 : found->second.size();
    auto buffer = BufferRaw::make(count * kFaceEntrySize);
    auto* p = reinterpret_cast<uint8_t*>(buffer->data());
    for (size_t i = 0; i < count; ++i, p += kFaceEntrySize) {
        const ScoredBBox<float>& face = found->second[i];
        const float distance = get_distance_of_bbox_face(face.box);
        const float values[] = {face.box.x0,
                                face.box.y0,
                                face.box.x1,
                                face.box.y1,
                                face.score,
                                distance,
                                get_distance_score_of_bbox(distance)};
        for (size_t v = 0; v < 7; ++v) le::putF32(p + 4 * v, values[v]);
    }
    return buffer;
}

int frames_in_analysis() {
    return g_framesInFlight.load();
}

void register_camera_handler(Camera* camera) {
    registerPush<CameraStatus>(CameraCmd::STATUS_PUSH, camera, &Camera::set_status);
    registerAnswer<CameraStatus>(CameraCmd::GET_STATUS, camera, &Camera::set_status);
    registerAnswer<CameraZoomStatus>(CameraCmd::GET_ZOOM, camera, &Camera::set_zoomStatus);
    registerPush<CameraZoomStatus>(CameraCmd::ZOOM_PUSH, camera, &Camera::set_zoomStatus);
    registerViews(camera);
    registerFactoryReset();
    registerConfigAi();
    registerManualZoomRatio(camera);
    registerFrameAnalysis();
    for (const int cmdid : kCheckedAcknowledges) register_command(cmdid, check_acknowledge);
}
