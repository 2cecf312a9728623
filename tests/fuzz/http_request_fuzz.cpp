// Feeds arbitrary bytes to the HTTP server's request reading (the parser with
// its limits, chunked transfer, gzip and deflate decoding), then hands each
// request to the routes as a worker would: the POST frame, and a command that
// reads every member of the body through the guarded reader with each of the
// four member readers, so that every JSON type meets every reader. Nothing of
// it may crash, read out of bounds or leak.
#include <glog/logging.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Http/JsonReaders.h"
#include "Http/RequestFrame.h"
#include "webcc/RequestReader.h"
#include "webcc/Router.h"

namespace {

enum class FuzzCmd { Read };

// Reads `name` with every reader; a refusal must come with its 400.
void readAll(const HttpCommand& command, const std::string& name) {
    std::string text;
    float number = 0;
    int integer = 0;
    bool flag = false;
    const webcc::ResponsePtr answers[] = {
        command.read(name, getStringFromJson, &text),
        command.read(name, getFloatFromJson, &number),
        command.read(name, getIntFromJson, &integer),
        command.read(name, getBoolFromJson, &flag),
    };
    for (const auto& answer : answers) {
        if (answer && answer->code() != 400) std::abort();
    }
}

// The commands of the AI view by name (its seeds' bodies get past the table
// lookup) and one of the fuzzer's own; none acts on a device.
class FuzzView : public webcc::View {
public:
    webcc::ResponsePtr Handle(webcc::RequestPtr request) override {
        static const CommandTable<FuzzCmd> table = [] {
            CommandTable<FuzzCmd> t{{"Set", FuzzCmd::Read}};
            for (const char* name : {"AiEnable", "AiGetTarget", "AiSetWorkmode", "AiSetTargetByPoint",
                                     "AiSetTargetByBBox", "AiSetTargetByLargest", "AiSetTargetByCenter",
                                     "AiCancelTarget", "AiMoveViewByPoint", "AiDumpImage", "AiResetFactory"})
                t.emplace(name, FuzzCmd::Read);
            return t;
        }();
        return postFrame(*request, table, [](FuzzCmd, HttpCommand& command) {
            command.announce("HTTP_FUZZ_READ");
            for (auto member = command.body().begin(); member != command.body().end(); ++member) {
                readAll(command, member.key());
            }
            return answerJson({{"echo", command.body()}});
        });
    }
};

const webcc::Router& routes() {
    static const webcc::Router router = [] {
        webcc::Router r;
        r.Route("/zemrix/vexa5/ai", std::make_shared<FuzzView>(), {"GET", "POST"});
        r.Route("/fuzz", std::make_shared<FuzzView>(), {"POST"});
        return r;
    }();
    return router;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FLAGS_minloglevel = google::GLOG_FATAL;  // "Parse Error: " on nearly every input
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const int status = webcc::ReadRequests(bytes, webcc::ServerLimits{}, [](webcc::RequestPtr request) {
        webcc::ViewPtr view;
        if (routes().Find(request->path(), request->method(), view) != webcc::Router::Match::Found) return;
        const webcc::ResponsePtr response = view->Handle(request);
        if (response && (response->code() < 100 || response->code() > 599)) std::abort();
    });
    if (status != 0 && status != 400 && status != 413 && status != 415 && status != 431) std::abort();
    return 0;
}
