#include "Http/AIView.h"

#include "Http/RequestFrame.h"

namespace {

// The view's commands; each joins the table when it is built.
enum class AIHttpCmdEnum {};

const CommandTable<AIHttpCmdEnum>& commandTable() {
    static const CommandTable<AIHttpCmdEnum> table{};
    return table;
}

webcc::ResponsePtr runCommand(AIHttpCmdEnum /*cmd*/, HttpCommand& /*command*/) {
    return answerRefused();
}

}  // namespace

webcc::ResponsePtr AIView::Handle(webcc::RequestPtr request) {
    return dispatchMethod(*this, request);
}

webcc::ResponsePtr AIView::Get(webcc::RequestPtr /*request*/) {
    // No status document yet.
    return answerNotImplemented();
}

webcc::ResponsePtr AIView::Post(webcc::RequestPtr request) {
    return postFrame(*request, commandTable(), runCommand);
}
