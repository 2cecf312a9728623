#pragma once

#include <memory>
#include <string>

#include "webcc/Message.h"

namespace webcc {

// The handler of one or more routes. Handle runs on the server's worker
// threads, several at a time, also on the same view: a view keeps nothing it
// changes between requests unless it guards it.
class View {
public:
    virtual ~View() = default;

    // The answer to a complete request; an empty pointer is answered 400
    // with no body.
    virtual ResponsePtr Handle(RequestPtr request) = 0;

    // Whether the view would take this method's body as a stream. This server
    // always holds the whole body (bounded by ServerLimits), so the answer
    // changes nothing; it is kept so that views state it.
    virtual bool Stream(const std::string& /*method*/) { return false; }
};

using ViewPtr = std::shared_ptr<View>;

}  // namespace webcc
