// The service's HTTP server on a loopback port: its four routes, the POST
// frame every view shares, its refusals to start.
#include <gtest/gtest.h>

#include "Http/HttpServer.h"
#include "kelo_core/Clock.h"
#include "kelo_core/LogLimit.h"
#include "support/Eventually.h"
#include "support/HttpClient.h"
#include "support/LogCapture.h"

namespace {

// `levels` objects or arrays, each inside the one before, around `inner`.
std::string nested(int levels, const std::string& open, const std::string& inner, const std::string& close) {
    // With levels 2, open "[", inner "" and close "]" this gives "[[]]"; the 65-level cases use it
    // to go one level past the 64 the frame accepts.
    std::string text;
    for (int i = 0; i < levels; ++i) text += open;
    text += inner;
    for (int i = 0; i < levels; ++i) text += close;
    return text;
}

// The four routes the server registers; a path outside them, such as ".../ai/face", answers 404.
const char* const kRoutes[] = {"/zemrix/vexa5/ai", "/zemrix/vexa5/ai/camera", "/zemrix/vexa5/ai/gimbal",
                               "/zemrix/vexa5/ai/option"};

class HttpServerTest : public ::testing::Test {
protected:
    // listeningPort stays 0 until the server has bound, so the fixture waits for a nonzero port
    // before any test connects.
    void SetUp() override {
        ASSERT_TRUE(eventually([&] { return server.listeningPort() != 0; }));
    }

    // Port 0 asks for any free port; the third argument is the worker count, which must lie in
    // 1..64.
    HttpServer server{"www", 0, 2, 1};
};

TEST_F(HttpServerTest, EachRouteHandsGetAndPostToItsView) {
    // The views' GETs read the devices and the options: their tests run a
    // whole service.
    for (const char* route : kRoutes) {
        SCOPED_TRACE(route);
        // A POST runs the view's frame: the JSON error is the frame's answer.
        const HttpReply post = httpRequest(server.listeningPort(), "POST", route, "{");
        EXPECT_EQ(post.status, 400);
        EXPECT_EQ(post.body, "data cannot be parsed by json");
        const HttpReply put = httpRequest(server.listeningPort(), "PUT", route, "{}");
        // PUT is not among the methods a route allows, so the server answers 405 with an Allow
        // header naming GET and POST.
        EXPECT_EQ(put.status, 405);
        EXPECT_EQ(put.header("allow"), "GET, POST");
    }
    EXPECT_EQ(httpRequest(server.listeningPort(), "GET", "/zemrix/vexa5/ai/face").status, 404);
}

TEST_F(HttpServerTest, PostFrameRefusals) {
    struct Case {
        const char* name;
        std::string body;
        const char* answer;
        bool logsParseError;
    };
    // Only text that is not JSON, or that nests deeper than 64 levels, earns the parse-error body
    // and an error line; valid JSON that is not an object with a string cmd found in the table
    // gets an empty 400 and logs no error.
    const Case kCases[] = {
        {"empty body", "", "", false},
        {"unterminated object", "{", "data cannot be parsed by json", true},
        {"value then text", R"({"cmd":"X"} x)", "data cannot be parsed by json", true},
        {"comment", R"({"cmd":"X"} // c)", "data cannot be parsed by json", true},
        {"array", "[]", "", false},
        {"number", "5", "", false},
        {"null", "null", "", false},
        {"object without cmd", "{}", "", false},
        {"cmd not a string", R"({"cmd":5})", "", false},
        {"cmd an object", R"({"cmd":{"a":1}})", "", false},
        {"cmd not in the table", R"({"cmd":"AiEnable "})", "", false},
        {"trailing white space is fine", "{\"cmd\":\"x\"} \n\t", "", false},
        // Nesting is bounded before the parse builds anything.
        {"a mebibyte of [", std::string(1u << 20, '['), "data cannot be parsed by json", true},
        {"65 levels of arrays", nested(65, "[", "", "]"), "data cannot be parsed by json", true},
        {"65 levels of objects", nested(65, "{\"a\":", "1", "}"), "data cannot be parsed by json", true},
        {"64 levels are fine", R"({"cmd":"x","a":)" + nested(63, "[", "", "]") + "}", "", false},
        {"brackets in strings do not count",
         R"({"cmd":"x","a":")" + std::string(100, '[') + R"(\"{{{{\\)" + std::string(100, '{') + R"("})", "",
         false},
    };
    // "Parse Error: " lines are rate-limited; each case starts a new window.
    timesource::ManualTime time;
    for (const char* route : kRoutes) {
        for (const auto& c : kCases) {
            SCOPED_TRACE(std::string(route) + ": " + c.name);
            // A two-second step opens a fresh rate-limit window for each of the 4 routes times 17
            // cases, so no earlier case can suppress this case's "Parse Error: " line.
            time.advance(std::chrono::seconds(2));
            LogCapture log;
            const HttpReply reply = httpRequest(server.listeningPort(), "POST", route, c.body);
            EXPECT_EQ(reply.status, 400);
            EXPECT_EQ(reply.body, c.answer);
            EXPECT_EQ(log.contains("Parse Error: ", google::GLOG_ERROR), c.logsParseError);
            if (!c.logsParseError) {
                // An empty substring matches any line, so this asserts that no error-level line at
                // all was logged for a refusal that is not a parse error.
                EXPECT_FALSE(log.contains("", google::GLOG_ERROR));
            }
        }
    }
}

