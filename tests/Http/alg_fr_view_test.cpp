// The unrouted face-recognition view and the model level of the private
// protocol's face-feature push.
#include <gtest/gtest.h>

#include "Http/AlgFRView.h"
#include "Http/HttpServer.h"
#include "Server/AIPrivateStatus.h"
#include "support/LogCapture.h"

namespace {

// Only the exact upper-case "GET" and "POST" get a response, each with its own warning; "PUT" and
// a lower-case "get" both get a null response and log nothing.
TEST(AlgFRView, AnswersEveryMethodAsNotImplemented) {
    struct Case {
        const char* method;
        const char* logged;  // nullptr: an empty response
    };
    const Case kCases[] = {
        {"GET", "Get AlgFR"}, {"POST", "FR Call (POST)"}, {"PUT", nullptr}, {"get", nullptr}};
    AlgFRView view;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.method);
        LogCapture log;
        const auto response = view.Handle(std::make_shared<webcc::Request>(c.method, "/", "{}"));
        if (!c.logged) {
            EXPECT_EQ(response, nullptr);
            EXPECT_TRUE(log.lines().empty());
            continue;
        }
        ASSERT_NE(response, nullptr);
        EXPECT_EQ(response->code(), 400);
        EXPECT_EQ(response->data(), "Not Implemented yet");
        EXPECT_EQ(response->charset(), "utf-8");
        EXPECT_EQ(response->media_type(), "");
        EXPECT_TRUE(log.contains(c.logged, google::GLOG_WARNING));
    }
    // Stream is asked per method name: the view is expected to report true for "POST" and false
    // for "GET".
    EXPECT_TRUE(view.Stream("POST"));
    EXPECT_FALSE(view.Stream("GET"));
}

// getFRAlgModelLevel is expected to report level 0 for the face-feature push.
TEST(AlgFRView, ModelLevelIsZero) {
    EXPECT_EQ(getFRAlgModelLevel(), 0);
}

}  // namespace
