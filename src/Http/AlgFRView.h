#pragma once

#include <string>

#include "webcc/View.h"

// A face-recognition view that no route serves and nothing makes; it answers
// every request as not implemented.
class AlgFRView : public webcc::View {
public:
    webcc::ResponsePtr Handle(webcc::RequestPtr request) override;
    bool Stream(const std::string& method) override;

    webcc::ResponsePtr Get(webcc::RequestPtr request);
    webcc::ResponsePtr Post(webcc::RequestPtr request);

private:
    std::string unused_;  // set and read by nothing
};
