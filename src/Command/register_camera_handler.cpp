#include "Command/register_camera_handler.h"

#include <glog/logging.h>

#include <cstring>
#include <utility>

#include "Command/CommandFrame.h"
#include "Device/Camera.h"
#include "Device/CameraUtil.h"
#include "Proto/rpcHandlerCenter.h"
#include "kelo_core/LogLimit.h"

// Payloads read here (little-endian; bytes beyond a record are ignored):
//
//   id        kind                        payload
//   448, 449  status push / status ack    32 bytes: CameraStatus (Device/CameraUtil.h)
//   462, 463  zoom ack / zoom push        24 bytes: CameraZoomStatus, six f32
//   464, 465  view ack / view push        1 byte: 0 landscape, anything else portrait

namespace {

constexpr int kViewSize = 1;

void registerHandler(int cmdid, rpcHandlerCenter::Handler handler) {
    rpcHandlerCenter::Instance().set_callback(CmdSet::AI, cmdid, std::move(handler), false);
}

bool refuseAcknowledge(const rpccPacket& pkt) {
    if (!is_acknowledge(pkt)) return false;
    LOG_LIMITED(ERROR) << print_packet(pkt, "should be request.");
    return true;
}

// The status and zoom records describe the camera, so only the camera process
// may send them; anyone else is refused (code 12 when an answer is asked for).
bool fromCamera(const rpccPacket& pkt) {
    if (pkt.sender() == Device::CAMERA) return true;
    LOG_LIMITED(ERROR) << print_packet(pkt, "refused: camera records are accepted from the camera only.");
    answer_request(pkt, AnswerCode::REFUSED, "");
    return false;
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

}  // namespace

void register_camera_handler(Camera* camera) {
    registerPush<CameraStatus>(CameraCmd::STATUS_PUSH, camera, &Camera::set_status);
    registerAnswer<CameraStatus>(CameraCmd::GET_STATUS, camera, &Camera::set_status);
    registerAnswer<CameraZoomStatus>(CameraCmd::GET_ZOOM, camera, &Camera::set_zoomStatus);
    registerPush<CameraZoomStatus>(CameraCmd::ZOOM_PUSH, camera, &Camera::set_zoomStatus);

    // The answer to the view query. The service's own orientation is switched
    // by the AI status once it keeps one; until then only the camera's flag moves.
    registerHandler(CameraCmd::GET_VIEW_TYPE, [camera](const rpccPacket& pkt) {
        if (!shouldBeAck(pkt) || !accept_answer(pkt, kViewSize)) return;
        camera->set_landscape(viewIsLandscape(pkt));
    });

    // The camera tells its own orientation; the service's stays as it is.
    registerHandler(CameraCmd::VIEW_TYPE_PUSH, [camera](const rpccPacket& pkt) {
        if (!accept_request(pkt, kViewSize)) return;
        LOG(WARNING) << "CAMERA_PRIVATE_UPDATE_VIEW_TYPE, from " << getDeviceString(pkt.senderByte());
        camera->set_landscape(viewIsLandscape(pkt));
        answer_request(pkt, AnswerCode::OK, "");
    });
}
