#include <glog/logging.h>

#include <chrono>

#include "Command/CommandFrame.h"
#include "Command/OptionFrame.h"
#include "Command/register_options_handlers.h"
#include "Device/Gimbal.h"
#include "Proto/rpcHandlerCenter.h"
#include "Settings/AiOptions.h"
#include "TaskFunc/GimbalController.h"
#include "TaskFunc/HybridController.h"
#include "kelo_core/Clock.h"
#include "kelo_core/EventPoller.h"
#include "kelo_core/LogLimit.h"

namespace {

std::shared_ptr<AiControllerOption> controller() {
    return AiOptions::Instance().controller_option;
}

using Data = AiControllerOption::stData;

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

}  // namespace

void register_controller_options_handler() {
    using optionwire::Byte;
    using optionwire::Flag;
    registerGetAll();
    register_option_commands({
        set_field_row<Flag>(
            33, "AI_OPTION_CONTROLLER_SET_ENABLE", &controller, [](Data& d, bool v) { d.enable = v; },
            Orientations::Current, onEnable),
        get_field_row(34, "AI_OPTION_CONTROLLER_GET_ENABLE", &controller,
                      [](const Data& d) { return d.enable; }),
        set_field_row<Byte>(
            35, "AI_OPTION_CONTROLLER_SET_CTRL_MODE", &controller,
            [](Data& d, uint8_t v) { d.control_mode = v; }, Orientations::Current,
            [](uint8_t) { GpcStatus::Instance()->reset(); }),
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
        set_field_row<Byte>(
            86, "AI_OPTION_CONTROLLER_HUMAN_SET_PART_MODE", &controller,
            [](Data& d, uint8_t v) { d.human_controller.part_mode = v; }, Orientations::Current, {},
            acceptPartMode),
        get_field_row(87, "AI_OPTION_CONTROLLER_HUMAN_GET_PART_MODE", &controller,
                      [](const Data& d) { return d.human_controller.part_mode; }),
    });
}
