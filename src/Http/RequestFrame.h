#pragma once

// What the four routed views share: the method dispatch, the answer
// convention, the frame of a POST and the guarded reading of a command's
// members.
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>

#include "webcc/Message.h"

// 200 with no body: a command that was carried out or handed over.
webcc::ResponsePtr answerDone();
// 400 with no body, or with a short text.
webcc::ResponsePtr answerRefused(const std::string& text = {});
// 200 with the document, pretty-printed with two spaces, "application/json"
// and "utf-8". A string that is not valid UTF-8 throws, as a command error.
webcc::ResponsePtr answerJson(const nlohmann::json& doc);
// The same for a document the devices already wrote as text.
webcc::ResponsePtr answerJsonText(const std::string& text);
// 501 with no body: a GET whose status document is not built yet.
webcc::ResponsePtr answerNotImplemented();

// GET to the view's Get, POST to its Post, anything else an empty response.
template <typename View>
webcc::ResponsePtr dispatchMethod(View& view, const webcc::RequestPtr& request) {
    if (request->method() == "POST") return view.Post(request);
    if (request->method() == "GET") return view.Get(request);
    return nullptr;
}

// One POST command: its parsed body and the log name it announced.
class HttpCommand {
public:
    explicit HttpCommand(const nlohmann::json& body) : body_(body) {}

    const nlohmann::json& body() const { return body_; }
    const std::string& logName() const { return logName_; }

    // Logs the command's log name ("HTTP_...") at WARNING before it reads its
    // members; an error the command raises later is logged with this name.
    void announce(const std::string& logName);

    // Reads the member `name` into `out` with `reader` (a field reader: true
    // once it delivered, false for a JSON type it refuses, throws for text it
    // cannot convert). Returns the 400 answer that refuses the request
    // ("<name> not found", "data parse error for field <name>", or the
    // reader's error text) or an empty pointer once `out` holds the value.
    template <typename T, typename Reader>
    webcc::ResponsePtr read(const std::string& name, Reader reader, T* out) const {
        const auto member = body_.find(name);
        if (member == body_.end()) return answerRefused(name + " not found");
        try {
            if (!reader(*member, out)) return answerRefused("data parse error for field " + name);
        } catch (const std::exception& e) {
            return answerRefused(e.what());
        }
        return nullptr;
    }

private:
    const nlohmann::json& body_;
    std::string logName_;
};

// A view's command table: command name (exact bytes) to the view's command.
template <typename Command>
using CommandTable = std::unordered_map<std::string, Command>;

// The POST frame up to the command name: an empty body, a body that is not
// one strict JSON value or nests deeper than 64 levels (logged "Parse Error:
// ...", answered "data cannot be parsed by json"), a value without a string
// member "cmd": each gets its 400 answer. Otherwise fills `body` and `name`
// and returns an empty pointer.
webcc::ResponsePtr readPostCommand(const webcc::Request& request, nlohmann::json& body, std::string& name);

// Runs a command; an error it raises outside its member reading is logged
// at ERROR with its log name and answered 400 with no body.
webcc::ResponsePtr runGuarded(HttpCommand& command,
                              const std::function<webcc::ResponsePtr(HttpCommand&)>& run);

// The POST frame of every routed view: the caller passes its command table
// (so it is built on the first POST, before the body is looked at) and the
// function that runs a command; a name not in the table gets 400 with no
// body.
template <typename Command, typename Run>
webcc::ResponsePtr postFrame(const webcc::Request& request, const CommandTable<Command>& table, Run run) {
    nlohmann::json body;
    std::string name;
    if (auto refused = readPostCommand(request, body, name)) return refused;
    const auto found = table.find(name);
    if (found == table.end()) return answerRefused();
    HttpCommand command(body);
    const Command id = found->second;
    return runGuarded(command, [&](HttpCommand& cmd) { return run(id, cmd); });
}
