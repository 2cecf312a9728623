#include "Command/register_camera_handler.h"

#include <glog/logging.h>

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
#include "Proto/rpcHandlerCenter.h"
#include "Settings/AiOptions.h"
#include "Settings/USettingsPB.h"
#include "kelo_core/LittleEndian.h"
#include "kelo_core/LogLimit.h"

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

void registerHandler(int cmdid, rpcHandlerCenter::Handler handler) {
    rpcHandlerCenter::Instance().set_callback(CmdSet::AI, cmdid, std::move(handler), false);
}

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
    registerHandler(cmdid, [camera, store](const rpccPacket& pkt) {
        if (refuseAcknowledge(pkt) || !fromCamera(pkt)) return;
        if (!accept_request(pkt, static_cast<int>(sizeof(Record)))) return;
        (camera->*store)(readRecord<Record>(pkt));
        answer_request(pkt, AnswerCode::OK, "");
    });
}

// A record the camera answers a query with (449, 462): stored, never answered.
template <typename Record>
void registerAnswer(int cmdid, Camera* camera, void (Camera::*store)(const Record&)) {
    registerHandler(cmdid, [camera, store](const rpccPacket& pkt) {
        if (!shouldBeAck(pkt) || !fromCamera(pkt)) return;
        if (!accept_answer(pkt, static_cast<int>(sizeof(Record)))) return;
        (camera->*store)(readRecord<Record>(pkt));
    });
}

void registerViews(Camera* camera) {
    // The answer to the view query: the camera's flag, and the service
    // follows the camera when it runs in the other orientation.
    registerHandler(CameraCmd::GET_VIEW_TYPE, [camera](const rpccPacket& pkt) {
        if (!shouldBeAck(pkt) || !fromCamera(pkt) || !accept_answer(pkt, kViewSize)) return;
        const bool landscape = viewIsLandscape(pkt);
        camera->set_landscape(landscape);
        switchServiceView(landscape);
    });

    // The camera tells its own orientation; the service's stays as it is.
    registerHandler(CameraCmd::VIEW_TYPE_PUSH, [camera](const rpccPacket& pkt) {
        if (!acceptCameraCommand(pkt, kViewSize)) return;
        LOG(WARNING) << "CAMERA_PRIVATE_UPDATE_VIEW_TYPE" << from_sender(pkt);
        camera->set_landscape(viewIsLandscape(pkt));
        answer_request(pkt, AnswerCode::OK, "");
    });

    // The camera turns the service; its own flag stays as it is.
    registerHandler(kServiceViewType, [](const rpccPacket& pkt) {
        if (!acceptCameraCommand(pkt, kViewSize)) return;
        switchServiceView(viewIsLandscape(pkt));
        answer_request(pkt, AnswerCode::OK, "");
    });
}

void registerFactoryReset() {
    registerHandler(kFactoryReset, [](const rpccPacket& pkt) {
        if (!acceptCameraCommand(pkt, 0)) return;
        LOG(WARNING) << "CAMERA_PRIVATE_RESET_FACTORY" << from_sender(pkt);
        commif::factory_reset();
        answer_request(pkt, AnswerCode::OK, "");
    });
}

// Key 1 changes only the cached option: the stored settings keep their
// value, and the next reload of the options brings it back.
void registerConfigAi() {
    registerHandler(kConfigAi, [](const rpccPacket& pkt) {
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
    registerHandler(kManualZoomRatio, [camera](const rpccPacket& pkt) {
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

}  // namespace

void register_camera_handler(Camera* camera) {
    registerPush<CameraStatus>(CameraCmd::STATUS_PUSH, camera, &Camera::set_status);
    registerAnswer<CameraStatus>(CameraCmd::GET_STATUS, camera, &Camera::set_status);
    registerAnswer<CameraZoomStatus>(CameraCmd::GET_ZOOM, camera, &Camera::set_zoomStatus);
    registerPush<CameraZoomStatus>(CameraCmd::ZOOM_PUSH, camera, &Camera::set_zoomStatus);
    registerViews(camera);
    registerFactoryReset();
    registerConfigAi();
    registerManualZoomRatio(camera);
    for (const int cmdid : kCheckedAcknowledges) registerHandler(cmdid, check_acknowledge);
}
