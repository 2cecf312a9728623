/*
 * Builds the server's fixed HTTP answers and carries a POST from its raw body to a named command.
 * readPostCommand checks the nesting depth, parses the body strictly and pulls out the string
 * member "cmd". It returns an empty pointer on success or the 400 answer to send. runGuarded then
 * runs the command and turns any std::exception it throws into a logged 400. Throughout, an empty
 * ResponsePtr means "go on", not an error.
 */
#include "Http/RequestFrame.h"

#include <glog/logging.h>

#include "kelo_core/LogLimit.h"
#include "kelo_util/JsonDepth.h"
#include "webcc/ResponseBuilder.h"

webcc::ResponsePtr answerDone() {
    return webcc::ResponseBuilder{}.OK()();
}

webcc::ResponsePtr answerRefused(const std::string& text) {
    return webcc::ResponseBuilder{}.BadRequest().Body(text)();
}

webcc::ResponsePtr answerJson(const nlohmann::json& doc) {
    return answerJsonText(doc.dump(2, ' ', false, nlohmann::json::error_handler_t::strict));
}

webcc::ResponsePtr answerJsonText(const std::string& text) {
    return webcc::ResponseBuilder{}.OK().Body(text).Json().Utf8()();
}

webcc::ResponsePtr answerNotImplemented() {
    return webcc::ResponseBuilder{}.Code(501)();
}

void HttpCommand::announce(const std::string& logName) {
    logName_ = logName;
    LOG(WARNING) << logName;
}

webcc::ResponsePtr readPostCommand(const webcc::Request& request, nlohmann::json& body, std::string& name) {
    const std::string text = request.data();
    if (text.empty()) return answerRefused();
    // Checked before the parse, which would spend time and memory on every
    // level of a deep body (a mebibyte of "[" is a million arrays).
    if (!jsondepth::withinNesting(text)) {
        LOG_LIMITED(ERROR) << "Parse Error: " << jsondepth::tooDeepError();
        return answerRefused("data cannot be parsed by json");
    }
    try {
        // Strict: one value, nothing but white space after it, no comments.
        body = nlohmann::json::parse(text, nullptr, true, false);
    } catch (const std::exception& e) {
        LOG_LIMITED(ERROR) << "Parse Error: " << e.what();
        return answerRefused("data cannot be parsed by json");
    }
    // A top-level array or scalar parses without error but is refused here, although body already
    // holds it by this point.
    if (!body.is_object()) return answerRefused();
    const auto cmd = body.find("cmd");
    if (cmd == body.end() || !cmd->is_string()) return answerRefused();
    name = cmd->get<std::string>();
    return nullptr;
}

webcc::ResponsePtr runGuarded(HttpCommand& command,
                              const std::function<webcc::ResponsePtr(HttpCommand&)>& run) {
    try {
        return run(command);
    } catch (const std::exception& e) {
        LOG_LIMITED(ERROR) << command.logName() << ": " << e.what();
    }
    // Only std::exception is caught here. The log name is empty if the command never called
    // announce.
    return answerRefused();
}
