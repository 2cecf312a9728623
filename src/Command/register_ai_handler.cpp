#include "Command/register_ai_handler.h"

#include <glog/logging.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>

#include "Command/CommandFrame.h"
#include "Command/LatestRequestRunner.h"
#include "Device/AIStatus.h"
#include "Device/Gimbal.h"
#include "Pipelines/PipelineStores.h"
#include "Proto/TransceiverLocal.h"
#include "kelo_core/EventPoller.h"
#include "kelo_core/LogLimit.h"

namespace {

constexpr int kAiSendSwitchOff = 257;

constexpr int kAiReady = 256;
constexpr int kFrameDump = 258;
constexpr int kUserCommand = 288;

void register_ai_aux_handler() {
    register_command(kAiReady, check_acknowledge);
    // Turns the service's sending off for good: from then on only answers go out.
    register_command(kAiSendSwitchOff, [](const rpccPacket& pkt) {
        if (!accept_request(pkt)) return;
        TransceiverLocal::Instance()->set_send_enabled(false);
        answer_request(pkt, AnswerCode::OK, "");
    });
    // The frame readers save their next frame pair; answered before it is written.
    register_command(kFrameDump, [](const rpccPacket& pkt) {
        if (!accept_request(pkt)) return;
        dump_frame_reader_image();
        answer_request(pkt, AnswerCode::OK, "");
    });
}

// ---- the gimbal's aging test ------------------------------------------------

constexpr int kTestStart = 384;
constexpr int kTestStop = 385;
constexpr int kTestResult = 386;
constexpr int kTestResultNotice = 387;
// 384's payload: the test type and its duration in seconds, int32 each.
constexpr int kTestStartSize = 8;

int32_t int32At(std::string_view p, size_t at) {
    int32_t v = 0;
    std::memcpy(&v, p.data() + at, sizeof(v));
    return v;
}

float floatAt(std::string_view p, size_t at) {
    float v = 0;
    std::memcpy(&v, p.data() + at, sizeof(v));
    return v;
}

void register_ai_test_handler() {
    register_command(kTestStart, [](const rpccPacket& pkt) {
        if (!accept_request(pkt, kTestStartSize)) return;
        LOG_LIMITED(WARNING) << "AI_TEST_GIMBAL_START";
        const int32_t type = int32At(pkt.payload(), 0);
        const int32_t seconds = int32At(pkt.payload(), 4);
        LOG_LIMITED(WARNING) << "Call Data: type=" << type << ", seconds=" << seconds;
        // A start while a test runs is refused by the test itself.
        const bool started = Gimbal::Instance()->aging_test(type, seconds);
        answer_request(pkt, started ? AnswerCode::OK : AnswerCode::REFUSED, "");
    });
    register_command(kTestStop, [](const rpccPacket& pkt) {
        if (!accept_request(pkt)) return;
        LOG_LIMITED(WARNING) << "AI_TEST_GIMBAL_STOP";
        Gimbal::Instance()->aging_stop();
        answer_request(pkt, AnswerCode::OK, "");
    });
    register_command(kTestResult, [](const rpccPacket& pkt) {
        if (!accept_request(pkt)) return;
        LOG_LIMITED(WARNING) << "AI_TEST_GIMBAL_GET_RESULT";
        const auto word = static_cast<uint16_t>(Gimbal::Instance()->aging_result.load() & 0xffff);
        answer_request(pkt, AnswerCode::OK, "", getBufOfPayload(word));
    });
    register_command(kTestResultNotice, check_acknowledge);
}

void register_ai_user_handler() {
    register_command(kUserCommand, [](const rpccPacket& pkt) {
        if (!accept_request(pkt)) return;
        answer_request(pkt, AnswerCode::OK, "");
    });
}

// ---- target actions ---------------------------------------------------------

constexpr int kMoveViewByPoint = 21;
constexpr int kPointSize = 8;

void answerNotSupported(const rpccPacket& pkt) {
    answer_request(pkt, AnswerCode::NOT_SUPPORTED, "not support");
}

// Target selection is reached through the service's other interfaces: these
// commands answer that they are not supported, after their checks.
void register_ai_action_handler() {
    struct Unsupported {
        int id;
        const char* name;
        int size;  // 0: the payload is not examined
    };
    const Unsupported kUnsupported[] = {
        {16, "AI_ACTION_SEL_TARGET_BY_POINT", 8},   {17, "AI_ACTION_SEL_TARGET_BY_BBOX", 16},
        {18, "AI_ACTION_SEL_TARGET_BY_LARGEST", 0}, {19, "AI_ACTION_SEL_TARGET_BY_CENTER", 0},
        {20, "AI_ACTION_CANCEL_TARGET", 0},
    };
    for (const auto& u : kUnsupported) {
        register_command(u.id, [u](const rpccPacket& pkt) {
            if (!accept_request(pkt, u.size)) return;
            LOG_LIMITED(WARNING) << u.name << from_sender(pkt);
            answerNotSupported(pkt);
        });
    }
    register_command(kMoveViewByPoint, [](const rpccPacket& pkt) {
        if (!accept_request(pkt, kPointSize)) return;
        LOG_LIMITED(WARNING) << "AI_ACTION_MOVE_VIEW_BY_POINT" << from_sender(pkt);
        const float x = floatAt(pkt.payload(), 0);
        const float y = floatAt(pkt.payload(), 4);
        LOG_LIMITED(WARNING) << "Call Data: x=" << x << ", y=" << y;
        Gimbal::Instance()->moveByViewOffset(x - 0.5f, y - 0.5f);
        answer_request(pkt, AnswerCode::OK, "");
    });
}

// Command 9's payload: byte 0 enable (0 off, any other value on).
constexpr int kSetAiEnabledSize = 1;
// Command 10's payload: byte 0 main mode, byte 1 sub mode, byte 2 preset
// triggered (0 false, any other value true).
constexpr int kSetWorkModeSize = 3;
// Command 10's answer byte.
constexpr unsigned char kWorkModeSet = 0;
constexpr unsigned char kWorkModeFailed = 1;

void answerWorkMode(const rpccPacket& request, unsigned char result) {
    answer_request(request, AnswerCode::OK, "", getBufOfPayload<unsigned char>(result));
}

void submitWorkMode(AIStatus* status, const rpccPacket& pkt, unsigned char main_mode, unsigned char sub_mode,
                    bool preset_triggered) {
    // The callbacks keep a copy of the request's bytes for the answer.
    LatestRequestRunner::Request r;
    r.run = [status, pkt, main_mode, sub_mode, preset_triggered] {
        const bool ok = status->set_workmode(main_mode, sub_mode, preset_triggered);
        answerWorkMode(pkt, ok ? kWorkModeSet : kWorkModeFailed);
    };
    r.superseded = [pkt, main_mode, sub_mode] {
        LOG_LIMITED(WARNING) << "work mode request (main_mode=" << int(main_mode)
                             << ", sub_mode=" << int(sub_mode) << ") superseded by a newer one before it ran"
                             << from_sender(pkt);
        answerWorkMode(pkt, kWorkModeFailed);
    };
    r.refused = [pkt] {
        LOG_LIMITED(ERROR) << print_packet(pkt, "refused: the worker pool's queue is full.");
        answer_request(pkt, AnswerCode::REFUSED, "");
    };
    work_mode_runner().submit(std::move(r));
}

}  // namespace

