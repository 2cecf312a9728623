// Feeds arbitrary bytes to the HTTP server's request reading (the parser with
// its limits, chunked transfer, gzip and deflate decoding), then hands each
// request to the routes and their views as a worker would: a routed view's
// POST frame, and a command that reads a member through the guarded reader.
// Nothing of it may crash, read out of bounds or leak.
#include <glog/logging.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Http/AIView.h"
#include "Http/RequestFrame.h"
#include "webcc/RequestReader.h"
#include "webcc/Router.h"

namespace {

enum class FuzzCmd { Set };

bool readInt(const nlohmann::json& value, int* out) {
    if (!value.is_number_integer()) return false;
    *out = value.get<int>();
    return true;
}

// A view with one command, so that inputs get past the table lookup.
class FuzzView : public webcc::View {
public:
    webcc::ResponsePtr Handle(webcc::RequestPtr request) override {
        static const CommandTable<FuzzCmd> table{{"Set", FuzzCmd::Set}};
        return postFrame(*request, table, [](FuzzCmd, HttpCommand& command) {
            command.announce("HTTP_FUZZ_SET");
            int value = 0;
            if (auto refused = command.read("value", readInt, &value)) return refused;
            return answerJson({{"value", value}, {"echo", command.body()}});
        });
    }
};

const webcc::Router& routes() {
    static const webcc::Router router = [] {
        webcc::Router r;
        r.Route("/zemrix/vexa5/ai", std::make_shared<AIView>(), {"GET", "POST"});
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
