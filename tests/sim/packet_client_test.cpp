// A client (devsim send) talks to a running router: its requests reach the
// service or a simulated device, the answers come back to the client's own
// socket, and the router keeps its socket throughout.
#include <gtest/gtest.h>

#include <dirent.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/PacketClient.h"
#include "sim/PacketLink.h"
#include "sim/SimPacket.h"
#include "support/Eventually.h"
#include "support/Slowdown.h"
#include "support/TempDir.h"

#include "ServiceEnd.h"

using namespace devsim;

namespace {

constexpr int kAnswerMs = 2000;
// Device numbers the simulator has no module for.
constexpr int kApp = 11, kPc = 12;

SimPacket versionRequest(uint16_t seq) {
    SimPacket p;
    p.pktType = kSyncCon;
    p.sender = kApp;
    p.receiver = kDevAi;
    p.cmdset = 4;
    p.cmdid = 1;
    p.seq = seq;
    return p;
}

std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(d);
    }
    return names;
}

class PacketClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        link_.start();
        service_ = std::make_unique<ServiceEnd>(dir_.path());
    }

    TempDir dir_;
    PacketLink link_{dir_.path() + "/9999.sock", dir_.path() + "/8888.sock"};
    std::unique_ptr<ServiceEnd> service_;
};

}  // namespace

TEST_F(PacketClientTest, ServiceRequestIsPassedOnAndItsAnswerComesBack) {
    PacketClient client(dir_.path());
    const SimPacket request = versionRequest(0x9001);
    std::string why;
    ASSERT_TRUE(client.send(request, why)) << why;

    // The service gets the client's bytes as they were sent.
    const auto passed = service_->receive(testsupport::scaledMs(kAnswerMs));
    ASSERT_TRUE(passed);
    EXPECT_EQ(*passed, encode(request));

    // An unrelated answer of the service (another SEQ) stays with the router.
    SimPacket other = makeAck(versionRequest(0x1234));
    service_->send(other);
    SimPacket answer = makeAck(request);
    answer.payload = std::string("\xb9\x01\x00\x03", 4);
    answer.pldType = kPayloadBinary;
    service_->send(answer);

    const auto got = client.waitForAnswer(request, testsupport::scaledMs(kAnswerMs));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, answer.payload);
    EXPECT_EQ(got->seq, request.seq);
    EXPECT_NE(packetLine(*got, "answer").find("Payload = b9 01 00 03"), std::string::npos);
    EXPECT_TRUE(link_.waitFor([](const SimPacket& p) { return p.seq == 0x1234; }, kAnswerMs));

    // Neither the client's request nor the answer it got counts as the service's traffic.
    for (const SimPacket& p : link_.received()) EXPECT_NE(p.seq, request.seq);
    EXPECT_TRUE(PacketLink::socketAlive(link_.bindPath()));
}

TEST_F(PacketClientTest, SimulatedDeviceAnswersTheClientNotTheService) {
    // Nothing on the link consumes a packet for the PC: the router's own
    // acknowledge answers it, and goes to the client.
    PacketClient client(dir_.path());
    SimPacket request = versionRequest(0x9002);
    request.receiver = kPc;
    std::string why;
    ASSERT_TRUE(client.send(request, why)) << why;
    const auto got = client.waitForAnswer(request, testsupport::scaledMs(kAnswerMs));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->pktType, kAck);
    EXPECT_EQ(got->sender, kPc);
    EXPECT_EQ(got->receiver, kApp);
    EXPECT_FALSE(service_->receive(50)) << "the service saw the client's exchange";
}

TEST_F(PacketClientTest, ManyClientsEachGetTheirOwnAnswer) {
    std::vector<std::unique_ptr<PacketClient>> clients;
    for (int i = 0; i < 4; ++i) clients.push_back(std::make_unique<PacketClient>(dir_.path()));
    for (int i = 0; i < 4; ++i) {
        std::string why;
        ASSERT_TRUE(clients[size_t(i)]->send(versionRequest(uint16_t(0xa000 + i)), why)) << why;
    }
    for (int i = 0; i < 4; ++i) {
        const auto request = service_->receivePacket(testsupport::scaledMs(kAnswerMs));
        ASSERT_TRUE(request);
        SimPacket answer = makeAck(*request);
        answer.payload = std::string(1, char(request->seq & 0xff));
        service_->send(answer);
    }
    for (int i = 0; i < 4; ++i) {
        const auto got = clients[size_t(i)]->waitForAnswer(versionRequest(uint16_t(0xa000 + i)),
                                                           testsupport::scaledMs(kAnswerMs));
        ASSERT_TRUE(got) << i;
        EXPECT_EQ(got->payload, std::string(1, char(i))) << i;
    }
}

TEST_F(PacketClientTest, NoAnswerTimesOut) {
    PacketClient client(dir_.path());
    const SimPacket request = versionRequest(0x9003);
    std::string why;
    ASSERT_TRUE(client.send(request, why)) << why;
    ASSERT_TRUE(service_->receive(testsupport::scaledMs(kAnswerMs)));
    // The service never answers.
    EXPECT_FALSE(client.waitForAnswer(request, 100));
}

TEST(PacketClient, RemovesItsSocketAndNeverTouchesTheRouters) {
    TempDir dir;
    {
        PacketClient client(dir.path());
        EXPECT_EQ(filesIn(dir.path()).size(), 1u);
        std::string why;
        // No router: refused at once, with the reason.
        EXPECT_FALSE(client.send(versionRequest(1), why));
        EXPECT_NE(why.find("no simulator is running at " + dir.path() + "/9999.sock"), std::string::npos)
            << why;
    }
    EXPECT_TRUE(filesIn(dir.path()).empty());
}

TEST(PacketLinkLiveRouter, SecondRouterOnALiveSocketIsRefused) {
    TempDir dir;
    PacketLink first(dir.path() + "/9999.sock", dir.path() + "/8888.sock");
    first.start();
    PacketLink second(dir.path() + "/9999.sock", dir.path() + "/8888.sock");
    try {
        second.start();
        FAIL() << "a second router took over the live socket";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::address_in_use);
    }
    // The first one still holds its socket and hears its peer.
    EXPECT_TRUE(PacketLink::socketAlive(dir.path() + "/9999.sock"));
    ServiceEnd service(dir.path());
    SimPacket ping = versionRequest(77);
    ping.pktType = kNon;
    service.send(ping);
    EXPECT_TRUE(
        first.waitFor([](const SimPacket& p) { return p.seq == 77; }, testsupport::scaledMs(kAnswerMs)));
}

TEST(PacketLinkLiveRouter, SocketAliveTellsLiveFromStale) {
    TempDir dir;
    EXPECT_FALSE(PacketLink::socketAlive(dir.path() + "/9999.sock"));
    dir.write("9999.sock", "a plain file");
    EXPECT_FALSE(PacketLink::socketAlive(dir.path() + "/9999.sock"));
    {
        PacketLink link(dir.path() + "/9999.sock", dir.path() + "/8888.sock");
        link.start();
        EXPECT_TRUE(PacketLink::socketAlive(dir.path() + "/9999.sock"));
    }
    EXPECT_FALSE(PacketLink::socketAlive(dir.path() + "/9999.sock"));
}
