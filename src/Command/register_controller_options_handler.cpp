#include <glog/logging.h>

#include <chrono>
#include <string>
#include <vector>

#include "Command/CommandFrame.h"
#include "Command/OptionFrame.h"
#include "Command/register_options_handlers.h"
#include "Device/Camera.h"
#include "Device/Gimbal.h"
#include "Proto/rpcHandlerCenter.h"
#include "Settings/AiOptions.h"
#include "TaskFunc/GimbalController.h"
#include "TaskFunc/HybridController.h"
#include "TaskFunc/ZoomController.h"
#include "Tasks/TaskController.h"
#include "kelo_core/Clock.h"
#include "kelo_core/EventPoller.h"
#include "kelo_core/LogLimit.h"

namespace {

using optionwire::Byte;
using optionwire::Flag;
using optionwire::NumberF32;
using Data = AiControllerOption::stData;
using Item = AiControllerOption::stControllerParam;

std::shared_ptr<AiControllerOption> controller() {
    return AiOptions::Instance().controller_option;
}

// ---- the general commands ---------------------------------------------------

constexpr int kGetAll = 32;
// Switching the control off leaves the gimbal this long to take the last
// speed command before it is stopped.
constexpr std::chrono::milliseconds kStopDelay{200};
// The soft start's time constant after the control is switched on, seconds.
constexpr float kSoftStartTau = 1.0f;
// The part modes: normal, head removal, lower body.
constexpr uint8_t kLastPartMode = 2;

void postDelayedStop() {
    const bool posted = WorkThreadPool::Instance().getPoller()->async([] {
        timesource::Sleeper().sleep_for(kStopDelay);
        Gimbal::Instance()->stop();
    });
    if (!posted) LOG_LIMITED(ERROR) << "delayed gimbal stop dropped: the worker pool is full or stopping";
}

void onEnable(bool enable) {
    if (enable) {
        GimbalController::Instance()->restart_soft_start(kSoftStartTau);
    } else {
        postDelayedStop();
    }
}

bool acceptPartMode(uint8_t mode) {
    if (mode <= kLastPartMode) return true;
    LOG_LIMITED(ERROR) << "Data invalid: " << int(mode);
    return false;
}

// The controller option has no binary form, so its read-all answers that it
// is not supported.
void registerGetAll() {
    rpcHandlerCenter::Instance().set_callback(
        CmdSet::AI, kGetAll,
        [](const rpccPacket& pkt) {
            if (!accept_request(pkt)) return;
            LOG_LIMITED(WARNING) << "AI_OPTION_CONTROLLER_GET_ALL, from "
                                 << getDeviceString(pkt.senderByte());
            answer_request(pkt, AnswerCode::NOT_SUPPORTED, "not support");
        },
        false);
}

std::vector<OptionCommand> generalRows() {
    return {
        set_field_row<Flag>(33, "AI_OPTION_CONTROLLER_SET_ENABLE", &controller,
                            [](Data& d, bool v) { d.enable = v; }, {Orientations::Current, {}, onEnable}),
        get_field_row(34, "AI_OPTION_CONTROLLER_GET_ENABLE", &controller,
                      [](const Data& d) { return d.enable; }),
        set_field_row<Byte>(35, "AI_OPTION_CONTROLLER_SET_CTRL_MODE", &controller,
                            [](Data& d, uint8_t v) { d.control_mode = v; },
                            {Orientations::Current, {}, [](uint8_t) { GpcStatus::Instance()->reset(); }}),
        get_field_row(36, "AI_OPTION_CONTROLLER_GET_CTRL_MODE", &controller,
                      [](const Data& d) { return d.control_mode; }),
        set_field_row<Byte>(37, "AI_OPTION_CONTROLLER_SET_SPEED_MODE", &controller,
                            [](Data& d, uint8_t v) { d.speed_mode = v; }),
        get_field_row(38, "AI_OPTION_CONTROLLER_GET_SPEED_MODE", &controller,
                      [](const Data& d) { return d.speed_mode; }),
        set_field_row<Flag>(39, "AI_OPTION_CONTROLLER_SET_AUTO_SHOT", &controller,
                            [](Data& d, bool v) { d.auto_shot = v; }),
        get_field_row(40, "AI_OPTION_CONTROLLER_GET_AUTO_SHOT", &controller,
                      [](const Data& d) { return d.auto_shot; }),
        set_field_row<Byte>(86, "AI_OPTION_CONTROLLER_HUMAN_SET_PART_MODE", &controller,
                            [](Data& d, uint8_t v) { d.human_controller.part_mode = v; },
                            {Orientations::Current, acceptPartMode, {}}),
        get_field_row(87, "AI_OPTION_CONTROLLER_HUMAN_GET_PART_MODE", &controller,
                      [](const Data& d) { return d.human_controller.part_mode; }),
    };
}

// ---- the framing of each kind of subject ------------------------------------

// Offsets beyond this, either way, are taken as this.
constexpr double kOffsetLimit = 0.16;

float clampOffset(float v) {
    const double d = v;
    if (d < -kOffsetLimit) return static_cast<float>(-kOffsetLimit);
    if (d > kOffsetLimit) return static_cast<float>(kOffsetLimit);
    return v;
}

// The zoom speed a stored speed step stands for.
int32_t zoomSpeedOf(uint8_t step) {
    switch (step) {
        case 0:
            return 10;
        case 1:
            return 30;
        default:
            return 50;
    }
}

std::shared_ptr<ZoomController> zoomController(ZoomController::ZoomControllerType type) {
    return singleton_TaskController()->zoom_controllers[type];
}

// One kind of subject: its block of twelve ids (a SET, then its GET, for
// auto zoom on/off, scale, speed, offset x, offset y, trim mode), its name
// in the commands' names, its item of the option and its zoom controller.
struct Kind {
    int first;
    const char* name;
    Item Data::*item;
    ZoomController::ZoomControllerType zoom;
};

// The twelve rows of one kind, in the order they are registered: on/off,
// scale, speed, trim mode, offset x, offset y.
void addKindRows(std::vector<OptionCommand>& rows, const Kind& k) {
    const std::string set = std::string("AI_OPTION_CONTROLLER_SET_") + k.name;
    const std::string get = std::string("AI_OPTION_CONTROLLER_GET_") + k.name;
    const auto item = k.item;
    const auto zoom = k.zoom;

    SetSteps<bool> enableSteps;
    if (zoom == ZoomController::GOT) {
        // The digital zoom of a chosen box goes back to 1 before its auto zoom is off.
        enableSteps.before = [](bool on) {
            if (!on) Camera::Instance()->setDigitalZoom(1.0f, -1);
            return true;
        };
    }
    rows.push_back(set_field_row<Flag>(
        k.first, set + "_AUTO_ZOOMING_ENABLED", &controller,
        [item](Data& d, bool v) { (d.*item).auto_zoom_enable = v; }, enableSteps));
    rows.push_back(get_field_row(k.first + 1, get + "_AUTO_ZOOMING_ENABLED", &controller,
                                 [item](const Data& d) { return (d.*item).auto_zoom_enable; }));

    SetSteps<uint8_t> scaleSteps;
    if (zoom == ZoomController::HUMAN) {
        scaleSteps.after = [](uint8_t v) { zoomController(ZoomController::HUMAN)->set_scale_ref(v); };
    }
    rows.push_back(set_field_row<Byte>(
        k.first + 2, set + "_AUTO_ZOOMING_SCALE", &controller,
        [item](Data& d, uint8_t v) { (d.*item).auto_zoom_scale = v; }, scaleSteps));
    rows.push_back(get_field_row(k.first + 3, get + "_AUTO_ZOOMING_SCALE", &controller,
                                 [item](const Data& d) { return (d.*item).auto_zoom_scale; }));

    SetSteps<uint8_t> speedSteps;
    speedSteps.after = [zoom](uint8_t v) { zoomController(zoom)->zoom_speed.store(zoomSpeedOf(v)); };
    rows.push_back(set_field_row<Byte>(
        k.first + 4, set + "_AUTO_ZOOMING_SPEED", &controller,
        [item](Data& d, uint8_t v) { (d.*item).auto_zoom_speed = v; }, speedSteps));
    rows.push_back(get_field_row(k.first + 5, get + "_AUTO_ZOOMING_SPEED", &controller,
                                 [item](const Data& d) { return (d.*item).auto_zoom_speed; }));

    rows.push_back(set_field_row<Byte>(k.first + 10, set + "_Y_TRIM_MODE", &controller,
                                       [item](Data& d, uint8_t v) { (d.*item).y_trim_mode = v; }));
    rows.push_back(get_field_row(k.first + 11, get + "_Y_TRIM_MODE", &controller,
                                 [item](const Data& d) { return (d.*item).y_trim_mode; }));

    // An offset that is not a number is refused: it would pass the clamp and
    // become the framing offset.
    rows.push_back(
        set_field_row<NumberF32>(k.first + 6, set + "_OFFSET_X", &controller,
                                 [item](Data& d, float v) { (d.*item).offset_x = clampOffset(v); }));
    rows.push_back(get_field_row(k.first + 7, get + "_OFFSET_X", &controller,
                                 [item](const Data& d) { return (d.*item).offset_x; }));
    rows.push_back(
        set_field_row<NumberF32>(k.first + 8, set + "_OFFSET_Y", &controller,
                                 [item](Data& d, float v) { (d.*item).offset_y = clampOffset(v); }));
    rows.push_back(get_field_row(k.first + 9, get + "_OFFSET_Y", &controller,
                                 [item](const Data& d) { return (d.*item).offset_y; }));
}

std::vector<OptionCommand> kindRows() {
    const Kind kKinds[] = {
        {41, "HUMAN", &Data::human_controller, ZoomController::HUMAN},
        {53, "ANIMAL", &Data::animal_controller, ZoomController::ANIMAL},
        {65, "GOT", &Data::got_controller, ZoomController::GOT},
    };
    std::vector<OptionCommand> rows;
    for (const Kind& k : kKinds) addKindRows(rows, k);
    return rows;
}

}  // namespace

void register_controller_options_handler() {
    registerGetAll();
    register_option_commands(generalRows());
    register_option_commands(kindRows());
}
