// The POST frame and member reading that the views share, in a view of the
// test's own behind the real HTTP layer.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "Http/RequestFrame.h"
#include "platform/WebccFixture.h"
#include "support/HttpClient.h"
#include "support/LogCapture.h"

namespace {

// Commands of the test view: Hold blocks until released, Fail throws, Document answers JSON, and
// BadDocument answers JSON holding a byte that is not valid UTF-8.
enum class TestCmd { Hold, Fail, Document, BadDocument };

// Counts runs of the table's initializer; the two-held-posts test expects exactly one however many
// requests reach it.
std::atomic<int> tableBuilds{0};

const CommandTable<TestCmd>& testTable() {
    // A function-local static is initialized once, and thread-safely under C++11, even when two
    // POSTs reach it together.
    static const CommandTable<TestCmd> table = [] {
        ++tableBuilds;
        return CommandTable<TestCmd>{{"Hold", TestCmd::Hold},
                                     {"Fail", TestCmd::Fail},
                                     {"Document", TestCmd::Document},
                                     {"BadDocument", TestCmd::BadDocument}};
    }();
    return table;
}

class FrameView : public webcc::View {
public:
    // dispatchMethod sends the request to Get or Post on this view according to its method.
    webcc::ResponsePtr Handle(webcc::RequestPtr request) override { return dispatchMethod(*this, request); }
    webcc::ResponsePtr Get(webcc::RequestPtr) { return answerDone(); }
    webcc::ResponsePtr Post(webcc::RequestPtr request) {
        // postFrame parses the body, looks cmd up in testTable and hands the matching command to
        // run; the tests expect a thrown error to become a logged, empty 400.
        return postFrame(*request, testTable(),
                         [this](TestCmd cmd, HttpCommand& command) { return run(cmd, command); });
    }

    // Setting released_ under the mutex before notifying means a Hold that reaches its wait later
    // still sees it and returns; TearDown calls this so no worker stays blocked.
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }
    // Counts Hold commands that reached their wait; the test polls it to know both workers are
    // blocked.
    std::atomic<int> held{0};

private:
    webcc::ResponsePtr run(TestCmd cmd, HttpCommand& command) {
        switch (cmd) {
            case TestCmd::Hold: {
                // The announced name is what the tests find in the warning log and as the prefix
                // of the error line when the command fails.
                command.announce("HTTP_TEST_HOLD");
                std::unique_lock<std::mutex> lock(mutex_);
                ++held;
                // The predicate form survives spurious wakeups and a release that happened before
                // the wait began.
                cv_.wait(lock, [&] { return released_; });
                return answerDone();
            }
            case TestCmd::Fail:
                command.announce("HTTP_TEST_FAIL");
                throw std::runtime_error("device gone");
            case TestCmd::Document:
                return answerJson({{"name", "Zoë"}, {"list", {1, 2}}});
            case TestCmd::BadDocument:
                command.announce("HTTP_TEST_BAD_DOCUMENT");
                // A lone 0xFF byte is not valid UTF-8, so turning this answer into text fails; the
                // frame is expected to log that under the announced name and answer an empty 400.
                return answerJson({{"name", std::string("\xff")}});
        }
        // Reached only for a value outside the four enumerators.
        return answerRefused();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    bool released_ = false;
};

class RequestFrame : public ::testing::Test {
protected:
    void SetUp() override {
        runner.server.Route("/frame", view, {"GET", "POST"});
        ASSERT_TRUE(runner.start());
    }
    void TearDown() override {
        view->release();
        runner.stop();
    }

