#include "Http/AIView.h"

#include <glog/logging.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "Command/LatestRequestRunner.h"
#include "Command/register_ai_handler.h"
#include "Device/AIStatus.h"
#include "Device/Gimbal.h"
#include "Device/WorkModeManager.h"
#include "Http/JsonReaders.h"
#include "Http/RequestFrame.h"
#include "Mix/commif.h"
#include "Pipelines/PipelineStores.h"
#include "Select/TargetSelection.h"
#include "UserInfo/TargetGroup.h"
#include "kelo_core/BoundBox.h"
#include "kelo_core/Buffer.h"
#include "kelo_core/LogLimit.h"
#include "webcc/ResponseBuilder.h"

namespace {

enum class AIHttpCmdEnum {
    AiEnable = 0,
    AiGetTarget = 1,
    AiSetWorkmode = 2,
    AiSetTargetByPoint = 3,
    AiSetTargetByBBox = 4,
    AiSetTargetByLargest = 5,
    AiSetTargetByCenter = 6,
    AiCancelTarget = 7,
    AiMoveViewByPoint = 8,
    AiDumpImage = 9,
    AiResetFactory = 10,
};

// The selections of this view always pick people.
constexpr uint64_t kHumanType = 1;

const CommandTable<AIHttpCmdEnum>& commandTable() {
    static const CommandTable<AIHttpCmdEnum> table{
        {"AiEnable", AIHttpCmdEnum::AiEnable},
        {"AiGetTarget", AIHttpCmdEnum::AiGetTarget},
        {"AiSetWorkmode", AIHttpCmdEnum::AiSetWorkmode},
        {"AiSetTargetByPoint", AIHttpCmdEnum::AiSetTargetByPoint},
        {"AiSetTargetByBBox", AIHttpCmdEnum::AiSetTargetByBBox},
        {"AiSetTargetByLargest", AIHttpCmdEnum::AiSetTargetByLargest},
        {"AiSetTargetByCenter", AIHttpCmdEnum::AiSetTargetByCenter},
        {"AiCancelTarget", AIHttpCmdEnum::AiCancelTarget},
        {"AiMoveViewByPoint", AIHttpCmdEnum::AiMoveViewByPoint},
        {"AiDumpImage", AIHttpCmdEnum::AiDumpImage},
        {"AiResetFactory", AIHttpCmdEnum::AiResetFactory},
    };
    return table;
}

webcc::ResponsePtr enable(HttpCommand& command) {
    command.announce("HTTP_AI_ENABLE");
    bool on = false;
    if (auto refused = command.read("enable", getBoolFromJson, &on)) return refused;
    LOG(WARNING) << "enable: " << (on ? "true" : "false");
    AIStatus::Instance()->set_enable(on);
    return answerDone();
}

webcc::ResponsePtr getTarget(HttpCommand& command) {
    command.announce("HTTP_AI_GET_TARGET");
    auto targets = nlohmann::json::array();
    for (const auto& entry : singleton_TargetGroup()->fetch_property(0, false)) {
        targets.push_back(to_json(entry.second));
    }
    return answerJson({{"targets", std::move(targets)}});
}

webcc::ResponsePtr setWorkmode(HttpCommand& command) {
    command.announce("HTTP_AI_SET_WORKMODE");
    int mainMode = 0;
    int subMode = 0;
    if (auto refused = command.read("main_mode", getIntFromJson, &mainMode)) return refused;
    if (auto refused = command.read("sub_mode", getIntFromJson, &subMode)) return refused;
    LOG(WARNING) << "main_mode: " << mainMode << ", sub_mode: " << subMode;
    // A change waits for the gimbal and the tasks: it runs on the worker
    // pool, and the answer does not wait for it. The manager logs its outcome.
    // It goes through the runner the packet command uses, so a flood of
    // changes keeps one running and one waiting, and the latest wish runs
    // next; a change superseded before it ran was already answered.
    LatestRequestRunner::Request change;
    change.run = [mainMode, subMode] {
        WorkModeManager::Instance()->set_mode_sync(static_cast<WorkModeEnum>(mainMode),
                                                   static_cast<unsigned char>(subMode), false, false,
                                                   BufferRaw::make(0));
    };
    change.superseded = [mainMode, subMode] {
        LOG_LIMITED(WARNING) << "HTTP work mode change (main_mode=" << mainMode << ", sub_mode=" << subMode
                             << ") superseded by a newer one before it ran";
    };
    // When the pool turns the runner's job away, the change waiting then is
    // refused on the thread whose submit found the pool full, which need not
    // be this one: the flag is shared.
    const auto refused = std::make_shared<std::atomic<bool>>(false);
    change.refused = [refused, logName = command.logName()] {
        *refused = true;
        LOG_LIMITED(ERROR) << logName << ": refused: the worker pool's queue is full.";
    };
    work_mode_runner().submit(std::move(change));
    // Nothing will change, so the answer must not say it was handed over.
    if (*refused) return webcc::ResponseBuilder{}.Code(503)();
    return answerDone();
}

webcc::ResponsePtr setTargetByPoint(HttpCommand& command) {
    command.announce("HTTP_AI_SET_TARGET_BY_POINT");
    float x = 0;
    float y = 0;
    if (auto refused = command.read("x", getFloatFromJson, &x)) return refused;
    if (auto refused = command.read("y", getFloatFromJson, &y)) return refused;
    LOG(WARNING) << "x/y: " << static_cast<double>(x) << ", " << static_cast<double>(y);
    // Whether someone was under the point is not the answer's business.
    commif::selection::select_by_point(x, y, kHumanType);
    return answerDone();
}

webcc::ResponsePtr setTargetByBBox(HttpCommand& command) {
    command.announce("HTTP_AI_SET_TARGET_BY_BBOX");
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    if (auto refused = command.read("x0", getFloatFromJson, &x0)) return refused;
    if (auto refused = command.read("y0", getFloatFromJson, &y0)) return refused;
    if (auto refused = command.read("x1", getFloatFromJson, &x1)) return refused;
    if (auto refused = command.read("y1", getFloatFromJson, &y1)) return refused;
    LOG(WARNING) << "x0/y0: " << static_cast<double>(x0) << ", " << static_cast<double>(y0)
                 << ", x1/y1: " << static_cast<double>(x1) << ", " << static_cast<double>(y1);
    BoundBox<float> box;
    box.reset(x0, y0, x1, y1);
    // The selection refuses a box outside the picture or out of order.
    commif::selection::select_by_bbox(box);
    return answerDone();
}

webcc::ResponsePtr moveViewByPoint(HttpCommand& command) {
    command.announce("HTTP_AI_MOVE_VIEW_BY_POINT");
    float x = 0;
    float y = 0;
    if (auto refused = command.read("x", getFloatFromJson, &x)) return refused;
    if (auto refused = command.read("y", getFloatFromJson, &y)) return refused;
    LOG(WARNING) << "x/y: " << static_cast<double>(x) << ", " << static_cast<double>(y);
    Gimbal::Instance()->moveByViewOffset(x - 0.5f, y - 0.5f);
    return answerDone();
}

webcc::ResponsePtr runCommand(AIHttpCmdEnum cmd, HttpCommand& command) {
    switch (cmd) {
        case AIHttpCmdEnum::AiEnable:
            return enable(command);
        case AIHttpCmdEnum::AiGetTarget:
            return getTarget(command);
        case AIHttpCmdEnum::AiSetWorkmode:
            return setWorkmode(command);
        case AIHttpCmdEnum::AiSetTargetByPoint:
            return setTargetByPoint(command);
        case AIHttpCmdEnum::AiSetTargetByBBox:
            return setTargetByBBox(command);
        case AIHttpCmdEnum::AiSetTargetByLargest:
            command.announce("HTTP_AI_SET_TARGET_BY_LARGEST");
            commif::selection::select_largest(kHumanType);
            return answerDone();
        case AIHttpCmdEnum::AiSetTargetByCenter:
            command.announce("HTTP_AI_SET_TARGET_BY_CENTER");
            commif::selection::select_center(kHumanType);
            return answerDone();
        case AIHttpCmdEnum::AiCancelTarget:
            command.announce("HTTP_AI_CANCEL_TARGET");
            commif::clear();
            return answerDone();
        case AIHttpCmdEnum::AiMoveViewByPoint:
            return moveViewByPoint(command);
        case AIHttpCmdEnum::AiDumpImage:
            command.announce("HTTP_AI_DUMP_IMAGE");
            dump_frame_reader_image();
            return answerDone();
        case AIHttpCmdEnum::AiResetFactory:
            command.announce("HTTP_AI_RESET_FACTORY");
            commif::factory_reset();
            return answerDone();
    }
    return answerRefused();
}

}  // namespace

webcc::ResponsePtr AIView::Handle(webcc::RequestPtr request) {
    return dispatchMethod(*this, request);
}

webcc::ResponsePtr AIView::Get(webcc::RequestPtr /*request*/) {
    AIStatus* status = AIStatus::Instance();
    // Two copies, each under its own lock, one after the other.
    AIDeviceStatus record;
    {
        std::lock_guard<std::recursive_mutex> lock(status->status_mutex);
        record = status->status;
    }
    // The record's mode byte is filled when the record is sent: the
    // manager's current mode, as the status packet carries it.
    record.main_mode = static_cast<uint8_t>(WorkModeManager::Instance()->get_mode());
    AIDeviceVersion version;
    {
        std::lock_guard<std::recursive_mutex> lock(status->version_mutex);
        version = status->version;
    }
    return answerJson(to_json(record, version));
}

webcc::ResponsePtr AIView::Post(webcc::RequestPtr request) {
    return postFrame(*request, commandTable(), runCommand);
}
