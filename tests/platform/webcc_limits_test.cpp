// What a peer can make the HTTP layer hold is bounded: body, header,
// connections, time and queued requests.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "WebccFixture.h"
#include "support/HttpClient.h"
#include "support/Slowdown.h"

namespace {

constexpr std::size_t kMiB = 1u << 20;

class WebccLimits : public ::testing::Test {
protected:
    void start(const webcc::ServerLimits& limits, unsigned workers = 2) {
        runner = std::make_unique<ServerRunner>(limits, workers);
        runner->server.Route("/echo", echo, {"POST", "GET"});
        runner->server.Route("/hold", hold, {"GET"});
        ASSERT_TRUE(runner->start());
    }
    void TearDown() override {
        hold->release();
        if (runner) runner->stop();
    }

    std::shared_ptr<EchoView> echo = std::make_shared<EchoView>();
    std::shared_ptr<HoldView> hold = std::make_shared<HoldView>();
    std::unique_ptr<ServerRunner> runner;
};

TEST_F(WebccLimits, BodyAndHeaderSizes) {
    start({});
    const std::string mib(kMiB, 'x');
    const std::string twoMiB(2 * kMiB, 'x');
    const std::string bomb = gzipped(twoMiB);  // a few KiB that decode to 2 MiB
    const auto withLength = [](const std::string& body) {
        return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    struct Case {
        const char* name;
        std::string afterRequestLine;  // header fields, blank line, body
        int status;
        bool closes;  // the request could not be read whole
    };
    const Case kCases[] = {
        {"1 MiB body", withLength(mib), 200, false},
        {"2 MiB body", withLength(twoMiB), 413, true},
        {"2 MiB chunked body", "Transfer-Encoding: chunked\r\n\r\n" + chunked(twoMiB, 64 * 1024), 413, true},
        {"gzip body decoding to 2 MiB", "Content-Encoding: gzip\r\n" + withLength(bomb), 413, false},
        {"2 MiB announced, 100-continue asked",
         "Expect: 100-continue\r\nContent-Length: " + std::to_string(twoMiB.size()) + "\r\n\r\n", 413, true},
        {"9 KiB of header fields", "X-Filler: " + std::string(9 * 1024, 'h') + "\r\n\r\n", 431, true},
        {"malformed header", "No colon here\r\n\r\n", 400, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        HttpClient client(runner->port());
        // A refused body may be cut short by the server; the answer still comes.
        client.sendRaw("POST /echo HTTP/1.1\r\nHost: x\r\n" + c.afterRequestLine);
        const HttpReply reply = client.readReply();
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(reply.body.size(), std::string("POST /echo ").size() + kMiB);
        }
        if (c.closes) {
            EXPECT_TRUE(client.closedByServer());
        } else {
            EXPECT_EQ(client.request("GET", "/echo").status, 200);
        }
    }
}

// The start of a request whose head never ends.
const char kUnfinishedHead[] = "GET /echo HTTP/1.1\r\nHost: x\r\nX-Slow: ";

TEST_F(WebccLimits, ANewConnectionDisplacesTheLongestWaitingHead) {
    webcc::ServerLimits limits;
    limits.maxConnections = 4;
    start(limits);
    // Each is answered once, which proves the server took it, and then
    // starts a head it does not finish: the first waits longest.
    std::vector<std::unique_ptr<HttpClient>> open;
    for (std::size_t i = 0; i < limits.maxConnections; ++i) {
        open.push_back(std::make_unique<HttpClient>(runner->port()));
        ASSERT_EQ(open.back()->request("GET", "/echo").status, 200) << i;
        ASSERT_TRUE(open.back()->sendRaw(kUnfinishedHead));
    }
    HttpClient next(runner->port());
    EXPECT_EQ(next.request("GET", "/echo").status, 200);
    EXPECT_TRUE(open.front()->closedByServer());
    // The others kept their places and finish their requests.
    for (std::size_t i = 1; i < open.size(); ++i) {
        ASSERT_TRUE(open[i]->sendRaw("x\r\n\r\n"));
        EXPECT_EQ(open[i]->readReply().status, 200) << i;
    }
}

TEST_F(WebccLimits, ConnectionBeyondTheCapIsRefusedWhenNoneWaitsForAHead) {
    webcc::ServerLimits limits;
    limits.maxConnections = 2;
    start(limits);
    // Both connections are being served: neither waits for a head.
    std::vector<std::unique_ptr<HttpClient>> held;
    for (std::size_t i = 0; i < limits.maxConnections; ++i) {
        held.push_back(std::make_unique<HttpClient>(runner->port()));
        ASSERT_TRUE(held.back()->sendRaw("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    ASSERT_TRUE(eventually([&] { return hold->inside == 2; }));
    HttpClient beyond(runner->port());
    EXPECT_TRUE(beyond.closedByServer());

    hold->release();
    for (auto& client : held) EXPECT_EQ(client->readReply().status, 200);
    // A closed connection frees its place.
    held.pop_back();
    EXPECT_TRUE(eventually([&] { return HttpClient(runner->port()).request("GET", "/echo").status == 200; }));
}

TEST_F(WebccLimits, TricklingHeadsDoNotShutOthersOut) {
    webcc::ServerLimits limits;
    limits.maxConnections = 8;
    start(limits);
    // Twice as many clients as places, each sending its head a byte at a
    // time and coming back when the server closes it.
    std::vector<std::unique_ptr<HttpClient>> trickling(2 * limits.maxConnections);
    std::vector<std::size_t> sent(trickling.size(), 0);
    const std::string head = std::string(kUnfinishedHead) + std::string(64, 'a');
    const auto trickle = [&] {
        for (std::size_t i = 0; i < trickling.size(); ++i) {
            auto& client = trickling[i];
            if (!client || !client->sendRaw(head.substr(sent[i] % head.size(), 1))) {
                client = std::make_unique<HttpClient>(runner->port());
                sent[i] = 0;
            } else {
                ++sent[i];
            }
        }
    };
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 4; ++i) trickle();
        SCOPED_TRACE(round);
        EXPECT_EQ(httpRequest(runner->port(), "GET", "/echo").status, 200);
    }
}

// Requests whose head is whole and whose body has not all come: each waits
// for the rest of its request while no worker has it.
struct HeldRequest {
    const char* name;
    const char* held;
    bool asksContinue;  // the server answers the head with a "100 Continue"
};
const HeldRequest kHeldRequests[] = {
    {"body-less", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n", false},
    {"body short of its length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc", false},
    {"100-continue asked, no body",
     "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 100\r\n\r\n", true},
};

TEST_F(WebccLimits, HeldUnfinishedRequestsDoNotShutOthersOut) {
    webcc::ServerLimits limits;
    limits.maxConnections = 4;
    start(limits);
    for (const auto& c : kHeldRequests) {
        SCOPED_TRACE(c.name);
        // A GET answered first proves the server took the connection; the held
        // request follows in the same write, so its head is read right after
        // that answer, before any later connection is accepted.
        const auto hold = [&](std::unique_ptr<HttpClient>& client) {
            client = std::make_unique<HttpClient>(runner->port());
            ASSERT_TRUE(client->sendRaw(std::string("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n") + c.held));
            ASSERT_EQ(client->readReply().status, 200);
            if (c.asksContinue) {
                ASSERT_EQ(client->readReply().status, 100);
            }
        };
        std::vector<std::unique_ptr<HttpClient>> held(limits.maxConnections);
        for (auto& client : held) hold(client);
        // Every place stays held: whichever the server closes comes back at
        // once, as the newest waiting. Twice round shows the reopened ones
        // displaced in their turn.
        for (std::size_t round = 0; round < 2 * held.size(); ++round) {
            SCOPED_TRACE(round);
            ASSERT_EQ(httpRequest(runner->port(), "GET", "/echo").status, 200);
            auto& longestWaiting = held[round % held.size()];
            EXPECT_TRUE(longestWaiting->closedByServer());
            hold(longestWaiting);
        }
    }
}

TEST_F(WebccLimits, AStalledBodyHasADeadlineOfItsOwn) {
    constexpr std::chrono::milliseconds kProgress{100};
    webcc::ServerLimits limits;
    limits.bodyProgressTimeout = testsupport::scaled(kProgress);
    // The whole request's deadline stays far beyond every wait below.
    start(limits);
    for (const auto& c : kHeldRequests) {
        SCOPED_TRACE(c.name);
        HttpClient client(runner->port());
        ASSERT_TRUE(client.sendRaw(c.held));
        if (c.asksContinue) {
            ASSERT_EQ(client.readReply().status, 100);
        }
        EXPECT_TRUE(client.closedByServer());
    }
    // A body that keeps coming, a byte every quarter of the deadline, is
    // answered though it takes longer than the deadline in all.
    const std::string body = "trickle";
    HttpClient client(runner->port());
    ASSERT_TRUE(client.sendRaw(
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
    for (const char byte : body) {
        // Still open a quarter of the deadline after the last byte (the
        // client stretches the wait by the same factor as the deadline).
        ASSERT_TRUE(client.staysQuiet(static_cast<int>(kProgress.count() / 4)));
        ASSERT_TRUE(client.sendRaw(std::string(1, byte)));
    }
    const HttpReply reply = client.readReply();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "POST /echo " + body);
}

TEST_F(WebccLimits, AHeadHasADeadlineOfItsOwn) {
    webcc::ServerLimits limits;
    limits.headTimeout = std::chrono::milliseconds(200);
    start(limits);
    struct Case {
        const char* name;
        const char* sent;
        bool closes;  // within the head's deadline, long before the request's
    };
    const Case kCases[] = {
        {"idle after an answer", "", true},
        {"request line only", "GET /echo HTTP/1.1\r\n", true},
        {"header fields without their end", "GET /echo HTTP/1.1\r\nHost: x\r\n", true},
        // The head is whole: the body has a deadline of its own.
        {"body short of its length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        HttpClient client(runner->port());
        ASSERT_EQ(client.request("GET", "/echo").status, 200);
        ASSERT_TRUE(client.sendRaw(c.sent));
        // One that stays open is watched well past the head's deadline and far
        // short of the request's.
        EXPECT_EQ(client.closedByServer(c.closes ? 2000 : 500), c.closes);
    }
}

TEST_F(WebccLimits, IdleAndSlowConnectionsAreClosed) {
    webcc::ServerLimits limits;
    limits.requestTimeout = std::chrono::milliseconds(300);
    start(limits);
    struct Case {
        const char* name;
        const char* sent;
    };
    const Case kCases[] = {
        {"idle after an answer", ""},
        {"request line only", "GET /echo HTTP/1.1\r\n"},
        {"body short of its length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        HttpClient client(runner->port());
        ASSERT_EQ(client.request("GET", "/echo").status, 200);
        ASSERT_TRUE(client.sendRaw(c.sent));
        EXPECT_TRUE(client.closedByServer(2000));
    }
}

TEST_F(WebccLimits, FullQueueAnswers503) {
    webcc::ServerLimits limits;
    limits.maxQueuedRequests = 1;
    start(limits, 1);
    HttpClient first(runner->port());
    ASSERT_TRUE(first.sendRaw("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(eventually([&] { return hold->inside == 1; }));
    // The one worker is held: of two more requests one takes the queue's one
    // place and the other is refused at once.
    std::atomic<int> statuses[2] = {{-1}, {-1}};
    std::vector<std::thread> clients;
    for (auto& status : statuses) {
        clients.emplace_back([&] { status = httpRequest(runner->port(), "GET", "/hold").status; });
    }
    EXPECT_TRUE(eventually([&] { return statuses[0] == 503 || statuses[1] == 503; }));
    hold->release();
    for (auto& t : clients) t.join();
    EXPECT_EQ(statuses[0] + statuses[1], 200 + 503);
    EXPECT_EQ(first.readReply().status, 200);
}

TEST_F(WebccLimits, HeldRequestsRunOnTheirOwnWorkers) {
    start({}, 2);
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int i = 0; i < 2; ++i) {
        clients.emplace_back([&] {
            if (httpRequest(runner->port(), "GET", "/hold").status == 200) ++answered;
        });
    }
    // Both are inside the view at once, neither answered.
    EXPECT_TRUE(eventually([&] { return hold->inside == 2; }));
    EXPECT_EQ(answered, 0);
    hold->release();
    for (auto& t : clients) t.join();
    EXPECT_EQ(answered, 2);
}

}  // namespace
