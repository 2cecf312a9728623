#pragma once

#include "webcc/View.h"

// The view of the route "/zemrix/vexa5/ai". Holds no data; its handlers run on the HTTP
// server's worker threads, several at a time.
class AIView : public webcc::View {
public:
    webcc::ResponsePtr Handle(webcc::RequestPtr request) override;

    webcc::ResponsePtr Get(webcc::RequestPtr request);
    webcc::ResponsePtr Post(webcc::RequestPtr request);
};
