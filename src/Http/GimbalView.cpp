#include "Http/GimbalView.h"

#include "Http/RequestFrame.h"

namespace {

// The view's commands; each joins the table when it is built.
enum class GimbalHttpCmdEnum {};

const CommandTable<GimbalHttpCmdEnum>& gimbalCommandTable() {
    static const CommandTable<GimbalHttpCmdEnum> table{};
    return table;
}

webcc::ResponsePtr gimbalRunCommand(GimbalHttpCmdEnum /*cmd*/, HttpCommand& /*command*/) {
    return answerRefused();
}

}  // namespace

webcc::ResponsePtr GimbalView::Handle(webcc::RequestPtr request) {
    return dispatchMethod(*this, request);
}

webcc::ResponsePtr GimbalView::Get(webcc::RequestPtr /*request*/) {
    // No status document yet.
    return answerNotImplemented();
}

webcc::ResponsePtr GimbalView::Post(webcc::RequestPtr request) {
    return postFrame(*request, gimbalCommandTable(), gimbalRunCommand);
}
