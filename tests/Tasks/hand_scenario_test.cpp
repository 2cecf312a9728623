// Gestures end to end: vordad beside the device simulator in lock-step, a
// scripted scene of people raising their hands, judged on what the simulated
// camera receives and on the service's log.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kelo_core/BoundBox.h"
#include "kelo_core/LittleEndian.h"
#include "support/ClosedLoop.h"
#include "support/Eventually.h"
#include "support/Sanitizers.h"

namespace {

using closedloop::ClosedLoop;

// Real time allowed for the service's start and for each awaited step; a
// sanitized service is several times slower.
constexpr int kStepMs = 30000;  // stretched by the test slow-down factor
// Command set of the AI's messages to the camera, as matched by fromAi.
constexpr int kAiSet = 4;
constexpr int kWorkModeNotify = 14;
constexpr int kFrameResult = 6;
constexpr int kHandposeZoom = 470;
constexpr int kDynamicZoomWord = 60;
// Type and exact length (17) of the hand-tracking item inside a per-frame result.
constexpr uint8_t kHandTrackingItem = 9;
// Mode byte sent with the set-work-mode command to enter hand tracking.
constexpr uint8_t kHandTrackingMode = 3;
// The factory hand-pose option: the palm selects, the L pose zooms.
constexpr int kPalm = 3;
constexpr int kLPose = 4;

// Keeps the received packets sent from the AI to the camera in the AI command set with the given
// id, leaving out acks.
std::vector<devsim::SimPacket> fromAi(const devsim::PacketLink& router, int cmdid) {
    std::vector<devsim::SimPacket> out;
    for (const auto& p : router.received()) {
        if (p.sender == devsim::kDevAi && p.receiver == devsim::kDevCamera && p.cmdset == kAiSet &&
            p.cmdid == cmdid && p.pktType != devsim::kAck)
            out.push_back(p);
    }
    return out;
}

// The work modes the camera was told, in order.
std::vector<int> modesTold(const devsim::PacketLink& router) {
    std::vector<int> out;
    for (const auto& p : fromAi(router, kWorkModeNotify)) {
        // Empty payloads are skipped. The mode is the payload's first byte, read as unsigned.
        if (!p.payload.empty()) out.push_back(static_cast<uint8_t>(p.payload[0]));
    }
    return out;
}

// The hand-tracking item of a per-frame result, if it has one.
struct HandItem {
    bool valid = false;
    BoundBox<float> box;
};
// Walks the payload as type-length-value items: a type byte, a length byte, then that many bytes.
// An item that runs past the end stops the walk with no result.
std::optional<HandItem> handItemOf(const std::string& payload) {
    const auto* p = reinterpret_cast<const uint8_t*>(payload.data());
    size_t at = 0;
    while (at + 2 <= payload.size()) {
        const uint8_t type = p[at], length = p[at + 1];
        if (at + 2 + length > payload.size()) return std::nullopt;
        // The hand item's value is 1 validity byte followed by four little-endian floats, 17 bytes
        // in all. The floats start at payload offsets at+3, at+7, at+11 and at+15.
        if (type == kHandTrackingItem && length == 17) {
            HandItem item;
            item.valid = p[at + 2] != 0;
            item.box = {le::getF32(p + at + 3), le::getF32(p + at + 7), le::getF32(p + at + 11),
                        le::getF32(p + at + 15)};
            return item;
        }
        // Skips any other item. For example, an item of length 4 at offset 0 puts the next item at
        // offset 6.
        at += 2 + length;
    }
    return std::nullopt;
}

// A gesture of the given type, made with hand 1 or 0 and held from `from` to `to` seconds of scene
// time.
devsim::Scene::Gesture gesture(double from, double to, int hand, int type) {
    devsim::Scene::Gesture g;
    g.when = {from, to};
    g.hand = hand;
    g.gesture = type;
    return g;
}

TEST(HandScenario, APalmBesideTheFaceSelectsThePersonAndASecondCancels) {
    devsim::Scene scene;
    auto person = closedloop::person(1, {{0, 0, -2}});
    // Two palms: the first (1–3 s) selects the person and the second (6–8 s) cancels.
    person.gestures = {gesture(1.0, 3.0, 1, kPalm), gesture(6.0, 8.0, 1, kPalm)};
    scene.subjects.push_back(person);
    ClosedLoop loop({VORDAD_PATH, DEPLOY_DIR, scene, true, {}, {}});

    EXPECT_TRUE(
        loop.service().waitForOutput("target is selected successfully. set mode -> tracking.", kStepMs * 2))
        << loop.service().output();
    EXPECT_TRUE(eventually(
        [&] {
            const auto modes = modesTold(loop.router());
            return !modes.empty() && modes.back() == 2;
        },
        kStepMs));
    // Selection must come before the second palm starts at 6 s, so it was the first palm that
    // selected.
    ASSERT_LT(ClosedLoop::frame_time(loop.frames()), 6.0) << "selected too late for the scene";
    EXPECT_TRUE(
        loop.service().waitForOutput("target is cancelled successfully. set mode -> normal.", kStepMs * 4))
        << loop.service().output();
    EXPECT_TRUE(eventually(
        [&] {
            const auto modes = modesTold(loop.router());
            return !modes.empty() && modes.back() == 0;
        },
        kStepMs));
    loop.finish();
    // Every exchanged packet decoded.
    EXPECT_EQ(loop.router().decodeFailures(), 0);
}

TEST(HandScenario, TwoHandsMovingApartZoomTheCameraIn) {
    // Two people 20 degrees apart raise their inner hands in the L pose, hold
    // still while it is recognised, then walk apart.
    devsim::Scene scene;
    // The people start at −10 and +10 degrees and stay there until 2.5 s. They reach −20 and +20
    // at 5 s, while the L pose lasts from 0.5 to 6 s.
    auto left = closedloop::person(1, {{0, -10, -2}, {2.5, -10, -2}, {5.0, -20, -2}});
    left.gestures = {gesture(0.5, 6.0, 1, kLPose)};
    auto right = closedloop::person(2, {{0, 10, -2}, {2.5, 10, -2}, {5.0, 20, -2}});
    right.gestures = {gesture(0.5, 6.0, 0, kLPose)};
    scene.subjects = {left, right};
    ClosedLoop loop({VORDAD_PATH, DEPLOY_DIR, scene, true, {}, {}});

    EXPECT_TRUE(loop.service().waitForOutput("(handpose) Enter dynamic handpose action.", kStepMs * 2))
        << loop.service().output();
    const auto zoomsIn = [&] {
        for (const auto& p : fromAi(loop.router(), kHandposeZoom)) {
            // A zoom-in is an 8-byte payload with a float factor above 1 at offset 0 and the word
            // 60 at offset 4.
            if (p.payload.size() == 8 && le::getF32(p.payload, 0) > 1.0f &&
                static_cast<int32_t>(le::get32(p.payload, 4)) == kDynamicZoomWord)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(eventually(zoomsIn, kStepMs * 2)) << loop.service().output();
    loop.finish();
    EXPECT_EQ(loop.router().decodeFailures(), 0);
}

TEST(HandScenario, InHandTrackingARaisedHandIsFollowedAndReported) {
    devsim::Scene scene;
    auto person = closedloop::person(1, {{0, 4, -2}});
    // Gesture type 0 is held for the whole 60 s.
    person.gestures = {gesture(0.0, 60.0, 1, 0)};
    scene.subjects.push_back(person);
    ClosedLoop loop({VORDAD_PATH, DEPLOY_DIR, scene, true, {}, {}});
    // Waits for the frame at 1 s of scene time before switching modes.
    ASSERT_TRUE(loop.wait_for_frame(ClosedLoop::frame_at(1.0), kStepMs)) << loop.service().output();
    // The payload is the hand-tracking mode byte followed by two zero bytes.
    const auto seq =
        loop.send_ai_command(closedloop::kSetWorkMode, std::string{char(kHandTrackingMode), 0, 0});
    ASSERT_TRUE(seq.has_value());
    devsim::SimPacket answer;
    ASSERT_TRUE(loop.wait_for_answer(*seq, kStepMs, &answer)) << loop.service().output();
    // A single zero byte is the accepting answer; any other answer fails as refused.
    ASSERT_EQ(answer.payload, std::string(1, '\0')) << "hand tracking refused\n" << loop.service().output();

    const auto validItem = [&]() -> std::optional<HandItem> {
        for (const auto& p : fromAi(loop.router(), kFrameResult)) {
            const auto item = handItemOf(p.payload);
            if (item && item->valid) return item;
        }
        return std::nullopt;
    };
    ASSERT_TRUE(eventually([&] { return validItem().has_value(); }, kStepMs * 2)) << loop.service().output();
    // Scans the frame results again and takes the first valid hand item.
    const HandItem item = *validItem();
    // The box must be non-empty and lie within the frame horizontally.
    EXPECT_GT(item.box.area(), 0.0f);
    EXPECT_GE(item.box.x0, 0.0f);
    EXPECT_LE(item.box.x1, 1.0f);
    EXPECT_TRUE(loop.service().waitForOutput("Hand Target Refound.", kStepMs)) << loop.service().output();
    // Followed: the gimbal turns towards the hand on the person's right.
    const uint64_t from = loop.frames();
    // Sixty more frames give the gimbal time to turn.
    ASSERT_TRUE(loop.wait_for_frame(from + 60, kStepMs * 2)) << loop.service().output();
    const auto frames = loop.finish();
    ASSERT_FALSE(frames.empty());
    // The person stands at +4 degrees, and the last frame's pan must exceed 0.5.
    EXPECT_GT(frames.back().pan, 0.5) << "the gimbal did not follow the hand";
    EXPECT_EQ(loop.router().decodeFailures(), 0);
}

}  // namespace
