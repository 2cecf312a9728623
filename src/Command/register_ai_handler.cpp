#include "Command/register_ai_handler.h"

#include "Command/CommandFrame.h"
#include "Proto/TransceiverLocal.h"
#include "Proto/rpcHandlerCenter.h"

namespace {

constexpr int kAiSendSwitchOff = 257;

void register_ai_aux_handler() {
    // Turns the service's sending off for good: from then on only answers go out.
    rpcHandlerCenter::Instance().set_callback(
        CmdSet::AI, kAiSendSwitchOff,
        [](const rpccPacket& pkt) {
            if (!accept_request(pkt)) return;
            TransceiverLocal::Instance()->set_send_enabled(false);
            answer_request(pkt, AnswerCode::OK, "");
        },
        false);
}

}  // namespace

void register_ai_other_handlers() {
    register_ai_aux_handler();
}

void register_aux_handlers() {}

void register_options_handlers() {}
