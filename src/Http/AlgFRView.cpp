/*
 * Answers every GET and POST on this view with a Bad Request whose UTF-8 body reads "Not
 * Implemented yet", after a warning log.
 */
#include "Http/AlgFRView.h"

#include <glog/logging.h>

#include "webcc/ResponseBuilder.h"

namespace {

webcc::ResponsePtr notImplemented() {
    return webcc::ResponseBuilder{}.BadRequest().Body("Not Implemented yet").Utf8()();
}

}  // namespace

webcc::ResponsePtr AlgFRView::Handle(webcc::RequestPtr request) {
    if (request->method() == "GET") return Get(request);
    if (request->method() == "POST") return Post(request);
    // Any other method gets a null response pointer rather than an error response.
    return nullptr;
}

bool AlgFRView::Stream(const std::string& method) {
    return method == "POST";
}

webcc::ResponsePtr AlgFRView::Get(webcc::RequestPtr /*request*/) {
    LOG(WARNING) << "Get AlgFR";
    return notImplemented();
}

webcc::ResponsePtr AlgFRView::Post(webcc::RequestPtr /*request*/) {
    LOG(WARNING) << "FR Call (POST)";
    return notImplemented();
}
