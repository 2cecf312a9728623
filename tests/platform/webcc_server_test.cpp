// The HTTP layer on real loopback sockets: routing and its own answers,
// keep-alive and order, body codings, 100-continue, its start and stop.
#include <gtest/gtest.h>

#include <thread>

#include "WebccFixture.h"
#include "support/HttpClient.h"
#include "support/LogCapture.h"
#include "webcc/Logger.h"

namespace {

// Each test gets a running server with three routes, and SetUp asserts that it started so that a
// test never runs against a server that is not listening.
class WebccServer : public ::testing::Test {
protected:
    void SetUp() override {
        runner.server.Route("/echo", echo, {"GET", "POST"});
        runner.server.Route("/null", std::make_shared<NullView>(), {"GET"});
        runner.server.Route("/throw", std::make_shared<ThrowView>(), {"GET"});
        ASSERT_TRUE(runner.start());
    }

    // Kept as a member so that tests can read its call count.
    std::shared_ptr<EchoView> echo = std::make_shared<EchoView>();
    ServerRunner runner;
};

TEST_F(WebccServer, RoutesOrAnswersItself) {
    struct Case {
        const char* method;
        const char* target;
        const char* body;
        int status;
        const char* answer;
        int echoCalls;
        const char* allow;  // a 405 names the route's own methods
    };
    const Case kCases[] = {
        {"GET", "/echo", "", 200, "GET /echo ", 1, ""},
        {"POST", "/echo?x=1", "abc", 200, "POST /echo abc", 1, ""},
        {"PUT", "/echo", "abc", 405, "", 0, "GET, POST"},
        {"DELETE", "/echo", "", 405, "", 0, "GET, POST"},
        {"GET", "/echo/", "", 404, "", 0, ""},
        {"GET", "/nowhere", "", 404, "", 0, ""},
        {"GET", "/null", "", 400, "", 0, ""},
        {"POST", "/null", "", 405, "", 0, "GET"},
        {"GET", "/throw", "", 500, "", 0, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        // The fixture's echo view outlives each case, so the calls are counted as a difference
        // from this snapshot.
        const int before = echo->calls;
        const HttpReply reply = httpRequest(runner.port(), c.method, c.target, c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.answer);
        // Checked for error answers too: an empty answer must still carry Content-Length "0".
        EXPECT_EQ(reply.header("content-length"), std::to_string(std::string(c.answer).size()));
        EXPECT_EQ(echo->calls - before, c.echoCalls);
        // For cases whose allow is empty, the Allow header must be missing altogether, not merely
        // empty.
        EXPECT_EQ(reply.has("allow"), *c.allow != '\0');
        EXPECT_EQ(reply.header("allow"), c.allow);
    }
}

TEST_F(WebccServer, KeepAliveAnswersInOrderUncompressed) {
    HttpClient client(runner.port());
    ASSERT_TRUE(client.connected());
    for (int i = 0; i < 3; ++i) {
        // Each round uses a different letter ('a', 'b', 'c'), so an answer that belongs to another
        // request shows up as a body mismatch.
        const std::string body = std::string(4000, 'a' + i);
        // The client offers gzip and deflate, yet the checks below require a plain answer with no
        // Content-Encoding.
        const HttpReply reply = client.request("POST", "/echo", body, {{"Accept-Encoding", "gzip, deflate"}});
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "POST /echo " + body);
        EXPECT_FALSE(reply.has("content-encoding"));
        EXPECT_EQ(reply.header("content-length"), std::to_string(reply.body.size()));
    }
    // Two requests in one write: two answers, in order.
    ASSERT_TRUE(
        client.sendRaw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nfirst"
                       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\nsecond"));
    EXPECT_EQ(client.readReply().body, "POST /echo first");
    EXPECT_EQ(client.readReply().body, "POST /echo second");
}

TEST_F(WebccServer, ConnectionCloseIsHonoured) {
    HttpClient client(runner.port());
    const HttpReply reply = client.request("GET", "/echo", "", {{"Connection", "close"}});
    EXPECT_EQ(reply.status, 200);
    // The server must close the connection after answering, not keep it alive.
    EXPECT_TRUE(client.closedByServer());
}

TEST_F(WebccServer, CodedBodiesArriveDecoded) {
    const std::string text = R"({"cmd":"HandTrackingSetPanLimitMin","pan_limit_min":-30})";
    struct Case {
        const char* name;
        std::string headers;
        std::string body;
        int status;
    };
    // The gzip, deflate and upper-case cases use Content-Length, while the chunked cases use
    // Transfer-Encoding. An unrecognised coding is answered 415, and bytes that fail to decode are
    // answered 400.
    const Case kCases[] = {
        {"chunked", "Transfer-Encoding: chunked\r\n", chunked(text, 7), 200},
        {"gzip", "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(gzipped(text).size()) + "\r\n",
         gzipped(text), 200},
        {"gzip and chunked", "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
         chunked(gzipped(text), 5), 200},
        {"deflate (zlib)",
         "Content-Encoding: deflate\r\nContent-Length: " + std::to_string(zlibCode(text, 15).size()) + "\r\n",
         zlibCode(text, 15), 200},
        {"deflate (raw)",
         "Content-Encoding: deflate\r\nContent-Length: " + std::to_string(zlibCode(text, -15).size()) +
             "\r\n",
         zlibCode(text, -15), 200},
        {"gzip, upper case",
         "Content-Encoding: GZIP\r\nContent-Length: " + std::to_string(gzipped(text).size()) + "\r\n",
         gzipped(text), 200},
        {"unknown coding", "Content-Encoding: br\r\nContent-Length: 4\r\n", "abcd", 415},
        {"gzip that is not", "Content-Encoding: gzip\r\nContent-Length: 4\r\n", "abcd", 400},
        {"gzip cut short", "Content-Encoding: gzip\r\nContent-Length: 10\r\n", gzipped(text).substr(0, 10),
         400},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        HttpClient client(runner.port());
        ASSERT_TRUE(client.sendRaw("POST /echo HTTP/1.1\r\nHost: x\r\n" + c.headers + "\r\n" + c.body));
        const HttpReply reply = client.readReply();
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(reply.body, "POST /echo " + text);
        }
        // The connection stays usable: the whole coded body was read.
        EXPECT_EQ(client.request("GET", "/echo").status, 200);
    }
}

TEST_F(WebccServer, ExpectContinueIsAnsweredBeforeTheBody) {
    HttpClient client(runner.port());
    ASSERT_TRUE(client.sendRaw(
        "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    // The interim 100 must arrive while the body is still unsent; the final answer comes only
    // after the five bytes follow.
    EXPECT_EQ(client.readReply().status, 100);
    ASSERT_TRUE(client.sendRaw("hello"));
    const HttpReply reply = client.readReply();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "POST /echo hello");
}

TEST_F(WebccServer, ListeningLineNamesAddressAndPort) {
    LogCapture log;
    // Logging goes to the console so that LogCapture sees the line, which is expected at WARNING
    // level.
    webcc::LogInit("", webcc::LOG_CONSOLE);
    ServerRunner other;
    // A second runner is used so that the listening line is logged while the capture is active.
    ASSERT_TRUE(other.start());
    EXPECT_TRUE(log.contains("HTTP server listening on 127.0.0.1:" + std::to_string(other.port()),
                             google::GLOG_WARNING));
}

TEST(WebccServerRun, RefusesToRun) {
    // Keeps a port bound so that the "port taken" case collides with it.
    ServerRunner taken;
    ASSERT_TRUE(taken.start());
    struct Case {
        const char* name;
        std::uint16_t port;
        const char* host;
        unsigned workers;
        std::string error;
    };
    const Case kCases[] = {
        {"no workers", 0, "127.0.0.1", 0, "HTTP server: 0 workers is outside 1..64; not listening"},
        {"65 workers", 0, "127.0.0.1", 65, "HTTP server: 65 workers is outside 1..64; not listening"},
        {"a negative count made unsigned", 0, "127.0.0.1", static_cast<unsigned>(-1),
         "HTTP server: 4294967295 workers is outside 1..64"},
        {"port taken", taken.port(), "127.0.0.1", 1,
         "HTTP server cannot listen on 127.0.0.1:" + std::to_string(taken.port()) + ": "},
        {"host not an address", 0, "localhost.invalid", 1,
         "HTTP server cannot listen on localhost.invalid:0: not an IP address"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        webcc::Server server(c.port, "", c.host);
        // None of these cases may block: Run must log the error and return without listening.
        server.Run(c.workers, 1);  // returns at once
        EXPECT_TRUE(log.contains(c.error, google::GLOG_ERROR));
        // A ListeningPort of 0 means the server never bound a port.
        EXPECT_EQ(server.ListeningPort(), 0);
    }
}

TEST(WebccServerRun, StopIsIdempotentAndJoins) {
    auto hold = std::make_shared<HoldView>();
    ServerRunner runner;
    runner.server.Route("/hold", hold, {"GET"});
    ASSERT_TRUE(runner.start());
    const std::uint16_t port = runner.port();
    std::thread client([port] { httpRequest(port, "GET", "/hold"); });
    ASSERT_TRUE(eventually([&] { return hold->inside == 1; }));

    // Stop waits for the worker inside the view.
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        runner.server.Stop();
        stopped = true;
    });
    // Stop must still be blocked 100 ms later, because a worker is held inside the view.
    EXPECT_TRUE(staysFalse([&] { return stopped.load(); }, 100));
    hold->release();
    stopper.join();
    // After Stop returns, the server reports port 0.
    EXPECT_EQ(runner.port(), 0);
    // A second Stop must return at once without effect.
    runner.server.Stop();
    client.join();
    // A request to the old port must get no answer, which shows as a status of 0.
    EXPECT_FALSE(HttpClient(port).request("GET", "/hold").status);
}

TEST(WebccServerRun, StopBeforeRunMakesRunReturn) {
    webcc::Server server(0);
    // Stop is called twice before Run to show that repeating it is harmless.
    server.Stop();
    server.Stop();
    // Run must return at once instead of serving, because Stop came first.
    server.Run(1, 1);
    EXPECT_EQ(server.ListeningPort(), 0);
}

}  // namespace
