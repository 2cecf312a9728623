/*
 * Drives the process-wide private server through one loopback client to check the face-feature
 * push. Command 16 with payload 1 turns pushing on, and payload 0 turns it off. While pushing is
 * off, pushFaceFeat sends nothing. While it is on, each non-null feature becomes one frame with
 * command 32 and msgType 1. Its payload is a little-endian 32-bit level followed by the 128
 * floats, and consecutive frames carry consecutive seq values.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "FrameBytes.h"
#include "Server/AIPrivateServer.h"
#include "Server/AIPrivateStatus.h"
#include "TestClient.h"
#include "kelo_util/Database.h"
#include "kelo_util/ParamCfg.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

using namespace std::chrono_literals;

namespace {

// Reads the four bytes at `at` as a little-endian unsigned value: bytes 01 02 00 00 give 0x0201 =
// 513.
uint32_t le32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
    return v;
}

}  // namespace

// The face-feature push goes through the process-wide server, configured
// here on a free loopback port.
TEST(PrivateFacePush, SwitchedByCommand16) {
    TempDir dir;
    register_DatabaseProducer("json", produce_DatabaseJson);
    ASSERT_TRUE(init_ParamCfg(
        dir.write("default.json", R"({"AIPrivateServer": {"port": 0, "host": "127.0.0.1"}})"), false, 0));
    LogCapture log;
    const auto server = singleton_AIPrivateServer();
    EXPECT_TRUE(log.contains("AIPrivate Server ctor", google::GLOG_WARNING));
    EXPECT_EQ(singleton_AIPrivateServer(), server);

    AIPrivateStatus* status = AIPrivateStatus::Instance();
    auto feat = std::make_shared<BlobGeneral<float>>(std::vector<int>{1, 128});
    for (int i = 0; i < feat->count(); ++i) feat->data()[i] = 0.5f * static_cast<float>(i);

    TestClient client(server->port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(waitFor([&] { return server->clientCount() == 1; }));

    // Off: nothing is pushed.
    status->pushFaceFeat(feat);
    EXPECT_TRUE(client.silentFor(300ms));

    ASSERT_TRUE(client.write(frameBytes(16, "\x01")));
    // The switch answer is 11 bytes: an 8-byte header, one result byte and a 2-byte CRC-16.
    // Reading it here keeps it out of the push frames read below.
    ASSERT_EQ(client.read(11).size(), 11u);
    status->pushFaceFeat(nullptr);  // no feature: nothing
    status->pushFaceFeat(feat);
    status->pushFaceFeat(feat);

    uint8_t lastSeq = 0;
    for (int n = 0; n < 2; ++n) {
        const std::string frame = client.read(526);
        ASSERT_EQ(frame.size(), 526u);
        AiPrivateProtoHeader h;
        const auto payload = h.parseFromString(BufferRaw::make(frame));
        ASSERT_TRUE(payload);
        // 526 = 8 header bytes + datalen 518, and 518 = 4 level bytes + 128 × 4 float bytes + 2
        // CRC-16 bytes.
        EXPECT_EQ(h.datalen, 518);
        EXPECT_EQ(h.msgType, 1);
        EXPECT_EQ(h.version, 1);
        EXPECT_EQ(h.CommandID, 32);
        if (n == 1) {
            // The cast wraps, so seq 255 must be followed by 0.
            EXPECT_EQ(h.seq, static_cast<uint8_t>(lastSeq + 1));
        }
        lastSeq = h.seq;
        const std::string bytes = payload->toString();
        EXPECT_EQ(le32(bytes, 0), 0u);  // the model level
        for (int i = 0; i < 128; ++i) {
            const uint32_t bits = le32(bytes, 4 + 4 * static_cast<size_t>(i));
            float v = 0;
            std::memcpy(&v, &bits, sizeof(v));
            EXPECT_EQ(v, 0.5f * static_cast<float>(i));
        }
    }

    // Off again: no more pushes.
    ASSERT_TRUE(client.write(frameBytes(16, std::string(1, '\0'))));
    ASSERT_EQ(client.read(11).size(), 11u);
    status->pushFaceFeat(feat);
    EXPECT_TRUE(client.silentFor(300ms));
}
