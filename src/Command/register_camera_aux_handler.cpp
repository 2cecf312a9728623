/*
 * Registers the host's direct camera commands, 416 to 423. The zoom queries answer from the
 * camera's zoom status, and each setter decodes a few payload bytes and passes them to the Camera
 * singleton. Most go through register_simple_request, whose third argument matches the bytes its
 * lambda reads. 418 is registered by hand so that it can check its float before answering.
 */
#include <glog/logging.h>

#include <cmath>
#include <cstring>
#include <string>

#include "Command/CommandFrame.h"
#include "Command/register_ai_handler.h"
#include "Device/Camera.h"
#include "kelo_core/LogLimit.h"

// The host's direct camera commands: each is passed on to the camera and
// answered at once; the answer says only that it was passed on.

void register_ai_camera_aux_handler() {
    register_simple_request(416, "AI_CAMERA_AUX_GET_ZOOM_RATIO", 0, [](std::string_view) {
        return getBufOfPayload(Camera::Instance()->get_zoomStatus().ratio);
    });
    register_simple_request(417, "AI_CAMERA_AUX_GET_ZOOM_RANGE", 0, [](std::string_view) {
        return getBufOfPayload(Camera::Instance()->get_zoomStatus().range);
    });
    // 418 refuses a ratio that is not a finite number: the camera would
    // never be sent it, and code 0 would report a zoom that does not come.
    register_command(418, [](const rpccPacket& pkt) {
        // The 8 bytes are an int32 speed followed by a float ratio.
        if (!accept_request(pkt, 8)) return;
        LOG_LIMITED(WARNING) << "AI_CAMERA_AUX_SET_ZOOM_RATIO" << from_sender(pkt);
        int32_t speed = 0;
        float ratio = 0;
        // memcpy reads the bytes in host order and avoids an unaligned read from the payload.
        std::memcpy(&speed, pkt.payload().data(), 4);
        std::memcpy(&ratio, pkt.payload().data() + 4, 4);
        // This catches NaN and infinity, such as the bit pattern 0x7FC00000, before anything
        // reaches the camera.
        if (!std::isfinite(ratio)) {
            LOG_LIMITED(ERROR) << print_packet(pkt, "payload parse failed.");
            answer_request(pkt, AnswerCode::PAYLOAD_INVALID, "");
            return;
        }
        LOG_LIMITED(WARNING) << "Call data: speed=" << speed << ", ratio=" << ratio;
        Camera::Instance()->setZoomRatio(speed, ratio, true);
        answer_request(pkt, AnswerCode::OK, "");
    });
    register_simple_request(419, "AI_CAMERA_AUX_STOP_ZOOM", 0, [](std::string_view) {
        Camera::Instance()->stopZoom(true);
        return nullptr;
    });
    register_simple_request(420, "AI_CAMERA_AUX_SET_MIRROR", 1, [](std::string_view p) {
        // Any nonzero byte means on; for example, 0x02 turns mirroring on.
        const bool mirror = p[0] != 0;
        LOG_LIMITED(WARNING) << "Call Data: " << true_false(mirror);
        Camera::Instance()->setMirror(mirror);
        return nullptr;
    });
    register_simple_request(421, "AI_CAMERA_AUX_SET_FLIP", 1, [](std::string_view p) {
        const bool flip = p[0] != 0;
        LOG_LIMITED(WARNING) << "Call Data: " << true_false(flip);
        Camera::Instance()->setFlip(flip);
        return nullptr;
    });
    register_simple_request(422, "AI_CAMERA_AUX_SET_MIRROR_AND_FLIP", 2, [](std::string_view p) {
        // Byte 0 is mirror and byte 1 is flip, and each is tested like 420's.
        const bool mirror = p[0] != 0;
        const bool flip = p[1] != 0;
        LOG_LIMITED(WARNING) << "Call Data: mirror=" << true_false(mirror) << ", flip=" << true_false(flip);
        Camera::Instance()->setMirrorAndFlip(mirror, flip);
        return nullptr;
    });
    register_simple_request(423, "AI_CAMERA_AUX_SET_ROTATION", 1, [](std::string_view p) {
        // The cast through uint8_t makes a byte of 0xB4 give 180 rather than -76 where char is
        // signed.
        const int rotation = static_cast<uint8_t>(p[0]);
        LOG_LIMITED(WARNING) << "Call Data: " << rotation;
        Camera::Instance()->setRotation(rotation);
        return nullptr;
    });
}
