#pragma once

#include <functional>
#include <mutex>
#include <unordered_map>

#include "Server/AiPrivateProtoHeader.h"
#include "kelo_core/Buffer.h"

// The private commands: CommandID -> handler. A handler gets the request's
// header and payload (empty when the frame had none) and returns the framed
// answer for the requesting client, or null for none. Handlers run on the
// session's poller, so different clients' requests may run concurrently.
class AiPrivateHandler {
public:
    using Handler = std::function<Buffer::Ptr(const AiPrivateProtoHeader&, const Buffer::Ptr&)>;

    static AiPrivateHandler* Instance();

    // Registers `cb` for `id`. An empty handler is refused; an id already
    // taken is replaced only with `overwrite`.
    bool setCB(int id, Handler cb, bool overwrite);
    // The handler for `id`, or one that logs the unknown id and answers nothing.
    Handler get(int id);
    bool contains(int id);

private:
    AiPrivateHandler() = default;

    std::mutex mutex_;
    std::unordered_map<int, Handler> handlers_;
};