    std::shared_ptr<FrameView> view = std::make_shared<FrameView>();
    ServerRunner runner{{}, 2};
};

// Both POSTs must block inside run before either answers, which needs the server to handle them at
// the same time; after release both return 200.
TEST_F(RequestFrame, TwoHeldPostsFinishTogetherAndTheTableIsBuiltOnce) {
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 2; ++i) {
        clients.emplace_back([&] {
            if (httpRequest(runner.port(), "POST", "/frame", R"({"cmd":"Hold"})").status == 200) ++answered;
        });
    }
    EXPECT_TRUE(eventually([&] { return view->held == 2; }));
    EXPECT_EQ(answered, 0);
    view->release();
    for (auto& t : clients) t.join();
    EXPECT_EQ(answered, 2);
    EXPECT_EQ(tableBuilds, 1);
}

TEST_F(RequestFrame, CommandErrorIsLoggedWithItsNameAndRefused) {
    LogCapture log;
    const HttpReply reply = httpRequest(runner.port(), "POST", "/frame", R"({"cmd":"Fail"})");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "");
    EXPECT_TRUE(log.contains("HTTP_TEST_FAIL", google::GLOG_WARNING));
    // The name appears twice: announced at warning level, then with the exception text at error
    // level.
    EXPECT_TRUE(log.contains("HTTP_TEST_FAIL: device gone", google::GLOG_ERROR));
    // The server goes on.
    EXPECT_EQ(httpRequest(runner.port(), "GET", "/frame").status, 200);
}

TEST_F(RequestFrame, JsonAnswers) {
    const HttpReply reply = httpRequest(runner.port(), "POST", "/frame", R"({"cmd":"Document"})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "application/json; charset=utf-8");
    // The expected body is indented by two spaces with keys in sorted order ("list" before
    // "name"), as nlohmann::json's default object keeps them.
    EXPECT_EQ(reply.body, "{\n  \"list\": [\n    1,\n    2\n  ],\n  \"name\": \"Zoë\"\n}");

    LogCapture log;
    const HttpReply bad = httpRequest(runner.port(), "POST", "/frame", R"({"cmd":"BadDocument"})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "");
    EXPECT_TRUE(log.contains("HTTP_TEST_BAD_DOCUMENT: ", google::GLOG_ERROR));
}

// A reader of the field readers' shape: integers, and text that must start
// with a digit.
bool readInt(const nlohmann::json& value, int* out) {
    // Text must start with a digit or the reader throws; stoi stops at the first non-digit, so
    // "12abc" gives 12; a value of any other non-integer type returns false.
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])))
            throw std::runtime_error("cannot convert " + text);
        *out = std::stoi(text);
        return true;
    }
    if (!value.is_number_integer()) return false;
    *out = value.get<int>();
    return true;
}

// A missing or differently-cased member gives "level not found", a wrong type gives "data parse
// error for field level", and a thrown converter error gives its own message; every refusal leaves
// value at -99.
TEST(HttpCommandRead, GuardedMemberReading) {
    struct Case {
        const char* body;
        const char* answer;  // nullptr: read
        int value;
    };
    const Case kCases[] = {
        {R"({"cmd":"X","level":7})", nullptr, 7},
        {R"({"cmd":"X","level":"12abc"})", nullptr, 12},
        {R"({"cmd":"X"})", "level not found", -99},
        {R"({"cmd":"X","Level":7})", "level not found", -99},
        {R"({"cmd":"X","level":1.5})", "data parse error for field level", -99},
        {R"({"cmd":"X","level":null})", "data parse error for field level", -99},
        {R"({"cmd":"X","level":"x5"})", "cannot convert x5", -99},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.body);
        const auto body = nlohmann::json::parse(c.body);
        HttpCommand command(body);
        int value = -99;
        // read returns nullptr when it stored a value, and otherwise a 400 response carrying the
        // reason.
        const webcc::ResponsePtr refused = command.read("level", readInt, &value);
        EXPECT_EQ(value, c.value);
        if (!c.answer) {
            EXPECT_EQ(refused, nullptr);
            continue;
        }
        ASSERT_NE(refused, nullptr);
        EXPECT_EQ(refused->code(), 400);
        EXPECT_EQ(refused->data(), c.answer);
    }
}

}  // namespace
