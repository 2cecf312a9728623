/*
 * Runs real AIPrivateServer instances on ephemeral loopback ports against TestClient sockets. Two
 * test commands are registered in the process-wide AiPrivateHandler: one echoes its payload and
 * one answers "probe". Because a connection's frames are answered in order, sending the probe last
 * and reading answers until its reply collects exactly the answers to what came before. The tests
 * cover framing over TCP, logging, command 16, raw pushes to all clients, and dropping stalled or
 * overflowing clients under a manual clock. They also cover the session cap, port errors and the
 * idle limit for unfinished frames.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FrameBytes.h"
#include "Server/AIPrivateServer.h"
#include "Server/AIPrivateStatus.h"
#include "Server/AiPrivateHandler.h"
#include "TestClient.h"
#include "kelo_core/Clock.h"
#include "kelo_core/Crc.h"
#include "kelo_net/Socket.h"
#include "support/LogCapture.h"

using namespace std::chrono_literals;

namespace {

// Test commands: kEcho answers with the request's payload ("-" for none);
// kProbe answers "probe", marking that everything sent before it was handled.
constexpr uint8_t kEcho = 0x61;
constexpr uint8_t kProbe = 0x62;

// Each answer copies the request header, so version, seq and command match, and sets msgType 2.
// The echo sends "-" for an empty payload, and the header-only case relies on this, so the
// callback gets an empty buffer, not null, for such frames.
void registerTestCommands() {
    const auto answer = [](const AiPrivateProtoHeader& req, const std::string& text) {
        AiPrivateProtoHeader h = req;
        h.msgType = 2;
        return h.serializeToString(BufferRaw::make(text));
    };
    AiPrivateHandler::Instance()->setCB(
        kEcho,
        [answer](const AiPrivateProtoHeader& req, const Buffer::Ptr& payload) {
            return answer(req, payload->size() > 0 ? payload->toString() : "-");
        },
        true);
    AiPrivateHandler::Instance()->setCB(
        kProbe,
        [answer](const AiPrivateProtoHeader& req, const Buffer::Ptr&) { return answer(req, "probe"); }, true);
}

// Payloads of the answer frames that `client` receives until the probe's.
std::vector<std::string> answersUntilProbe(TestClient& client) {
    std::vector<std::string> got;
    for (;;) {
        // Reads the fixed 8-byte header first to learn datalen from bytes 3..4, little-endian,
        // then reads exactly that many more: an echo of "q" has datalen 3, so 3 bytes follow.
        const std::string header = client.read(8);
        if (header.size() != 8) {
            ADD_FAILURE() << "no probe answer";
            return got;
        }
        const size_t datalen = static_cast<uint8_t>(header[3]) | (static_cast<uint8_t>(header[4]) << 8);
        const std::string rest = client.read(datalen);
        AiPrivateProtoHeader h;
        const auto payload = h.parseFromString(BufferRaw::make(header + rest));
        if (!payload) {
            ADD_FAILURE() << "answer is no frame";
            return got;
        }
        // The probe's own answer ends the collection and is not returned.
        if (h.CommandID == kProbe) return got;
        got.push_back(payload->toString());
    }
}

// Built as in the framing tests, but with the echo command, so a wrongly accepted frame would be
// answered.
std::string headerWithDatalen(uint16_t datalen) {
    std::string h = frameBytes(kEcho, "");
    h[3] = static_cast<char>(datalen & 0xFF);
    h[4] = static_cast<char>(datalen >> 8);
    h[7] = static_cast<char>(getcrc8(h.data(), 7));
    return h;
}

class PrivateSession : public ::testing::Test {
protected:
    void SetUp() override {
        registerTestCommands();
        // Registration repeats for each test; a fresh server on port 0 gets an ephemeral port,
        // read back through port().
        server_ = std::make_shared<AIPrivateServer>(0, "127.0.0.1");
    }
    std::unique_ptr<TestClient> connect(size_t expectedClients = 1, int rcvBuf = 0) {
        auto client = std::make_unique<TestClient>(server_->port(), rcvBuf);
        EXPECT_TRUE(client->connected());
        // Waiting on the server's count makes sure the connection is accepted before the test
        // writes or pushes; expectedClients is the running total when several clients connect.
        EXPECT_TRUE(waitFor([&] { return server_->clientCount() == expectedClients; }));
        return client;
    }

    AIPrivateServer::Ptr server_;
};

}  // namespace

TEST_F(PrivateSession, FramingOverLoopback) {
    const std::string probe = frameBytes(kProbe, "");
    const std::string one = frameBytes(kEcho, "q");
    std::string badCrc8 = frameBytes(kEcho, "bad");
    badCrc8[7] = static_cast<char>(badCrc8[7] ^ 0x5A);
    std::string badCrc16 = frameBytes(kEcho, "c16");
    badCrc16.back() = static_cast<char>(badCrc16.back() ^ 0x01);

    struct Case {
        const char* name;
        std::vector<std::string> writes;  // separate writes, a pause between them
        std::vector<std::string> answers;
        const char* error;  // an ERROR text expected, or null
    };
    // All cases run on one connection in order, and each ends with the probe, so answers from one
    // case cannot leak into the next.
    const std::vector<Case> cases = {
        {"header-only frame", {frameBytes(kEcho, "")}, {"-"}, nullptr},
        {"one-byte payload", {one}, {"q"}, nullptr},
        {"datalen 1",
         {headerWithDatalen(1) + "xyz"},
         {},
         "datalen must include crc16, so it should be zero or greater than 2."},
        {"datalen 2",
         {headerWithDatalen(2) + "xyz"},
         {},
         "datalen must include crc16, so it should be zero or greater than 2."},
        {"crc8 mismatch", {badCrc8}, {}, "CRC8 Checked Failed, recieved "},
        {"crc16 mismatch accepted", {badCrc16}, {"c16"}, nullptr},
        {"trailing bytes", {one + "zz"}, {"q"}, "Parse Failed."},
        {"two frames in one write", {one + frameBytes(kEcho, "r")}, {"q", "r"}, nullptr},
        {"split over two writes", {one.substr(0, 5), one.substr(5)}, {"q"}, nullptr},
        {"garbage before a frame", {"\x01\x02garbage" + one}, {"q"}, "Parse Failed."},
    };
    auto client = connect();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        for (size_t i = 0; i < c.writes.size(); ++i) {
            // The pause makes it likely that each write arrives in its own server read, so the
            // split case really splits.
            if (i > 0) std::this_thread::sleep_for(100ms);
            ASSERT_TRUE(client->write(c.writes[i]));
        }
        ASSERT_TRUE(client->write(probe));
        EXPECT_EQ(answersUntilProbe(*client), c.answers);
        if (c.error) {
            EXPECT_TRUE(log.contains(c.error, google::GLOG_ERROR));
        }
        // The connection survives every bad input.
        EXPECT_EQ(server_->clientCount(), 1u);
    }
}

TEST_F(PrivateSession, UnfinishedFrameWaitsForTheRest) {
    auto client = connect();
    const std::string frame = frameBytes(kEcho, std::string(6000, 'w'));
    // The 6010-byte frame (8 + 6000 + 2) is cut at 4100, inside the payload.
    ASSERT_TRUE(client->write(frame.substr(0, 4100)));
    // Nothing is answered while the frame is incomplete.
    EXPECT_TRUE(client->silentFor(300ms));
    ASSERT_TRUE(client->write(frame.substr(4100)));
    // The echo answer carries the same 6000-byte payload and so is also 6010 bytes; bytes 8..6007
    // are the payload.
    const std::string answer = client->read(frame.size());
    EXPECT_EQ(answer.substr(8, 6000), std::string(6000, 'w'));
}

TEST_F(PrivateSession, ConnectReceiveAndDisconnectAreLogged) {
    LogCapture log;
    auto client = connect();
    const std::string peer = "127.0.0.1:" + std::to_string(client->localPort());
    EXPECT_TRUE(waitFor([&] { return log.contains("Connect : " + peer, google::GLOG_WARNING); }));
    ASSERT_TRUE(client->write(frameBytes(kProbe, "")));
    // Reading the 8-byte answer header waits until the request was handled, so the log line for
    // the probe's 8 request bytes already exists.
    EXPECT_EQ(client->read(8).size(), 8u);
    EXPECT_TRUE(log.contains(peer + " Received 8 bytes.", google::GLOG_INFO));
    client->close();
    EXPECT_TRUE(waitFor([&] { return server_->clientCount() == 0; }));
    EXPECT_TRUE(waitFor([&] { return log.contains("Disconnect: " + peer, google::GLOG_WARNING); }));
}

TEST_F(PrivateSession, UnknownCommandGetsNoAnswer) {
    auto client = connect();
    LogCapture log;
    // The probe after the unknown command shows that the server handled command 5 and moved on
    // without answering; the log prints the command in hex.
    ASSERT_TRUE(client->write(frameBytes(5, "x")));
    ASSERT_TRUE(client->write(frameBytes(kProbe, "")));
    EXPECT_TRUE(answersUntilProbe(*client).empty());
    EXPECT_TRUE(log.contains("CommandID = 0x5 is not found.", google::GLOG_ERROR));
}

TEST_F(PrivateSession, PushSwitchCommand) {
    auto client = connect();
    // AIPrivateStatus registers command 16 on first use, so whether it is known here depends on
    // whether an earlier test in this process created the status object.
    if (!AiPrivateHandler::Instance()->contains(AIPrivateStatus::kCmdPushSwitch)) {
        // Before the status object exists, command 16 is an unknown command.
        LogCapture log;
        ASSERT_TRUE(client->write(frameBytes(16, "\x01") + frameBytes(kProbe, "")));
        EXPECT_TRUE(answersUntilProbe(*client).empty());
        EXPECT_TRUE(log.contains("CommandID = 0x10 is not found.", google::GLOG_ERROR));
    }
    AIPrivateStatus* status = AIPrivateStatus::Instance();
    ASSERT_TRUE(AiPrivateHandler::Instance()->contains(16));

    // The exact answer: 0xAA, the request's version, 2, datalen 3, its seq, 16, CRC-8, result, CRC-16.
    ASSERT_TRUE(client->write(frameBytes(16, "\x01", 0, 0x42, 9)));
    const std::string answer = client->read(11);
    ASSERT_EQ(answer.size(), 11u);
    EXPECT_EQ(answer, frameBytes(16, std::string(1, '\0'), 2, 0x42, 9));
    EXPECT_TRUE(status->pushEnabled());

    struct Case {
        const char* name;
        uint8_t msgType;
        std::string payload;  // empty: a header-only frame
        bool before;
        bool after;
        std::vector<std::string> answers;
    };
    // Cases run in order on the process-wide status, each starting from the state the previous one
    // left. msgType 1 acts but gets no answer, and msgType 2 is neither acted on nor answered. A
    // nonzero byte such as 7 turns pushing on, while a missing or two-byte payload leaves the
    // state alone and answers result 2.
    const std::vector<Case> cases = {
        {"off, no answer wanted", 1, std::string(1, '\0'), true, false, {}},
        {"an answer is ignored", 2, "\x01", false, false, {}},
        {"on, answered", 0, "\x07", false, true, {std::string(1, '\0')}},
        {"no payload", 0, "", true, true, {"\x02"}},
        {"two bytes", 0, std::string("\x01\x00", 2), true, true, {"\x02"}},
        {"off, answered", 0, std::string(1, '\0'), true, false, {std::string(1, '\0')}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(status->pushEnabled(), c.before);
        ASSERT_TRUE(client->write(frameBytes(16, c.payload, c.msgType) + frameBytes(kProbe, "")));
        EXPECT_EQ(answersUntilProbe(*client), c.answers);
        EXPECT_EQ(status->pushEnabled(), c.after);
    }
}

TEST_F(PrivateSession, PushesReachEveryClient) {
    // 18 bytes with binary values at both ends. push sends them as they are, without framing, so
    // each client reads exactly 18 + 6 = 24 bytes.
    const auto bare = BufferRaw::make(std::string("\x01per-frame result\xAA", 18));
    server_->push(bare);  // nobody connected: nothing happens
    server_->push(nullptr);

    auto a = connect(1);
    auto b = connect(2);
    server_->push(bare);
    server_->push(BufferRaw::make(std::string("second")));
    // Clients that connect later get none of the earlier pushes, and the null push adds nothing;
    // otherwise these 24 bytes would differ.
    EXPECT_EQ(a->read(24), bare->toString() + "second");
    EXPECT_EQ(b->read(24), bare->toString() + "second");
}

TEST_F(PrivateSession, StalledClientIsDroppedWithoutBlockingThePusher) {
    // ManualTime holds the clock still, so the send time-out cannot fire until the test advances
    // it.
    timesource::ManualTime time;
    LogCapture log;
    auto stalled = connect(1, 4096);
    auto healthy = connect(2);
    const auto payload = BufferRaw::make(std::string(16 * 1024, 's'));
    // 12 MiB: more than the kernel buffers of the stalled connection take,
    // less than the 16 MiB that would overflow its queue, so the send
    // time-out is what drops it.
    constexpr size_t kPushes = 768;
    std::atomic<bool> stop{false};
    std::atomic<size_t> healthyBytes{0};
    // The healthy client is drained on its own thread, so its buffers never fill while the pushes
    // run.
    std::thread reader([&] {
        while (!stop) healthyBytes += healthy->readWithin(65536, 100ms).size();
    });

    auto longest = std::chrono::steady_clock::duration::zero();
    for (size_t i = 0; i < kPushes; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        server_->push(payload);
        longest = std::max(longest, std::chrono::steady_clock::now() - t0);
    }
    // The healthy client gets everything while the clock stands still.
    const bool delivered = waitFor([&] { return healthyBytes.load() == kPushes * payload->size(); }, 5s);
    EXPECT_TRUE(delivered) << healthyBytes.load() << " bytes";
    EXPECT_EQ(server_->clientCount(), 2u);
    // Past the 10 s send time-out, only the stalled one has data waiting. The
    // kernel may still take a few more bytes from it after a step, which
    // counts as progress: step again until it stops.
    bool dropped = false;
    for (int step = 0; step < 5 && !dropped; ++step) {
        time.advance(11s);
        dropped = waitFor([&] { return server_->clientCount() == 1; }, 2s);
    }
    EXPECT_TRUE(dropped);
    stop = true;
    reader.join();
    EXPECT_TRUE(log.contains("send timeout", google::GLOG_ERROR));
    EXPECT_TRUE(healthy->write(frameBytes(kProbe, "")));
    // The healthy session still answers, and all push bytes were read, since leftover 's' bytes in
    // front of the probe's answer would not parse as a frame.
    EXPECT_TRUE(answersUntilProbe(*healthy).empty());
    // A push only queues: even with a stuck client it returns at once.
    EXPECT_LT(longest, testsupport::scaled(1s));
}

TEST_F(PrivateSession, OverflowingQueueClosesTheSession) {
    LogCapture log;
    auto stalled = connect(1, 4096);
    // Each 256 KiB push to a client that never reads grows its queue; the condition pushes again
    // on every poll until the server drops the session.
    const auto payload = BufferRaw::make(std::string(256 * 1024, 'o'));
    const bool dropped = waitFor(
        [&] {
            server_->push(payload);
            return server_->clientCount() == 0;
        },
        5s);
    EXPECT_TRUE(dropped);
    // No manual clock runs here, and the log shows the drop came from the queue limit.
    EXPECT_TRUE(log.contains("send queue overflow", google::GLOG_ERROR));
}

TEST(PrivateServer, PortInUseFails) {
    Socket holder;
    // The holder takes an ephemeral port for the server to collide with.
    ASSERT_TRUE(holder.listen(0, "127.0.0.1", 4));
    const int port = holder.get_local_port();
    try {
        AIPrivateServer server(port, "127.0.0.1");
        FAIL() << "listening twice on one port succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "listen on 127.0.0.1:" + std::to_string(port) + " failed: Address already in use");
    }
}

TEST(PrivateServer, ListeningIsLogged) {
    LogCapture log;
    AIPrivateServer server(0, "127.0.0.1");
    // Even when port 0 is requested, the log names the port actually bound.
    EXPECT_TRUE(log.contains("TCP Server listening on 127.0.0.1:" + std::to_string(server.port()),
                             google::GLOG_INFO));
}

TEST(PrivateServer, PortOutsideTheRangeFails) {
    // -1 and both values above 65535 are refused with the same message form.
    for (const int port : {-1, 65536, 70000}) {
        try {
            AIPrivateServer server(port, "127.0.0.1");
            FAIL() << "listening on port " << port << " succeeded";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "listen on 127.0.0.1:" + std::to_string(port) +
                                                 " failed: the port is outside 0..65535");
        }
    }
}

TEST(PrivateServer, ClientsBeyondTheCapAreRefusedUntilOneLeaves) {
    registerTestCommands();
    LogCapture log;
    const auto server = std::make_shared<AIPrivateServer>(0, "127.0.0.1", 2);
    // first is held by pointer so that reset can disconnect it later.
    auto first = std::make_unique<TestClient>(server->port());
    TestClient second(server->port());
    ASSERT_TRUE(waitFor([&] { return server->clientCount() == 2; }));

    // The third connection is accepted by the kernel and closed at once.
    TestClient third(server->port());
    // The kernel completes the connection before the server applies the cap, so connect succeeds
    // and the refusal shows only as a close.
    ASSERT_TRUE(third.connected());
    EXPECT_TRUE(third.closedByPeer(2s));
    EXPECT_TRUE(log.contains(":" + std::to_string(third.localPort()) + " refused: 2 sessions already",
                             google::GLOG_WARNING));
    EXPECT_EQ(server->clientCount(), 2u);

    // The served ones are untouched, and a place freed is a place taken.
    ASSERT_TRUE(second.write(frameBytes(kProbe, "")));
    EXPECT_TRUE(answersUntilProbe(second).empty());
    // Destroying first closes its socket; once the server counts 1, the freed place takes fourth.
    first.reset();
    ASSERT_TRUE(waitFor([&] { return server->clientCount() == 1; }));
    TestClient fourth(server->port());
    ASSERT_TRUE(waitFor([&] { return server->clientCount() == 2; }));
    ASSERT_TRUE(fourth.write(frameBytes(kProbe, "")));
    EXPECT_TRUE(answersUntilProbe(fourth).empty());
}

TEST_F(PrivateSession, SilentUnfinishedFrameIsClosed) {
    timesource::ManualTime time;
    LogCapture log;
    const std::string frame = frameBytes(kEcho, "unfinished");
    auto silent = connect(1);
    auto growing = connect(2);
    auto idle = connect(3);  // sends nothing: no frame is held for it
    // Waits for the server's INFO line for `bytes` received from this client's port, which shows
    // the bytes were read.
    const auto received = [&](const TestClient& client, int bytes) {
        const std::string line = "127.0.0.1:" + std::to_string(client.localPort()) + " Received " +
                                 std::to_string(bytes) + " bytes.";
        return waitFor([&] { return log.contains(line, google::GLOG_INFO); });
    };
    // Both partial frames are held before the clock moves.
    ASSERT_TRUE(silent->write(frame.substr(0, 10)));
    ASSERT_TRUE(growing->write(frame.substr(0, 10)));
    ASSERT_TRUE(received(*silent, 10));
    ASSERT_TRUE(received(*growing, 10));

    time.advance(15s);
    // The growing client adds a byte: its frame is not silent any more.
    ASSERT_TRUE(growing->write(frame.substr(10, 1)));
    ASSERT_TRUE(received(*growing, 1));
    // Now 21 s have passed since silent's last bytes and 6 s since growing's; idle holds no frame,
    // so its silence does not count.
    time.advance(6s);

    // The server's manager tick (every 2 s) closes the silent one only.
    EXPECT_TRUE(silent->closedByPeer(2s));
    EXPECT_TRUE(log.contains(
        "127.0.0.1:" + std::to_string(silent->localPort()) + " closed: incomplete frame idle for 20 s",
        google::GLOG_INFO));
    EXPECT_TRUE(waitFor([&] { return server_->clientCount() == 2; }));
    // The remaining 9 bytes complete growing's frame, and the echo returns the 10-byte payload
    // after its 8-byte header.
    ASSERT_TRUE(growing->write(frame.substr(11)));
    EXPECT_EQ(growing->read(frame.size()).substr(8, 10), "unfinished");
    ASSERT_TRUE(idle->write(frameBytes(kProbe, "")));
    EXPECT_TRUE(answersUntilProbe(*idle).empty());
}