TEST_F(HttpServerTest, ParseErrorLinesAreRateLimited) {
    timesource::ManualTime time;
    time.advance(std::chrono::seconds(2));  // a window of this test's own
    LogCapture log;
    const int lines = LogLimiter::kLinesPerWindow;
    // Sending kLinesPerWindow + 5 bad bodies in one window: every reply still carries the error
    // text, but only kLinesPerWindow lines are logged and the last 5 are held back.
    for (int i = 0; i < lines + 5; ++i) {
        const HttpReply reply = httpRequest(server.listeningPort(), "POST", kRoutes[i % 4], "{");
        EXPECT_EQ(reply.body, "data cannot be parsed by json");
    }
    EXPECT_EQ(log.find("Parse Error: ", google::GLOG_ERROR).size(), static_cast<size_t>(lines));
    // A new window plus one more parse error makes the limiter report the 5 lines it held back;
    // the test polls because the line need not be written by the time the reply arrives.
    time.advance(std::chrono::seconds(2));
    httpRequest(server.listeningPort(), "POST", kRoutes[0], "{");
    EXPECT_TRUE(eventually([&] { return log.contains("suppressed 5 similar lines"); }));
}

TEST(HttpServerStart, WorkerCountOutsideTheRangeListensNowhere) {
    // 0 and -1 fall below and 65 above the range 1..64; each is logged as an error and the server
    // never binds, leaving listeningPort at 0.
    for (const int workers : {0, -1, 65}) {
        SCOPED_TRACE(workers);
        LogCapture log;
        HttpServer server("", 0, workers, 1);
        EXPECT_TRUE(log.contains("HttpServer/workers = " + std::to_string(workers) + " is outside 1..64",
                                 google::GLOG_ERROR));
        EXPECT_EQ(server.listeningPort(), 0);
    }
}

TEST(HttpServerStart, OnlyTheLowSixteenBitsOfThePortCount) {
    LogCapture log;
    // 65536 is port 0 to the server: a free port is taken.
    HttpServer server("", 65536, 1, 1);
    ASSERT_TRUE(eventually([&] { return server.listeningPort() != 0; }));
    EXPECT_TRUE(log.contains("HttpServer listen to 65536 ...", google::GLOG_WARNING));
    // A parse-error POST answered with 400 shows the routes are live on the port that was taken.
    EXPECT_EQ(httpRequest(server.listeningPort(), "POST", "/zemrix/vexa5/ai", "{").status, 400);
}

TEST(HttpServerStart, TakenPortLogsAndTheServiceGoesOn) {
    // The first server holds a port so that the second, asked for the same port, cannot bind.
    HttpServer first("", 0, 1, 1);
    ASSERT_TRUE(eventually([&] { return first.listeningPort() != 0; }));
    LogCapture log;
    {
        HttpServer second("", first.listeningPort(), 1, 1);
        // The bind failure is logged after construction returns, so the test polls for the error
        // line.
        EXPECT_TRUE(
            eventually([&] { return log.contains("HTTP server cannot listen on", google::GLOG_ERROR); }));
    }  // its destructor returns although Run ended long ago
    // The first server still answers after the second is destroyed, so one server's failed start
    // leaves the other running.
    EXPECT_EQ(httpRequest(first.listeningPort(), "POST", "/zemrix/vexa5/ai", "{").body,
              "data cannot be parsed by json");
}

}  // namespace
