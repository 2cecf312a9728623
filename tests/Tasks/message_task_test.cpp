// The per-frame result message in the pipelines' place: what the simulated
// camera process and a private TCP client receive for the targets, the hand
// box and the detections of the moment, and the distance estimates it carries.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Networks/DetectorRoisHistory.h"
#include "Proto/TransceiverLocal.h"
#include "ResultLinkFixture.h"
#include "Server/AIPrivateServer.h"
#include "Server/TestClient.h"
#include "TaskFunc/GimbalController.h"
#include "Tasks/BoxDistance.h"
#include "Tasks/FrameTlv.h"
#include "Tasks/TaskAutoFraming.h"
#include "Tasks/TaskHandTracker.h"
#include "Tasks/TaskMessage.h"
#include "UserInfo/TargetGroup.h"
#include "kelo_core/LittleEndian.h"
#include "kelo_util/FrameResources.h"
#include "support/Hex.h"
#include "support/LogCapture.h"

namespace {

constexpr uint64_t kHuman = 0x1, kFace = 0x400, kHead = 0x800;
// Byte sizes used to slice the payload. Each item starts with a type byte and a length byte, so
// the time item is 2 + 8 bytes, a target item 2 + 29, a detection item 2 + 28 (seven floats), and
// the hand item 2 + 17 (one flag byte and four floats).
constexpr size_t kTimeItem = 10, kTargetItem = 31, kDetectionItem = 30, kHandItem = 19;

// Spaces may fall anywhere, and each pair of remaining digits becomes one byte read as base 16;
// for example "00 08" gives the bytes 0x00 and 0x08. A single digit left at the end is dropped.
std::string unhex(const std::string& text) {
    std::string out;
    std::string digits;
    for (const char c : text) {
        if (c == ' ') continue;
        digits += c;
        if (digits.size() == 2) {
            out += static_cast<char>(std::stoi(digits, nullptr, 16));
            digits.clear();
        }
    }
    return out;
}

class MessageTaskTest : public ResultLinkFixture {
protected:
    // Targets, auto-framing traces, the hand tracker, occlusion, the controller's distance of 70
    // and the mode all start the same for each test. The detection history is not cleared here.
    // That is why the empty-history test must run first, and why later tests append their own
    // histories.
    void SetUp() override {
        ResultLinkFixture::SetUp();
        singleton_TargetGroup()->clear();
        singleton_TaskAutoFraming()->trace_manager->clear();
        singleton_TaskHandTracker()->reset();
        OccuStatus::Instance()->mode.store(0);
        setControllerDistance(70.0f);
        setMode(WorkModeEnum::NORMAL);
    }
    // These singletons outlive each test, so a test that fails midway must not leave the task
    // disabled, sending held back, or occlusion or the mode set for the tests after it.
    void TearDown() override {
        task->enabled(true);
        TransceiverLocal::Instance()->set_send_enabled(true);
        OccuStatus::Instance()->mode.store(0);
        setMode(WorkModeEnum::NORMAL);
    }

    // Person targets report this value as their distance: 70 by default, and 57 to land on the
    // target score ramp.
    static void setControllerDistance(float d) {
        GimbalController* g = GimbalController::Instance();
        std::lock_guard<std::recursive_mutex> lock(g->mutex);
        g->last_output.distance = d;
    }

    // One target of `kind`, selected as `select`, holding a face feature.
    static void storeTarget(const BoundBox<float>& box, SelectType select, CstTracklerType kind) {
        singleton_TargetGroup()->store_roi(box, true, select, kind, "");
        // The feature is added through a fetched snapshot because the target item's face-feature
        // byte reports it. Only the blob's presence is checked; its values are left as made.
        TargetSnapshot snapshot = singleton_TargetGroup()->fetch_property(targetupdater::kFace, false);
        ASSERT_EQ(snapshot.size(), 1u);
        snapshot[0].face->feat = std::make_shared<BlobGeneral<float>>(std::vector<int>{1, 128});
        ASSERT_TRUE(singleton_TargetGroup()->update_Face(snapshot[0]));
    }

    // A private client, the only one of the server.
    std::unique_ptr<TestClient> connectClient() {
        // Waiting for the earlier client to go first makes the new client the only reader, so it
        // sees only this test's messages. EXPECT is used instead of ASSERT because the function
        // returns a value.
        const auto server = singleton_AIPrivateServer();
        EXPECT_TRUE(eventually([&] { return server->clientCount() == 0; }))
            << "an earlier client is still served";
        auto client = std::make_unique<TestClient>(server->port());
        EXPECT_TRUE(client->connected());
        EXPECT_TRUE(eventually([&] { return server->clientCount() == 1; }));
        return client;
    }

