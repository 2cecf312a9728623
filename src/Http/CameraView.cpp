/*
 * Maps the camera route's JSON commands onto the Camera singleton. A POST is handed to postFrame
 * with the name-to-enum table and cameraRunCommand, which sends each enum value to its handler.
 * Each handler announces its command, reads its members in a fixed order and returns the first
 * read's refusal, logs the values, calls the camera and answers done. A GET reads the camera
 * status and zoom status and returns them together as JSON text.
 */
#include "Http/CameraView.h"

#include <glog/logging.h>

#include "Device/Camera.h"
#include "Device/CameraUtil.h"
#include "Http/JsonReaders.h"
#include "Http/RequestFrame.h"

namespace {

enum class CameraHttpCmdEnum {
    Record = 0,
    Snapshot = 1,
    SetZoomRatio = 2,
    StopZoom = 3,
    SetMirror = 4,
    SetFlip = 5,
    SetMirrorFlip = 6,
    SetRotation = 7,
};

// The table is a function-local static, so it is built once on first use (thread-safely since
// C++11) and the returned reference stays valid for the whole process.
const CommandTable<CameraHttpCmdEnum>& cameraCommandTable() {
    static const CommandTable<CameraHttpCmdEnum> table{
        {"Record", CameraHttpCmdEnum::Record},
        {"Snapshot", CameraHttpCmdEnum::Snapshot},
        {"SetZoomRatio", CameraHttpCmdEnum::SetZoomRatio},
        {"StopZoom", CameraHttpCmdEnum::StopZoom},
        {"SetMirror", CameraHttpCmdEnum::SetMirror},
        {"SetFlip", CameraHttpCmdEnum::SetFlip},
        {"SetMirrorFlip", CameraHttpCmdEnum::SetMirrorFlip},
        {"SetRotation", CameraHttpCmdEnum::SetRotation},
    };
    return table;
}

// Used only to print booleans in the warning logs.
const char* onOff(bool value) {
    return value ? "true" : "false";
}

webcc::ResponsePtr record(HttpCommand& command) {
    command.announce("HTTP_RECORD");
    bool enable = false;
    // When the member cannot be read, `read` returns a response and the handler returns it before
    // the camera is touched, so a bad request neither starts nor stops a recording.
    if (auto refused = command.read("enable", getBoolFromJson, &enable)) return refused;
    LOG(WARNING) << "record action: " << (enable ? "record" : "stop");
    if (enable)
        Camera::Instance()->startRecord();
    else
        Camera::Instance()->stopRecord();
    return answerDone();
}

webcc::ResponsePtr snapshot(HttpCommand& command) {
    command.announce("HTTP_SNAPSHOT");
    int mode = 0;
    if (auto refused = command.read("mode", getIntFromJson, &mode)) return refused;
    LOG(WARNING) << "snapshot mode: " << mode;
    // The mode goes to the camera as read; no range is checked here.
    Camera::Instance()->snapshot(mode);
    return answerDone();
}

webcc::ResponsePtr setZoomRatio(HttpCommand& command) {
    command.announce("HTTP_SET_ZOOMRATIO");
    int speed = 0;
    float ratio = 0;
    // Members are read in order, so a bad "speed" is refused without "ratio" being looked at.
    if (auto refused = command.read("speed", getIntFromJson, &speed)) return refused;
    if (auto refused = command.read("ratio", getFloatFromJson, &ratio)) return refused;
    LOG(WARNING) << "speed = " << speed << ", ratio = " << static_cast<double>(ratio);
    // Forced: a user's repeat within the camera layer's 100 ms still goes out.
    Camera::Instance()->setZoomRatio(speed, ratio, true);
    return answerDone();
}

webcc::ResponsePtr setMirror(HttpCommand& command) {
    command.announce("HTTP_SET_MIRROR");
    bool mirror = false;
    if (auto refused = command.read("mirror", getBoolFromJson, &mirror)) return refused;
    LOG(WARNING) << "mirror: " << onOff(mirror);
    Camera::Instance()->setMirror(mirror);
    return answerDone();
}

webcc::ResponsePtr setFlip(HttpCommand& command) {
    command.announce("HTTP_SET_FLIP");
    bool flip = false;
    if (auto refused = command.read("flip", getBoolFromJson, &flip)) return refused;
    LOG(WARNING) << "flip: " << onOff(flip);
    Camera::Instance()->setFlip(flip);
    return answerDone();
}

webcc::ResponsePtr setMirrorFlip(HttpCommand& command) {
    command.announce("HTTP_SET_MIRROR_FLIP");
    bool mirror = false;
    bool flip = false;
    if (auto refused = command.read("mirror", getBoolFromJson, &mirror)) return refused;
    if (auto refused = command.read("flip", getBoolFromJson, &flip)) return refused;
    LOG(WARNING) << "mirror: " << onOff(mirror) << ", flip: " << onOff(flip);
    // Both settings go to the camera in a single call rather than through setMirror and then
    // setFlip.
    Camera::Instance()->setMirrorAndFlip(mirror, flip);
    return answerDone();
}

webcc::ResponsePtr setRotation(HttpCommand& command) {
    command.announce("HTTP_SET_ROTATION");
    int rotation = 0;
    if (auto refused = command.read("rotation", getIntFromJson, &rotation)) return refused;
    LOG(WARNING) << "rotation: " << rotation;
    // The rotation goes to the camera unchecked; any range rule belongs to the camera layer.
    Camera::Instance()->setRotation(rotation);
    return answerDone();
}

webcc::ResponsePtr cameraRunCommand(CameraHttpCmdEnum cmd, HttpCommand& command) {
    switch (cmd) {
        case CameraHttpCmdEnum::Record:
            return record(command);
        case CameraHttpCmdEnum::Snapshot:
            return snapshot(command);
        case CameraHttpCmdEnum::SetZoomRatio:
            return setZoomRatio(command);
        case CameraHttpCmdEnum::StopZoom:
            command.announce("HTTP_STOP_ZOOM");
            // StopZoom reads no members; only the command name selects it.
            Camera::Instance()->stopZoom(true);
            return answerDone();
        case CameraHttpCmdEnum::SetMirror:
            return setMirror(command);
        case CameraHttpCmdEnum::SetFlip:
            return setFlip(command);
        case CameraHttpCmdEnum::SetMirrorFlip:
            return setMirrorFlip(command);
        case CameraHttpCmdEnum::SetRotation:
            return setRotation(command);
    }
    // Every case above returns, so this line is reached only by a value outside the listed
    // enumerators.
    return answerRefused();
}

}  // namespace

webcc::ResponsePtr CameraView::Handle(webcc::RequestPtr request) {
    return dispatchMethod(*this, request);
}

webcc::ResponsePtr CameraView::Get(webcc::RequestPtr /*request*/) {
    Camera* camera = Camera::Instance();
    // One lock after the other, never both.
    const CameraStatus status = camera->get_status();
    const CameraZoomStatus zoom = camera->get_zoomStatus();
    // The two records were copied before this call, so the JSON is built with no camera lock held.
    return answerJsonText(to_json(status, zoom));
}

webcc::ResponsePtr CameraView::Post(webcc::RequestPtr request) {
    // The body's command name picks the handler through cameraCommandTable; unknown names never
    // reach cameraRunCommand's switch.
    return postFrame(*request, cameraCommandTable(), cameraRunCommand);
}
