#include "Http/OptionView.h"

#include "Http/RequestFrame.h"

namespace {

// The view's commands; each joins the table when it is built.
enum class OptionHttpCmdEnum {};

const CommandTable<OptionHttpCmdEnum>& optionCommandTable() {
    static const CommandTable<OptionHttpCmdEnum> table{};
    return table;
}

webcc::ResponsePtr optionRunCommand(OptionHttpCmdEnum /*cmd*/, HttpCommand& /*command*/) {
    return answerRefused();
}

}  // namespace

webcc::ResponsePtr OptionView::Handle(webcc::RequestPtr request) {
    return dispatchMethod(*this, request);
}

webcc::ResponsePtr OptionView::Get(webcc::RequestPtr /*request*/) {
    // No status document yet.
    return answerNotImplemented();
}

webcc::ResponsePtr OptionView::Post(webcc::RequestPtr request) {
    return postFrame(*request, optionCommandTable(), optionRunCommand);
}