// Mode changes run one at a time and may take seconds, while the app may
// ask for them far faster: only its latest wish is worth running, so a
// request still waiting when a newer one comes is answered as not done.
LatestRequestRunner& work_mode_runner() {
    static LatestRequestRunner runner([](std::function<void()> job) {
        return WorkThreadPool::Instance().getPoller()->async(std::move(job));
    });
    return runner;
}

void register_ai_common_handler(AIStatus* status) {
    register_command(AIStatus::kCmdGetVersion, [status](const rpccPacket& pkt) {
        if (!accept_request(pkt)) return;
        AIDeviceVersion version;
        {
            std::lock_guard<std::recursive_mutex> lock(status->version_mutex);
            version = status->version;
        }
        answer_request(pkt, AnswerCode::OK, "", getBufOfPayload(version));
    });
    register_command(AIStatus::kCmdGetStatus, [status](const rpccPacket& pkt) {
        if (!accept_request(pkt)) return;
        answer_request(pkt, AnswerCode::OK, "", status->get_status_buf());
    });
    register_command(AIStatus::kCmdGetSimplifiedStatus, [status](const rpccPacket& pkt) {
        if (!accept_request(pkt)) return;
        answer_request(pkt, AnswerCode::OK, "", status->get_simplified_status_buf());
    });
    register_command(AIStatus::kCmdGetTarget, [](const rpccPacket& pkt) {
        if (!accept_request(pkt)) return;
        LOG(WARNING) << "AI_COMMON_GET_TARGET" << from_sender(pkt);
        answer_request(pkt, AnswerCode::OK, "", first_target_payload());
    });
    register_command(AIStatus::kCmdSetAiEnabled, [status](const rpccPacket& pkt) {
        if (!accept_request(pkt, kSetAiEnabledSize)) return;
        LOG(WARNING) << "AI_COMMON_SET_AI_ENABLED" << from_sender(pkt);
        const bool enable = pkt.payload()[0] != 0;
        LOG(WARNING) << "Call Data: " << (enable ? "true" : "false");
        status->set_enable(enable);
        answer_request(pkt, AnswerCode::OK, "");
    });
    register_command(AIStatus::kCmdSetWorkMode, [status](const rpccPacket& pkt) {
        if (!accept_request(pkt, kSetWorkModeSize)) return;
        // A peer may send these without end: the two lines are rate-limited.
        LOG_LIMITED(WARNING) << "AI_COMMON_SET_WORK_MODE" << from_sender(pkt);
        const auto main_mode = static_cast<unsigned char>(pkt.payload()[0]);
        const auto sub_mode = static_cast<unsigned char>(pkt.payload()[1]);
        const bool preset_triggered = pkt.payload()[2] != 0;
        LOG_LIMITED(WARNING) << "Call Data: main_mode=" << int(main_mode) << ", sub_mode=" << int(sub_mode)
                             << ", preset_triggered=" << (preset_triggered ? 1 : 0);
        // A mode change waits for the gimbal and the tasks: off the dispatch
        // thread, answered from the worker-pool job.
        submitWorkMode(status, pkt, main_mode, sub_mode, preset_triggered);
    });
    for (const int ack : {AIStatus::kNotifyStatus, AIStatus::kNotifySimplifiedStatus,
                          AIStatus::kFrameResultAck, AIStatus::kNotifyTarget}) {
        register_command(ack, check_acknowledge);
    }
}

void register_ai_other_handlers() {
    register_ai_aux_handler();
    register_ai_test_handler();
    register_ai_user_handler();
    register_ai_action_handler();
}

void register_aux_handlers() {
    register_ai_gimbal_aux_handler();
    register_ai_camera_aux_handler();
}
