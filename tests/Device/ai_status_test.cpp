// The AI status record, its JSON forms, the simplified status and the
// notifications as the simulated camera and app receive them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "AIStatusFixture.h"
#include "Device/AIStatus.h"
#include "Mix/commif.h"
#include "Server/AIPrivateServer.h"
#include "Server/TestClient.h"
#include "Settings/AiOptions.h"
#include "UserInfo/TargetGroup.h"
#include "UserInfo/TargetProperty.h"

namespace {

// Device number of the app, to which the simplified status is sent once at construction.
constexpr int kApp = 11;
// The simplified status with factory options; SimplifiedStatusFromOptions checks that restoring
// the options brings it back.
constexpr char kFactorySimplified[] = "00 00 00 01 01 01 00 14 00 00 00 00";

// A null buffer gives an empty string, so a missing record shows as an empty hex string rather
// than a crash.
std::string stringOf(const Buffer::Ptr& buf) {
    return buf ? std::string(buf->data(), buf->size()) : std::string();
}

// Copies the raw bytes of get_simplified_status() so they can be compared with hexOf and substr.
std::string simplified(const AIStatus* status) {
    const auto s = status->get_simplified_status();
    return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

// set_ready changes only byte 1 of the 29-byte record, from 0 to 1; all other bytes stay as they
// were.
TEST_F(AIStatusTest, RecordBeforeAndAfterReady) {
    // The 24 zero bytes after the first five make up the record's 29 bytes.
    const std::string zeros(24, '\0');
    EXPECT_EQ(hexOf(stringOf(status->get_status_buf())),
              hexOf(std::string("\x01\x00\x00\x00\x01", 5) + zeros));
    status->set_ready(true);
    EXPECT_EQ(hexOf(stringOf(status->get_status_buf())),
              hexOf(std::string("\x01\x01\x00\x00\x01", 5) + zeros));
    // Restored so that later tests see the record as not ready.
    status->set_ready(false);
}

// Flags come out as the strings "true" and "false", modes as numbers, and the version comes from
// the second argument.
TEST_F(AIStatusTest, StatusJson) {
    AIDeviceStatus record;
    record.enable = 1;
    record.enable_refound = 1;
    record.sub_mode = 3;
    const nlohmann::json j = to_json(record, status->version);
    // The keys come out in alphabetical order, as nlohmann::json keeps object keys sorted by
    // default.
    EXPECT_EQ(j.dump(),
              R"({"enable":"true","enable_refound":"true","main_mode":0,"ready":"false","sub_mode":3,)"
              R"("version":"3.0.1.185"})");
}

// For each selection and tracker type, checks the JSON text of a target and its binary record.
TEST_F(AIStatusTest, TargetJsonAndRecord) {
    struct Case {
        SelectType st;
        CstTracklerType cst;
        const char* stText;
        const char* cstText;
    };
    const Case kCases[] = {
        {BBOX, DOG, "BBOX", "GOT"}, {POINT, HUMAN, "POINT", "HUMAN"}, {POINT, CAT, "POINT", "CAT"}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.stText + std::string("/") + c.cstText);
        TargetProperty prop;
        prop.bodyRoi = std::make_shared<TargSubPropBodyRoi>();
        prop.bodyRoi->roi = BoundBox<float>(0.2f, 0.3f, 0.6f, 0.9f);
        prop.bodyRoi->selectType = c.st;
        prop.bodyRoi->cstType = c.cst;
        prop.bodyRoi->real = false;
        prop.alive = std::make_shared<TargSubPropAlive>();
        prop.face = std::make_shared<TargSubPropFace>();
        // Only bodyRoi is filled; alive and face are default-made sub-properties.
        const nlohmann::json j = to_json(prop);
        EXPECT_EQ(j["real"], "false");
        EXPECT_EQ(j["alive"], "true");
        EXPECT_EQ(j["face_template"], "false");
        EXPECT_EQ(j["st_type"], c.stText);
        EXPECT_EQ(j["cst_type"], c.cstText);
        EXPECT_EQ(j["location"], "<0.400000, 0.600000, 0.400000, 0.600000>");

        // The record is serialize_target_size() bytes: 5 header bytes and four floats, 21 in all,
        // which is why the target answer with its leading byte is 22.
        const std::string record = stringOf(to_buffer(prop));
        ASSERT_EQ(record.size(), static_cast<size_t>(serialize_target_size()));
        // Byte 3 is 1 only for BBOX, and byte 4 is the numeric value of the tracker type.
        EXPECT_EQ(hexOf(record.substr(0, 5)),
                  hexOf(std::string{0, 1, 0, static_cast<char>(c.st == BBOX), static_cast<char>(c.cst)}));
        float box[4];
        // The floats are copied out with memcpy because offset 5 is not float-aligned; they hold
        // the box corners unchanged.
        std::memcpy(box, record.data() + 5, sizeof box);
        EXPECT_EQ(box[0], 0.2f);
        EXPECT_EQ(box[1], 0.3f);
        EXPECT_EQ(box[2], 0.6f);
        EXPECT_EQ(box[3], 0.9f);
    }
}

// Bytes 7 and 8 carry the handpose zoom ratio in tenths, low byte first. 2.55 gives 25.5,
// truncated to 25 (19 00); 300 gives 3000 (b8 0b); 6553.5 gives 65535, the largest value. Zero and
// negative ratios give 00 00, and larger ratios stay at ff ff.
TEST_F(AIStatusTest, SimplifiedStatusFromOptions) {
    AiOptions& options = AiOptions::Instance();
    // Checks the factory state first, since the expected bytes below differ from it only where
    // options change.
    ASSERT_EQ(hexOf(simplified(status)), kFactorySimplified);

    // Keeps the starting option values so each can be set back exactly at the end.
    const auto handpose = options.handpose_option->get();
    struct ZoomCase {
        float ratio;
        const char* bytes;  // 7 and 8
    };
    // Tenths, truncated; held at the ends for ratios no camera has.
    const ZoomCase kZoom[] = {{2.55f, "19 00"}, {1.0f, "0a 00"},    {300.0f, "b8 0b"}, {0.0f, "00 00"},
                              {-3.0f, "00 00"}, {6553.5f, "ff ff"}, {1e9f, "ff ff"}};
    for (const auto& c : kZoom) {
        auto d = handpose;
        d.handpose_zoom_ratio = c.ratio;
        // Each ratio is set on a copy of the starting option, so only the zoom changes between
        // iterations.
        options.handpose_option->set(d, false, false);
        EXPECT_EQ(hexOf(simplified(status).substr(7, 2)), c.bytes) << c.ratio;
    }
    // Puts the zoom back before the combined check, which expects 14 00 in bytes 7 and 8, a ratio
    // of 2.0.
    options.handpose_option->set(handpose, false, false);

    const auto hand = options.hand_tracking_option->get();
    const auto controller = options.controller_option->get();
    const auto gimbal = options.gimbal_option->get();
    auto h2 = hand;
    h2.left_hand = true;
    options.hand_tracking_option->set(h2, false, false);
    auto p2 = handpose;
    p2.enable_zoom = false;
    p2.dynamic_zoom_dir = true;
    options.handpose_option->set(p2, false, false);
    auto c2 = controller;
    c2.control_mode = 0x102;  // only the low byte travels
    c2.human_controller.y_trim_mode = 2;
    options.controller_option->set(c2, false, false);
    auto g2 = gimbal;
    g2.pan_control_inverted = true;
    options.gimbal_option->set(g2, false, false);
    // All four changed options show up in one 12-byte status.
    EXPECT_EQ(hexOf(stringOf(status->get_simplified_status_buf())), "00 00 01 01 00 01 01 14 00 02 02 01");

    // Every option is set back so later tests start from the factory status.
    options.hand_tracking_option->set(hand, false, false);
    options.handpose_option->set(handpose, false, false);
    options.controller_option->set(controller, false, false);
    options.gimbal_option->set(gimbal, false, false);
    EXPECT_EQ(hexOf(simplified(status)), kFactorySimplified);
}

// The constructor sends one NON status to the app and none after; the camera gets one every second
// of the manual clock, each carrying the current simplified status.
TEST_F(AIStatusTest, SimplifiedStatusOnceToTheAppAndEverySecondToTheCamera) {
    // Sent by the constructor, before the first tick.
    ASSERT_TRUE(waitSent(AIStatus::kNotifySimplifiedStatus, kApp, 1));
    // Exactly one to the app, checked before the clock is touched.
    const auto toApp = sent(AIStatus::kNotifySimplifiedStatus, kApp);
    ASSERT_EQ(toApp.size(), 1u);
    EXPECT_EQ(toApp[0].pktType, devsim::kNon);
    EXPECT_EQ(hexOf(toApp[0].payload), kFactorySimplified);

    // Takes over the clock, so the sends below happen only when the test moves time forward.
    timesource::ManualTime time;
    h.settle();
    // Counted after settle(), so only the sends caused by the ticks below are counted.
    const size_t before = sent(AIStatus::kNotifySimplifiedStatus, devsim::kDevCamera).size();
    for (size_t tick = 1; tick <= 3; ++tick) {
        // 999 ms then 1 ms: the send falls due only once a full 1000 ms has passed since the last
        // one.
        time.advance_ms(999);
        time.advance_ms(1);
        ASSERT_TRUE(waitSent(AIStatus::kNotifySimplifiedStatus, devsim::kDevCamera, before + tick));
        h.sync();
        // Checked after sync() so that a duplicate send in the same tick would also show up.
        const auto toCamera = sent(AIStatus::kNotifySimplifiedStatus, devsim::kDevCamera);
        ASSERT_EQ(toCamera.size(), before + tick) << "one per second";
        EXPECT_EQ(toCamera.back().pktType, devsim::kNon);
        EXPECT_EQ(toCamera.back().pldType, devsim::kPayloadBinary);
        EXPECT_EQ(hexOf(toCamera.back().payload), hexOf(simplified(status)));
    }
}

// Each notification goes as NON to the device passed in. An event's payload is the event id byte
// followed by any data, status carries the status record, and AI ready has an empty payload type.
TEST_F(AIStatusTest, EventStatusAndReadyNotifications) {
    struct Case {
        const char* name;
        std::function<void()> send;
        int cmdid;
        int receiver;
        std::string payload;
        int pldType;
    };
    // The expected status payload is read when the table is built, before any case runs.
    const Case kCases[] = {
        {"event without data", [&] { status->notify_event(7, nullptr, kApp); }, AIStatus::kNotifyEvent, kApp,
         "\x07", devsim::kPayloadBinary},
        {"event with data", [&] { status->notify_event(7, BufferRaw::make("abc"), kApp); },
         AIStatus::kNotifyEvent, kApp,
         "\x07"
         "abc",
         devsim::kPayloadBinary},
        {"status", [&] { status->notify_status(devsim::kDevCamera); }, AIStatus::kNotifyStatus,
         devsim::kDevCamera, stringOf(status->get_status_buf()), devsim::kPayloadBinary},
        {"ai ready", [&] { status->notify_ai_ready(devsim::kDevCamera); }, AIStatus::kNotifyAiReady,
         devsim::kDevCamera, "", devsim::kPayloadEmpty},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Counts earlier sends so that the new packet is the one checked.
        const size_t before = sent(c.cmdid, c.receiver).size();
        c.send();
        ASSERT_TRUE(waitSent(c.cmdid, c.receiver, before + 1));
        const devsim::SimPacket p = sent(c.cmdid, c.receiver).back();
        EXPECT_EQ(p.pktType, devsim::kNon);
        EXPECT_EQ(p.pldType, c.pldType);
        EXPECT_EQ(hexOf(p.payload), hexOf(c.payload));
    }
}

// The camera notification holds 00 with no target and 01 plus the lowest-id target's record when
// targets are stored. The private-server client receives the same 22 bytes once, and nothing for
// the empty notification.
TEST_F(AIStatusTest, TargetNotificationAndItsPush) {
    TestClient client(singleton_AIPrivateServer()->port());
    ASSERT_TRUE(client.connected());
    // Waits until the server counts the client, so the push is not sent before the client is
    // registered.
    ASSERT_TRUE(eventually([] { return singleton_AIPrivateServer()->clientCount() == 1; }));

    commif::clear();
    size_t before = sent(AIStatus::kNotifyTarget, devsim::kDevCamera).size();
    status->notify_target(devsim::kDevCamera);
    ASSERT_TRUE(waitSent(AIStatus::kNotifyTarget, devsim::kDevCamera, before + 1));
    // With no target stored, the payload is a single zero byte.
    EXPECT_EQ(hexOf(sent(AIStatus::kNotifyTarget, devsim::kDevCamera).back().payload), "00");

    // Two targets are stored, so the test checks that the one with the lowest id is chosen.
    singleton_TargetGroup()->store_roi(std::vector<BoundBox<float>>{BoundBox<float>(0.1f, 0.1f, 0.3f, 0.5f),
                                                                    BoundBox<float>(0.5f, 0.2f, 0.9f, 0.8f)},
                                       true, BBOX, HUMAN);
    const TargetSnapshot targets = singleton_TargetGroup()->fetch_property(targetupdater::kReader, false);
    ASSERT_EQ(targets.size(), 2u);
    const TargetProperty* lowest = &targets.begin()->second;
    for (const auto& t : targets) {
        if (t.second.id < lowest->id) lowest = &t.second;
    }
    const std::string expected = std::string(1, '\x01') + stringOf(to_buffer(*lowest));
    // 1 leading byte plus the 21-byte target record.
    ASSERT_EQ(expected.size(), 22u);

    before = sent(AIStatus::kNotifyTarget, devsim::kDevCamera).size();
    status->notify_target(devsim::kDevCamera);
    ASSERT_TRUE(waitSent(AIStatus::kNotifyTarget, devsim::kDevCamera, before + 1));
    EXPECT_EQ(hexOf(sent(AIStatus::kNotifyTarget, devsim::kDevCamera).back().payload), hexOf(expected));
    // The push is the bare record; the empty notification before it pushed nothing.
    EXPECT_EQ(hexOf(client.read(expected.size())), hexOf(expected));
    // No second push within 200 ms, so the empty notification sent earlier pushed nothing.
    EXPECT_EQ(client.read(1, std::chrono::milliseconds(200)), "");
    commif::clear();
}

}  // namespace