    // The payload of the one message of a run on a frame with time `ts`.
    std::string run(int64_t ts) {
        // fid starts at 0 and is pre-incremented, so runs use frame ids 1, 2, … and never the
        // negative ids that send nothing.
        const devsim::SimPacket p = resultOf([&] { task->run_once(frame(++fid, ts)); });
        return p.payload;
    }

    const std::shared_ptr<TaskMessage> task = singleton_TaskMessage();
    int64_t fid = 0;
};

// First in this file: nothing has been stored in the detection history yet.
TEST_F(MessageTaskTest, AnEmptyStoreAndHistoryGiveExactlyTheTimeItem) {
    // These hold only while no earlier test in the process has appended to the histories; the time
    // item is then the whole payload.
    ASSERT_TRUE(DetectorRoisHistory::Instance()->get(DetectorRoisHistory::kPartDetectorRois).result.empty());
    ASSERT_TRUE(DetectorRoisHistory::Instance()->get(DetectorRoisHistory::kClassDetectorRois).result.empty());
    const auto client = connectClient();
    const int64_t ts = -2;  // copied as it is, sign and all
    const devsim::SimPacket p = resultOf([&] { task->run_once(frame(7, ts)); });
    // The payload is the two-byte item head and then the eight bytes of ts, lowest byte first, as
    // the timeItem helper further down builds it.
    EXPECT_EQ(hexOf(p.payload), hexOf(unhex("00 08 fe ff ff ff ff ff ff ff")));
    EXPECT_EQ(hexOf(client->read(kTimeItem)), hexOf(p.payload));
}

// One person with a face feature, a face and a head of the part detector
// and the person of the class detector, spelled out from the wire tables.
TEST_F(MessageTaskTest, OneTargetAndBothHistoriesMatchTheWireTables) {
    const BoundBox<float> body{0.30f, 0.20f, 0.55f, 0.90f};
    storeTarget(body, POINT, HUMAN);
    // The histories carry ids 41 and 40, earlier than the run's frame 42, and are still reported.
    DetectorRoisHistory::Instance()->append(
        41, DetectorRoisHistory::kPartDetectorRois,
        {{kFace, {{0.9f, {0.40f, 0.25f, 0.46f, 0.33f}}}}, {kHead, {{0.8f, {0.2f, 0.1f, 0.7f, 0.65f}}}}});
    DetectorRoisHistory::Instance()->append(40, DetectorRoisHistory::kClassDetectorRois,
                                            {{kHuman, {{0.95f, body}}}});
    const auto client = connectClient();

    const devsim::SimPacket p = resultOf([&] { task->run_once(frame(42, 1234567890123)); });
    // The item order is time, each target, the part detector's detections, then the class
    // detector's. Each float is four little-endian bytes.
    const std::string want = unhex(
        // time stamp 1234567890123
        "00 08 cb 04 fb 71 1f 01 00 00"
        // target 0, alive, face feature, from a detection, a person; box;
        // the controller's distance 70 with score 1
        "01 1d 00 01 01 00 00 9a99993e cdcc4c3e cdcc0c3f 6666663f 00008c42 0000803f"
        // face: box, score 0.9, distance 240.105, score 1
        "06 1c cdcccc3e 0000803e 1f85eb3e c3f5a83e 6666663f e81a7043 0000803f"
        // head: box, score 0.8, distance 44.9639, score 0.49639 on the ramp
        "07 1c cdcc4c3e cdcccc3d 3333333f 6666263f cdcc4c3f 0adb3342 e626fe3e"
        // person: box, score 0.95, distance 95.8084 (by its width), score 1
        "02 1c 9a99993e cdcc4c3e cdcc0c3f 6666663f 3333733f e59dbf42 0000803f");
    EXPECT_EQ(hexOf(p.payload), hexOf(want));
    EXPECT_EQ(p.sender, devsim::kDevAi);
    EXPECT_EQ(p.receiver, devsim::kDevCamera);
    EXPECT_EQ(p.pktType, devsim::kNon);
    EXPECT_EQ(p.pldType, devsim::kPayloadBinary);
    // The bytes are compared as hex strings, so a mismatch prints the differing bytes.
    EXPECT_EQ(hexOf(client->read(want.size())), hexOf(want)) << "the private client gets the same bytes";
}

TEST_F(MessageTaskTest, TargetItemsFollowTheDistanceRules) {
    const BoundBox<float> body{0.30f, 0.20f, 0.55f, 0.90f};
    const BoundBox<float> face{0.38f, 0.22f, 0.46f, 0.32f};  // inside the body box
    struct Case {
        const char* name;
        SelectType select;
        CstTracklerType kind;
        float controllerDistance;
        bool faceTrace;
        bool occluded;
        uint8_t byBox, wantKind, alive;
        float distance, score;
    };
    // Worked numbers: the general, cat, dog and horse estimates scale with box height. The general
    // estimate is 44.91018 on a 0.4-high box (see BoxDistanceTest), so the 0.7-high body gives
    // 44.91018 × 0.4 / 0.7 = 25.662962. The 57 cases follow the target ramp: (57 − 50) / 10 = 0.7.
    const Case kCases[] = {
        {"a box given by the caller: the general estimate, score 0", BBOX, CAT, 70, false, false, 1, 0, 1,
         25.662962f, 0.0f},
        {"a cat", POINT, CAT, 70, false, false, 0, 1, 1, 34.21728f, 1.0f},
        {"a dog", POINT, DOG, 70, false, false, 0, 2, 1, 51.325924f, 1.0f},
        {"a horse", POINT, HORSE, 70, false, false, 0, 3, 1, 145.42345f, 1.0f},
        {"a person far enough for the controller's estimate", POINT, HUMAN, 70, true, false, 0, 0, 1, 70.0f,
         1.0f},
        {"a person at 57 without a face trace keeps the estimate", POINT, HUMAN, 57, false, false, 0, 0, 1,
         57.0f, 0.7f},
        {"a person at 57 with a face trace takes the face's", POINT, HUMAN, 57, true, false, 0, 0, 1,
         185.6524f, 1.0f},
        {"an occluded person is not alive", POINT, HUMAN, 70, false, true, 0, 0, 0, 70.0f, 1.0f},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Traces are cleared per case so that one case's face trace does not carry into the next.
        singleton_TaskAutoFraming()->trace_manager->clear();
        if (c.faceTrace) {
            // Confirmed through the auto-framing task, as the pipelines do it.
            for (int i = 0; i < 5; ++i) {
                // Five frames with a face inside the body box; the ASSERT below checks that the
                // trace is confirmed by then.
                singleton_TaskAutoFraming()->run_once(frame(++fid, 0, {{kFace, {{0.9f, face}}}}));
            }
            ASSERT_TRUE(singleton_TaskAutoFraming()->trace_manager->get_trace_by_target(kFace, body));
        }
        // storeTarget asserts a single stored target, so each case's store must replace the
        // previous one rather than add to it.
        storeTarget(body, c.select, c.kind);
        setControllerDistance(c.controllerDistance);
        OccuStatus::Instance()->mode.store(c.occluded ? 1 : 0);
        const std::string payload = run(1000);
        ASSERT_GE(payload.size(), kTimeItem + kTargetItem);
        const std::string item = payload.substr(kTimeItem, kTargetItem);
        EXPECT_EQ(static_cast<uint8_t>(item[0]), 1);
        EXPECT_EQ(static_cast<uint8_t>(item[1]), 29);
        EXPECT_EQ(static_cast<uint8_t>(item[2]), 0) << "the only target is number 0, whatever its id";
        EXPECT_EQ(static_cast<uint8_t>(item[3]), c.alive);
        EXPECT_EQ(static_cast<uint8_t>(item[4]), 1) << "face feature";
        EXPECT_EQ(static_cast<uint8_t>(item[5]), c.byBox);
        EXPECT_EQ(static_cast<uint8_t>(item[6]), c.wantKind);
        // The box floats sit at offsets 7, 11, 15 and 19 as x0, y0, x1, y1; the distance is at 23
        // and its score at 27. Exact equality works because the expected values are written to
        // float precision.
        EXPECT_EQ(le::getF32(item, 7), body.x0);
        EXPECT_EQ(le::getF32(item, 19), body.y1);
        EXPECT_EQ(le::getF32(item, 23), c.distance);
        EXPECT_EQ(le::getF32(item, 27), c.score);
    }
}

TEST_F(MessageTaskTest, HandTrackingAddsTheHandBoxAfterTheTargets) {
    storeTarget({0.30f, 0.20f, 0.55f, 0.90f}, POINT, HUMAN);
    const auto tracker = singleton_TaskHandTracker();
    std::string held;
    // The held hand is a valid byte of 1 followed by the four box floats, the same layout the
    // reset case fills with 17 zero bytes.
    le::append8(held, 1);
    for (const float v : {0.6f, 0.5f, 0.7f, 0.65f}) le::appendF32(held, v);
    struct Case {
        const char* name;
        WorkModeEnum mode;
        bool holding;
        std::string item;  // empty: no hand item
    };
    const Case kCases[] = {
        {"after the hand tracker's reset: invalid and zero", WorkModeEnum::HAND_TRACKING, false,
         unhex("09 11") + std::string(17, '\0')},
        {"a followed hand", WorkModeEnum::HAND_TRACKING, true, unhex("09 11") + held},
        {"outside the hand-tracking mode", WorkModeEnum::TRACKING, true, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        tracker->reset();
        if (c.holding) {
            // The tracker's hand fields are written under its own mutex, the same one the message
            // task reads through.
            std::lock_guard<std::mutex> lock(tracker->mutex);
            tracker->hand_valid = true;
            tracker->hand_box = {0.6f, 0.5f, 0.7f, 0.65f};
        }
        setMode(c.mode);
        const std::string payload = run(5);
        // The offset skips the time item and the one target item.
        const std::string afterTargets = payload.substr(kTimeItem + kTargetItem);
        if (c.item.empty()) {
            // Without a hand item, either nothing follows the target or the next item has a type
            // other than 9.
            EXPECT_TRUE(afterTargets.empty() || afterTargets[0] != 9);
        } else {
            ASSERT_GE(afterTargets.size(), kHandItem);
            EXPECT_EQ(hexOf(afterTargets.substr(0, kHandItem)), hexOf(c.item));
        }
    }
}

// The part detector's items come first, whatever the types; a type outside
// the item table is left out and told once.
TEST_F(MessageTaskTest, DetectorTypesOutsideTheTableAreLeftOutAndToldOnce) {
    const ScoredBBox<float> box{0.5f, {0.1f, 0.1f, 0.2f, 0.3f}};
    // The part history has two heads and the unmapped type 0x2000; the class history has type 0x2
    // (item 3) and two of the unmapped type 0x40.
    DetectorRoisHistory::Instance()->append(50, DetectorRoisHistory::kPartDetectorRois,
                                            {{kHead, {box, box}}, {0x2000, {box}}});
    DetectorRoisHistory::Instance()->append(50, DetectorRoisHistory::kClassDetectorRois,
                                            {{0x2, {box}}, {0x40, {box, box}}});
    LogCapture log;
    for (int pass = 0; pass < 2; ++pass) {
        const std::string payload = run(pass);
        // Only the two heads and the one 0x2 box remain, giving three items: 7, 7, then 3. The
        // same histories serve both passes, yet each unknown type is logged once.
        ASSERT_EQ(payload.size(), kTimeItem + 3 * kDetectionItem);
        EXPECT_EQ(static_cast<uint8_t>(payload[kTimeItem]), 7);
        EXPECT_EQ(static_cast<uint8_t>(payload[kTimeItem + kDetectionItem]), 7);
        EXPECT_EQ(static_cast<uint8_t>(payload[kTimeItem + 2 * kDetectionItem]), 3);
    }
    EXPECT_EQ(log.find("detector type 0x2000 has no item type", google::GLOG_ERROR).size(), 1u);
    EXPECT_EQ(log.find("detector type 0x40 has no item type", google::GLOG_ERROR).size(), 1u);
}

// More detections than one packet carries: the list stops before the limit,
// still goes out to both receivers, and says so once.
TEST_F(MessageTaskTest, ItemsPastTheLargestPayloadAreLeftOutWithOneError) {
    const size_t kBoxes = 2200;  // 10 + 2200 * 30 bytes would be 66010
    const std::vector<ScoredBBox<float>> many(kBoxes, ScoredBBox<float>{0.5f, {0.1f, 0.1f, 0.2f, 0.3f}});
    // An empty part history leaves only the class boxes to count.
    DetectorRoisHistory::Instance()->append(60, DetectorRoisHistory::kPartDetectorRois, {});
    DetectorRoisHistory::Instance()->append(60, DetectorRoisHistory::kClassDetectorRois, {{kHuman, many}});
    const auto client = connectClient();
    LogCapture log;
    const std::string payload = run(9);
    // With the 65535-byte limit that the log text names, (65535 − 10) / 30 = 2184 items fit,
    // making 65530 bytes. The remaining 2200 − 2184 = 16 items are reported as left out.
    const size_t fits = (TaskMessage::kMaxPayload - kTimeItem) / kDetectionItem;
    EXPECT_EQ(payload.size(), kTimeItem + fits * kDetectionItem);
    EXPECT_EQ(client->read(payload.size()), payload);
    EXPECT_EQ(
        log.find(std::to_string(kBoxes - fits) + " items past 65535 bytes are left out", google::GLOG_ERROR)
            .size(),
        1u);
    // This empty history replaces the 2200 boxes so that later tests do not send them.
    DetectorRoisHistory::Instance()->append(61, DetectorRoisHistory::kClassDetectorRois, {});
}

// The task sends on every frame it is run on, enabled or not; a frame with a
// negative id sends nothing; while the transceiver holds its packets the
// private clients still get theirs.
TEST_F(MessageTaskTest, SendsOnEveryFrameItIsRunOn) {
    // With both histories empty, every payload here is just the time item.
    DetectorRoisHistory::Instance()->append(70, DetectorRoisHistory::kPartDetectorRois, {});
    DetectorRoisHistory::Instance()->append(70, DetectorRoisHistory::kClassDetectorRois, {});
    const auto client = connectClient();
    // Eight bytes of ts, lowest first, after the item head; this is the same layout as the time
    // item of the first test.
    const auto timeItem = [](int64_t ts) {
        std::string s = unhex("00 08");
        for (int i = 0; i < 8; ++i)
            le::append8(s, static_cast<uint8_t>(static_cast<uint64_t>(ts) >> (8 * i)));
        return s;
    };

    // Disabling the task does not stop its sending.
    task->enabled(false);
    EXPECT_EQ(run(101), timeItem(101));
    EXPECT_EQ(client->read(kTimeItem), timeItem(101));
    task->enabled(true);

    // Nothing from the negative frame: the next message on both ends is the
    // frame after it.
    task->run_once(frame(-1, 102));
    // The next message on both ends is frame 103, which shows that frame −1 sent nothing to
    // either.
    EXPECT_EQ(run(103), timeItem(103));
    EXPECT_EQ(client->read(kTimeItem), timeItem(103));

    // While the transceiver's sending is off, the private client still gets frame 104. The results
    // count then grows by one only, for 105, so 104 was not delivered later either.
    const size_t before = results().size();
    TransceiverLocal::Instance()->set_send_enabled(false);
    task->run_once(frame(++fid, 104));
    TransceiverLocal::Instance()->set_send_enabled(true);
    EXPECT_EQ(client->read(kTimeItem), timeItem(104));
    EXPECT_EQ(run(105), timeItem(105));
    EXPECT_EQ(results().size(), before + 1) << "the held packet never reached the camera";
    EXPECT_EQ(client->read(kTimeItem), timeItem(105));
}

TEST_F(MessageTaskTest, AFrameWithoutItsTimeThrows) {
    TaskDependency depend = frame(1);
    // Erasing entry 1 makes the frame's time lookup throw std::out_of_range.
    depend.id8resVec[0].mapIn.erase(1);
    EXPECT_THROW(task->run_once(depend), std::out_of_range);
}

using MessageTaskDeathTest = MessageTaskTest;

TEST_F(MessageTaskDeathTest, BrokenContractsAreFatal) {
    // The threadsafe style runs each death statement in a fresh run of the test binary, away from
    // the parent's server and singleton threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(task->run_once(TaskDependency()), "Check failed: not depend.id8resVec.empty\\(\\) ");
    TaskDependency depend = frame(1);
    // Entry 1 holds a detection object where the time belongs, which is a fatal type mismatch.
    depend.id8resVec[0].mapIn[1] = std::make_shared<DetectorClassRois>();
    EXPECT_DEATH(task->run_once(depend), "TaskMessage.cpp:[0-9]+:run_once: not registered or wrong type");
    // get_tlv_dettype fails a CHECK on an unmapped type, whereas find_tlv_dettype returns a false
    // value.
    EXPECT_DEATH(get_tlv_dettype(0x2000),
                 "Check failed: smapTlvmap.find\\(dtype\\) != smapTlvmap.end\\(\\) ");
}

// The item type of each detector type, as the receivers tell items apart.
TEST(FrameTlvTest, DetectorTypesMapToTheirItemTypes) {
    const struct {
        uint64_t type;
        int item;
    } kCases[] = {{0x1, 2}, {0x2, 3}, {0x4, 4}, {0x8, 5}, {0x400, 6}, {0x800, 7}, {0x1000, 8}};
    for (const auto& c : kCases) {
        EXPECT_EQ(get_tlv_dettype(c.type), c.item) << c.type;
        EXPECT_EQ(find_tlv_dettype(c.type), c.item) << c.type;
    }
    // The lookup is by exact value: zero, unmapped bits, and 0x1001 (two mapped bits combined) all
    // have no item type.
    for (const uint64_t other : {uint64_t(0), uint64_t(0x10), uint64_t(0x2000), uint64_t(0x1001)}) {
        EXPECT_FALSE(find_tlv_dettype(other)) << other;
    }
}

TEST(BoxDistanceTest, EachEstimateOnOneBox) {
    // Worked numbers: width × distance is 0.2 × 119.760475 = 23.952095 for the human estimate, so
    // the 0.25-wide body above gives 95.8084. The cat estimate goes by height: 0.4 × 59.880238 =
    // 23.952095, and the 0.7-high body gives 34.21728.
    const BoundBox<float> box{0.1f, 0.2f, 0.3f, 0.6f};  // 0.2 wide, 0.4 high
    const struct {
        const char* name;
        float (*f)(const BoundBox<float>&);
        int code;
        float want;
    } kCases[] = {
        {"face", get_distance_of_bbox_face, 6, 58.23721f},
        {"head", get_distance_of_bbox_head, 7, 85.660904f},
        {"hand", get_distance_of_bbox_hand, 8, 27.925529f},
        {"cat", get_distance_of_bbox_cat, 3, 59.880238f},
        {"dog", get_distance_of_bbox_dog, 4, 89.82036f},
        {"horse", get_distance_of_bbox_horse, 5, 254.491f},
        {"human", get_distance_of_bbox_human, 2, 119.760475f},
        {"general", get_distance_of_bbox_general, 100, 44.91018f},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.f(box), c.want);
        EXPECT_EQ(get_distance_of_bbox(c.code, box), c.want);
    }
    // Codes outside the table fall back to the general estimate.
    for (const int other : {0, 1, 9, -1}) EXPECT_EQ(get_distance_of_bbox(other, box), 44.91018f) << other;
    EXPECT_EQ(get_factor_of_distance_prediction(), 1.0f);
}

TEST(BoxDistanceTest, AZeroBoxIsInfinitelyFarAndScoresOne) {
    // A box of zero width and height yields a positive infinite distance for every code, and that
    // distance scores at the top of both ramps.
    const BoundBox<float> zero{0.5f, 0.5f, 0.5f, 0.5f};
    for (const int code : {2, 3, 4, 5, 6, 7, 8, 100}) {
        const float d = get_distance_of_bbox(code, zero);
        EXPECT_TRUE(std::isinf(d) && d > 0) << code;
        EXPECT_EQ(get_distance_score_of_bbox(d), 1.0f) << code;
        EXPECT_EQ(get_distance_score_of_target(d), 1.0f) << code;
    }
}

// The box score is 0 below 40 and rises as (d − 40) / 10 to 1 at 50; for example, 47.5 gives 0.75.
// The target score is 0 below 55, then follows (d − 50) / 10 from 0.5 at 55 up to 1 at 60. NaN
// scores 1 on both ramps.
TEST(BoxDistanceTest, ScoresRampBetweenTheirBounds) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float d;
        float box, target;
    } kCases[] = {
        {39.9f, 0.0f, 0.0f}, {45.0f, 0.5f, 0.0f}, {47.5f, 0.75f, 0.0f}, {50.0f, 1.0f, 0.0f},
        {54.9f, 1.0f, 0.0f}, {55.0f, 1.0f, 0.5f}, {57.0f, 1.0f, 0.7f},  {59.0f, 1.0f, 0.9f},
        {60.0f, 1.0f, 1.0f}, {nan, 1.0f, 1.0f},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(get_distance_score_of_bbox(c.d), c.box) << c.d;
        EXPECT_EQ(get_distance_score_of_target(c.d), c.target) << c.d;
    }
}

}  // namespace
