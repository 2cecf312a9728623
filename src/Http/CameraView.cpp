#include "Http/CameraView.h"

#include "Http/RequestFrame.h"

namespace {

// The view's commands; each joins the table when it is built.
enum class CameraHttpCmdEnum {};

const CommandTable<CameraHttpCmdEnum>& cameraCommandTable() {
    static const CommandTable<CameraHttpCmdEnum> table{};
    return table;
}

webcc::ResponsePtr cameraRunCommand(CameraHttpCmdEnum /*cmd*/, HttpCommand& /*command*/) {
    return answerRefused();
}

}  // namespace

webcc::ResponsePtr CameraView::Handle(webcc::RequestPtr request) {
    return dispatchMethod(*this, request);
}

webcc::ResponsePtr CameraView::Get(webcc::RequestPtr /*request*/) {
    // No status document yet.
    return answerNotImplemented();
}

webcc::ResponsePtr CameraView::Post(webcc::RequestPtr request) {
    return postFrame(*request, cameraCommandTable(), cameraRunCommand);
}
