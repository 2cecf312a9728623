// The gesture engine: the areas near faces, hand binding and allowed types,
// the per-hand records and their votes, static and two-hand gestures with
// their actions, and the 455 and 470 packets the camera gets.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Device/WorkModeManager.h"
#include "HandposeFixture.h"
#include "Mix/commif.h"
#include "TaskFunc/TargetTraceManager.h"
#include "Tasks/HandposeActionManager.h"
#include "Tasks/TaskController.h"
#include "Tasks/TaskTracker.h"
#include "support/Eventually.h"
#include "support/Hex.h"
#include "support/LogCapture.h"

namespace {

// Trace type values for faces and hands. They are passed as the first argument of every
// TargetTrace built below.
constexpr uint64_t kFace = 0x400, kHand = 0x1000;

// Each call makes a new argument object, so no two traces share one. A capacity of 50 leaves room
// for every append a test makes, which is at most twelve.
std::shared_ptr<TargetTraceArgs> traceArgs() {
    auto a = std::make_shared<TargetTraceArgs>();
    a->Target_TraceCapacity = 50;
    a->Target_ToValidFrames = 1;
    return a;
}

// Each trace starts with one box and an empty image pointer. The classifier below ignores the
// image, so only the box matters. Later boxes are added with append, numbered from 2 on.
std::shared_ptr<TargetTrace> trace(uint64_t type, uint32_t id, const BoundBox<float>& box) {
    return std::make_shared<TargetTrace>(type, id, 1, std::weak_ptr<ImageBase>(), box, traceArgs());
}

// Area factors are counted in face widths and heights from the face centre (dynamic 5/2/4, static
// 3/1.5/2). Static detection needs 3 of 5 analysed votes and dynamic 3 of 4. LedNumbers 3 is the
// progress divisor; it must lie between 1 and Dy_MinSamplesForDetected, as the tunables test
// shows.
HandposeTraceParam baseParams() {
    HandposeTraceParam p;
    p.Capacity = 30;
    p.Dy_LrLimitFactor = 5;
    p.Dy_UpLimitFactor = 2;
    p.Dy_DownLimitFactor = 4;
    p.Dy_AnalyzeSamples = 4;
    p.Dy_MinSamplesForDetected = 3;
    p.Dy_MinSamplesForExited = 1;
    p.St_LrLimitFactor = 3;
    p.St_UpLimitFactor = 1.5f;
    p.St_DownLimitFactor = 2;
    p.St_AnalyzeSamples = 5;
    p.St_MinSamplesForDetected = 3;
    p.St_MinSamplesForExited = 1;
    p.LedNumbers = 3;
    return p;
}

// Turns gestures on with a zoom ratio of 2.5 and the given type-to-action map. The per-action
// switches keep their defaults, and each test sets the ones it needs.
AiHandposeOptionData option(std::map<int32_t, int32_t> map) {
    AiHandposeOptionData d;
    d.enable = true;
    d.handpose_zoom_ratio = 2.5f;
    d.action_map = std::move(map);
    return d;
}

// A face and a person around it; hands beside the face lie in both areas.
const BoundBox<float> kFaceBox(0.45f, 0.2f, 0.53f, 0.32f);
// The person box spans the face and reaches x 0.38 on the left and 0.6 on the right.
const BoundBox<float> kPerson(0.38f, 0.15f, 0.6f, 0.95f);
// Static area of kFaceBox: the centre is (0.49, 0.26), the width 0.08 and the height 0.12. That
// gives x from 0.25 to 0.73 and y from 0.08 to 0.50. Both hand boxes lie wholly inside it.
const BoundBox<float> kHandRight(0.56f, 0.24f, 0.6f, 0.3f);
const BoundBox<float> kHandLeft(0.38f, 0.24f, 0.42f, 0.3f);

// The engine is rebuilt for each test, with a fresh copy of the base parameters and an empty gap
// record.
class HandposeEngine : public HandposeFixture {
protected:
    void SetUp() override {
        HandposeFixture::SetUp();
        params = std::make_shared<HandposeTraceParam>(baseParams());
        // The first callback returns the fixture's params object, so fields a test changes after
        // SetUp reach the engine. The second records each pipe and gap in call order, for the
        // dynamic test to compare.
        engine = HandposeActionManager::create(
            {[this] { return std::shared_ptr<const HandposeTraceParam>(params); },
             [this](const std::string& pipe, int gap) { gaps.emplace_back(pipe, gap); }});
        // Cleared after the engine is built, so the target_num checks count only targets set by
        // the test itself.
        commif::clear();
    }

    // One frame: the classifier answers `types` by hand id (0 when missing).
    void frame(const std::vector<std::shared_ptr<TargetTrace>>& hands,
               const std::vector<std::shared_ptr<TargetTrace>>& faces, std::map<uint32_t, int> types) {
        // Keys each hand's latest top-left corner to the type the test wants for its id. An id
        // missing from types reads as 0. Two hands with the same corner would share one type.
        std::map<std::pair<float, float>, int> byBox;
        for (const auto& h : hands) byBox[{h->latest_box().x0, h->latest_box().y0}] = types[h->id];
        // No image is given: the classifier below looks types up by box alone.
        engine->update(
            nullptr,
            [&](const std::shared_ptr<ImageBase>&, const BoundBox<float>& b) {
                // operator[] yields 0 for any box that is not a hand's latest box, so such a box
                // is classified as type 0.
                return byBox[{b.x0, b.y0}];
            },
            hands, faces);
    }

    // Linear search over the engine's records. It returns nullptr when the id has none.
    std::shared_ptr<HandposeTrace> traceOf(uint32_t id) const {
        for (const auto& t : engine->traces)
            if (t->id == id) return t;
        return nullptr;
    }

    // Shared with the engine's parameter callback; a test edits it in place.
    std::shared_ptr<HandposeTraceParam> params;
    std::shared_ptr<HandposeActionManager> engine;
    // Every (pipe, gap) the engine asked for, oldest first.
    std::vector<std::pair<std::string, int>> gaps;
};

}  // namespace

TEST_F(HandposeEngine, AreasAroundFacesFollowTheFactors) {
    struct Case {
        const char* name;
        bool dynamic;
        BoundBox<float> expected;
    };
    // Face (0.4, 0.2)-(0.5, 0.4): width 0.1, height 0.2, centre (0.45, 0.3).
    const BoundBox<float> face(0.4f, 0.2f, 0.5f, 0.4f);
    // Dynamic example: x is 0.45 ± 5 × 0.1, so -0.05 to 0.95; y runs from 0.3 − 2 × 0.2 = -0.1 to
    // 0.3 + 4 × 0.2 = 1.1. The areas are not clipped to the frame.
    const Case cases[] = {
        {"static: 3 widths each side, 1.5 heights up, 2 down", false, {0.15f, 0.0f, 0.75f, 0.7f}},
        {"dynamic: 5 widths each side, 2 heights up, 4 down", true, {-0.05f, -0.1f, 0.95f, 1.1f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two faces, but only the first area is checked, so the areas keep the order of the faces.
        const auto faces =
            std::vector<std::shared_ptr<TargetTrace>>{trace(kFace, 1, face), trace(kFace, 2, kFaceBox)};
        const auto areas =
            c.dynamic ? engine->get_allowed_dy_area(faces) : engine->get_allowed_st_area(faces);
        ASSERT_EQ(areas.size(), 2u);
        EXPECT_NEAR(areas[0].x0, c.expected.x0, 1e-5);
        EXPECT_NEAR(areas[0].y0, c.expected.y0, 1e-5);
        EXPECT_NEAR(areas[0].x1, c.expected.x1, 1e-5);
        EXPECT_NEAR(areas[0].y1, c.expected.y1, 1e-5);
    }
    // No faces give no areas.
    EXPECT_TRUE(engine->get_allowed_st_area({}).empty());
}

TEST_F(HandposeEngine, AHandIsAllowedWhenMoreThanSevenTenthsLieInOneArea) {
    const BoundBox<float> area(0, 0, 1, 1), other(2, 0, 3, 1);
    struct Case {
        const char* name;
        BoundBox<float> hand;
        std::vector<BoundBox<float>> areas;
        bool allowed;
    };
    // The hands are 0.2 wide. At x 0.85 to 1.05, 0.15 of the width is inside (0.75); at 0.8667,
    // 0.1333 is inside (0.667); at 0.9 it is half. So the cut lies between two thirds and three
    // quarters. Being inside any one listed area suffices.
    const Case cases[] = {
        {"wholly inside", {0.2f, 0.2f, 0.4f, 0.4f}, {area}, true},
        {"three quarters inside", {0.85f, 0.2f, 1.05f, 0.4f}, {area}, true},
        {"two thirds inside", {0.8667f, 0.2f, 1.0667f, 0.4f}, {area}, false},
        {"half inside", {0.9f, 0.2f, 1.1f, 0.4f}, {area}, false},
        {"inside the second area", {2.2f, 0.2f, 2.4f, 0.4f}, {area, other}, true},
        {"no areas", {0.2f, 0.2f, 0.4f, 0.4f}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HandposeActionManager::is_this_hand_allowed(c.hand, c.areas), c.allowed);
    }
}

TEST_F(HandposeEngine, AHandBindsToTheFaceWithTheNearestCentre) {
    const BoundBox<float> left(0.1f, 0.1f, 0.2f, 0.2f), right(0.5f, 0.1f, 0.6f, 0.2f);
    struct Case {
        const char* name;
        BoundBox<float> hand;
        bool bound;
        BoundBox<float> face;
    };
    // Face centres are at x 0.15 and 0.55. A hand centred at 0.425 is 0.125 from the right face
    // and 0.275 from the left. The half-way hand at 0.35 is 0.2 from both, and the tie goes to the
    // first face in the list.
    const Case cases[] = {
        {"nearer the right face", {0.4f, 0.1f, 0.45f, 0.2f}, true, right},
        {"nearer the left face", {0.25f, 0.1f, 0.3f, 0.2f}, true, left},
        {"half way: the first face", {0.325f, 0.1f, 0.375f, 0.2f}, true, left},
    };
    const auto faces =
        std::vector<std::shared_ptr<TargetTrace>>{trace(kFace, 1, left), trace(kFace, 2, right)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto face = engine->get_bind_face_box(c.hand, faces);
        ASSERT_TRUE(face);
        EXPECT_EQ(*face, c.face);
    }
    // With no faces there is no face to bind to.
    EXPECT_FALSE(engine->get_bind_face_box({0.1f, 0.1f, 0.2f, 0.2f}, {}));
}

TEST_F(HandposeEngine, AllowedTypesFollowTheOption) {
    // Type 1 selects, 2 and 4 zoom (2 is the smaller), 3 records, 5 does nothing.
    const std::map<int32_t, int32_t> map{{1, 1}, {2, 2}, {3, 3}, {4, 2}, {5, 0}};
    struct Case {
        const char* name;
        bool enable, selection, zoom, record, dynamicZoom;
        std::unordered_set<int32_t> st, dy;
    };
    // With enable off, every set is empty whatever the action switches say. The dynamic set holds
    // only the zoom type, and only when dynamic zoom is on.
    const Case cases[] = {
        {"gestures off", false, true, true, true, true, {}, {}},
        {"everything on", true, true, true, true, true, {1, 2, 3}, {2}},
        {"selection only", true, true, false, false, false, {1}, {}},
        {"zoom only", true, false, true, false, false, {2}, {}},
        {"recording only", true, false, false, true, false, {3}, {}},
        {"dynamic zoom only", true, false, false, false, true, {}, {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AiHandposeOptionData d = option(map);
        d.enable = c.enable;
        d.enable_target_selection = c.selection;
        d.enable_zoom = c.zoom;
        d.enable_record = c.record;
        d.enable_dynamic_zoom = c.dynamicZoom;
        setOption(d);
        EXPECT_EQ(engine->get_allowed_types(false), c.st);
        EXPECT_EQ(engine->get_allowed_types(true), c.dy);
    }
    // Zoom is switched on, but the cleared map leaves no type bound to it.
    AiHandposeOptionData none = option({{1, 2}});
    none.action_map.clear();
    none.enable_zoom = none.enable_dynamic_zoom = true;
    setOption(none);
    EXPECT_TRUE(engine->get_allowed_types(false).empty()) << "no type bound to the action";
}

TEST_F(HandposeEngine, HandsGetTracesOnlyNearFacesAndAreGatedByTheirLastPlace) {
    AiHandposeOptionData d = option({{7, 1}});
    d.enable_target_selection = true;
    setOption(d);
    const auto face = trace(kFace, 1, kFaceBox);
    const auto hand = trace(kHand, 4, kHandRight);
    // Lies far below the face, outside every area.
    const auto far = trace(kHand, 5, {0.0f, 0.9f, 0.02f, 0.95f});

    frame({hand, far}, {}, {{4, 7}, {5, 7}});
    EXPECT_TRUE(engine->traces.empty()) << "no faces, no traces";

    // Only the near hand gets a record, and the record is bound to the face's box.
    frame({hand, far}, {face}, {{4, 7}, {5, 7}});
    ASSERT_EQ(engine->traces.size(), 1u) << "the far hand gets none";
    EXPECT_EQ(traceOf(4)->get_snapshot().handpose_type, 7);
    ASSERT_TRUE(traceOf(4)->get_snapshot().face_box);
    EXPECT_EQ(*traceOf(4)->get_snapshot().face_box, kFaceBox);

    // Out of every area: still classified, since it was inside last time.
    hand->append(2, {}, {0.0f, 0.9f, 0.04f, 0.96f});
    frame({hand}, {face}, {{4, 7}});
    EXPECT_EQ(traceOf(4)->get_snapshot().handpose_type, 7);
    // Back inside: not classified, since it was outside last time.
    hand->append(3, {}, kHandRight);
    // Now the previous place was outside, so this frame is neither classified nor bound to a face.
    frame({hand}, {face}, {{4, 7}});
    EXPECT_EQ(traceOf(4)->get_snapshot().handpose_type, 0);
    EXPECT_FALSE(traceOf(4)->get_snapshot().face_box);
    // The hand trace gone: its record leaves.
    frame({}, {face}, {});
    EXPECT_TRUE(engine->traces.empty());
}

TEST_F(HandposeEngine, ATraceKeepsCapacitySnapshots) {
    // Set before the first frame, so the record is made with room for 10 snapshots.
    params->Capacity = 10;
    setOption(option({}));
    const auto face = trace(kFace, 1, kFaceBox);
    const auto hand = trace(kHand, 4, kHandRight);
    for (int i = 0; i < 10; ++i) frame({hand}, {face}, {});
    ASSERT_EQ(traceOf(4)->snapshots.size(), 10u);
    // The front snapshot is the oldest; the mark shows whether it is dropped next.
    traceOf(4)->snapshots.front().handpose_type = 99;  // marks the oldest
    frame({hand}, {face}, {});
    EXPECT_EQ(traceOf(4)->snapshots.size(), 10u);
    EXPECT_NE(traceOf(4)->snapshots.front().handpose_type, 99) << "the eleventh append drops the oldest";
}

TEST_F(HandposeEngine, VotesPickTheMostCommonTypeAndTheSmallerOnATie) {
    // Both types are allowed, since select and zoom are both on.
    AiHandposeOptionData d = option({{5, 1}, {7, 2}});
    d.enable_target_selection = d.enable_zoom = true;
    setOption(d);
    params->St_AnalyzeSamples = 6;
    // The threshold is set so high that no vote count here reaches it, so no action runs.
    params->St_MinSamplesForDetected = 100;  // no action here
    const auto face = trace(kFace, 1, kFaceBox);
    const auto hand = trace(kHand, 4, kHandRight);
    struct Step {
        int type;
        int32_t stType, stCount;
    };
    // The first snapshot runs no statistics.
    const Step steps[] = {{7, 0, 0}, {7, 7, 2}, {5, 7, 2}, {7, 7, 3}, {5, 7, 3}, {5, 5, 3}};
    for (const Step& s : steps) {
        frame({hand}, {face}, {{4, s.type}});
        EXPECT_EQ(traceOf(4)->st_type, s.stType);
        EXPECT_EQ(traceOf(4)->st_count, s.stCount);
    }
}

TEST_F(HandposeEngine, AStaticGestureSelectsOnceThenCancelsAfterItWasLeft) {
    AiHandposeOptionData d = option({{7, 1}});
    d.enable_target_selection = true;
    setOption(d);
    // A person box around the face, for the selection to pick as its target.
    classDetections({{1, {ScoredBBox<float>(0.9f, kPerson)}}});
    ASSERT_TRUE(WorkModeManager::Instance()->set_mode_sync(WorkModeEnum::NORMAL, 0, false, true, nullptr));
    const auto face = trace(kFace, 1, kFaceBox);
    const auto hand = trace(kHand, 4, kHandRight);
    LogCapture log;
    // Counted before the frames, so the payload indices below address this test's reports.
    const size_t reports = countOf(HandposeActionManager::kReportCmd);

    // Born at frame 1, detected and acted at frame 3.
    for (int f = 1; f <= 3; ++f) {
        frame({hand}, {face}, {{4, 7}});
        // St_MinSamplesForDetected is 3, so the third vote detects and acts. An action of 2 marks
        // a frame in which a static gesture acted.
        EXPECT_EQ(engine->get_last_result().action, f == 3 ? 2 : 0) << "frame " << f;
    }
    const auto payloads = payloadsOf(HandposeActionManager::kReportCmd);
    // Reports of frames 2 and 3. Only the acting frame carries a non-zero last byte.
    EXPECT_EQ(hexOf(payloads[reports + 1]), "00 00 00 00 00");
    EXPECT_EQ(hexOf(payloads[reports + 2]), "00 00 00 00 02");
    EXPECT_EQ(commif::target_num(), 1u);
    EXPECT_TRUE(log.contains("target is selected successfully. set mode -> tracking.", google::GLOG_WARNING));
    EXPECT_EQ(WorkModeManager::Instance()->get_mode(), WorkModeEnum::TRACKING);

    // Held on: no second action.
    for (int f = 0; f < 5; ++f) {
        frame({hand}, {face}, {{4, 7}});
        EXPECT_EQ(engine->get_last_result().action, 0);
    }
    // Down to one vote in five: the trace starts afresh.
    for (int f = 0; f < 4; ++f) frame({hand}, {face}, {{4, 0}});
    EXPECT_EQ(traceOf(4)->st_count, 0);
    EXPECT_FALSE(traceOf(4)->st_detected);
    // Shown again: the same gesture cancels the target. The emptied trace
    // gates its first snapshot by the whole frame, which lies in no area, so
    // the votes start a frame later.
    int acted = 0;
    for (int f = 0; f < 4; ++f) {
        frame({hand}, {face}, {{4, 7}});
        acted += engine->get_last_result().action == 2;
    }
    // Exactly one of the four frames acts. The same type toggles the selection off.
    EXPECT_EQ(acted, 1);
    EXPECT_EQ(commif::target_num(), 0u);
    EXPECT_TRUE(log.contains("target is cancelled successfully. set mode -> normal.", google::GLOG_WARNING));
    EXPECT_EQ(WorkModeManager::Instance()->get_mode(), WorkModeEnum::NORMAL);
}

TEST_F(HandposeEngine, OfTwoTracesDetectingInOneFrameOnlyTheFirstActs) {
    AiHandposeOptionData d = option({{7, 2}});
    d.enable_zoom = true;
    setOption(d);
    const auto face = trace(kFace, 1, kFaceBox);
    // Hand 9 comes first in the input, but the records are ordered by id.
    const auto left = trace(kHand, 9, kHandLeft), right = trace(kHand, 8, kHandRight);
    const size_t zooms = countOf(HandposeActionManager::kZoomCmd);
    for (int f = 0; f < 3; ++f) frame({left, right}, {face}, {{8, 7}, {9, 7}});
    ASSERT_EQ(engine->traces.size(), 2u);
    EXPECT_EQ(engine->traces[0]->id, 8u) << "ordered by id";
    // Both detect in the third frame, but only the first record acts; the second stays detected
    // without acting.
    EXPECT_TRUE(traceOf(8)->st_acted);
    EXPECT_TRUE(traceOf(9)->st_detected);
    EXPECT_FALSE(traceOf(9)->st_acted);
    // The second acts on the next frame, the token being free again.
    frame({left, right}, {face}, {{8, 7}, {9, 7}});
    EXPECT_TRUE(traceOf(9)->st_acted);
    const auto sent = payloadsOf(HandposeActionManager::kZoomCmd);
    // One zoom command per acting record.
    ASSERT_EQ(sent.size(), zooms + 2);
    // 2.5 (the option's ratio, below the camera's range 4), then -1.
    EXPECT_EQ(hexOf(sent[zooms]), "00 00 20 40 ff ff ff ff");
}

TEST_F(HandposeEngine, TwoHandsMovingApartZoomInAndTheModeEndsWithThem) {
    AiHandposeOptionData d = option({{5, 2}});
    d.enable_dynamic_zoom = true;
    setOption(d);
    const auto face = trace(kFace, 1, kFaceBox);
    // Hands 0.05 wide either side of the face, each moving out by a tenth of
    // the face width per frame: the distance grows by a fifth of it.
    const float w = kFaceBox.width();
    // A box 0.05 wide and 0.05 tall, centred at x = cx.
    const auto handAt = [&](float cx) { return BoundBox<float>(cx - 0.025f, 0.24f, cx + 0.025f, 0.29f); };
    const auto left = trace(kHand, 1, handAt(0.44f)), right = trace(kHand, 2, handAt(0.54f));
    const size_t zooms = countOf(HandposeActionManager::kZoomCmd);
    LogCapture log;
    for (int f = 0; f < 12; ++f) {
        // The first frame uses the boxes the traces were built with, and later frames append from
        // number 2.
        if (f > 0) {
            left->append(f + 1, {}, handAt(0.44f - 0.1f * w * f));
            right->append(f + 1, {}, handAt(0.54f + 0.1f * w * f));
        }
        frame({left, right}, {face}, {{1, 5}, {2, 5}});
        // Detected at the third frame; from then on the dynamic action runs.
        EXPECT_EQ(engine->dynamic_mode.load(), f >= 2) << "frame " << f + 1;
    }
    EXPECT_EQ(engine->get_last_result().action, 1);
    EXPECT_TRUE(log.contains("(handpose) Enter dynamic handpose action.", google::GLOG_WARNING));
    // Entering the dynamic mode switches off the tracker and controller tasks.
    EXPECT_FALSE(singleton_TaskTracker()->is_enabled());
    EXPECT_FALSE(singleton_TaskController()->is_enabled());
    // Entering sets a gap of 1 on both pipes, in this order.
    const std::vector<std::pair<std::string, int>> enter{{"PipeHP", 1}, {"PipePartD", 1}};
    EXPECT_EQ(gaps, enter);
    // A stop on entering, then the eighth distance (frame 10) on: zoom in.
    const auto sent = payloadsOf(HandposeActionManager::kZoomCmd);
    // Four commands: the stop on entering, then one zoom-in packet for each of frames 10, 11 and
    // 12.
    ASSERT_EQ(sent.size(), zooms + 4);
    EXPECT_EQ(hexOf(sent[zooms]), "00 00 00 00 00 00 00 00");
    for (size_t i = zooms + 1; i < zooms + 4; ++i) EXPECT_EQ(hexOf(sent[i]), "00 00 80 40 3c 00 00 00");
    EXPECT_TRUE(log.contains("(handpose) zooming -> 4x, dx=", google::GLOG_WARNING));

    // The hands gone: the all-zero report, the mode left with the configured steps.
    const size_t reports = countOf(HandposeActionManager::kReportCmd);
    // No hands at all ends the dynamic mode within this one frame.
    frame({}, {face}, {});
    EXPECT_FALSE(engine->dynamic_mode.load());
    EXPECT_TRUE(singleton_TaskTracker()->is_enabled());
    EXPECT_TRUE(singleton_TaskController()->is_enabled());
    // Leaving adds two more gaps, in the same pipe order as entering.
    EXPECT_EQ(gaps.size(), 4u);
    EXPECT_EQ(gaps[2].first, "PipeHP");
    EXPECT_EQ(gaps[3].first, "PipePartD");
    EXPECT_TRUE(log.contains("(handpose) Exit dynamic handpose action.", google::GLOG_WARNING));
    EXPECT_EQ(hexOf(payloadsOf(HandposeActionManager::kReportCmd)[reports]), "00 00 00 00 00");
}

TEST_F(HandposeEngine, TheReportCarriesTheLeadingTraceInProgressSteps) {
    struct Case {
        const char* name;
        HandposeActionManager::HandposeActionResult result;
        int divisor;
        const char* bytes;
    };
    // The second byte is the votes divided by the divisor, so 9 / 3 = 3. The third byte is the
    // detected flag and the last is the action.
    const Case cases[] = {
        {"type 3, 9 votes, detected, 3 per step", {3, 9, true, false, 0}, 3, "03 03 01 00 00"},
        {"the same while its zoom runs", {3, 9, true, false, 1}, 3, "03 03 01 00 01"},
        {"a static action", {0, 0, false, false, 2}, 3, "00 00 00 00 02"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hexOf(c.result.serialize(c.divisor)->toString()), c.bytes);
    }
    // Scores: a static action (2000) leads a dynamic detection of 5 x 20.
    EXPECT_GT((HandposeActionManager::HandposeActionResult{0, 0, false, false, 2}.score()),
              (HandposeActionManager::HandposeActionResult{5, 20, true, false, 0}.score()));
}

TEST_F(HandposeEngine, TunablesBelowOneAreTakenAsOneWithOneError) {
    struct Case {
        const char* name;
        int32_t capacity, led, detected;
        const char* error;
    };
    // Capacity below 1 is used as 1. A divisor of 0, or one above the 3 detection votes, draws the
    // "progress divisor" error while the capacity stays 30.
    const Case cases[] = {
        {"capacity 0", 0, 3, 3, "HandposeTraceParam_Capacity 0 is below 1"},
        {"capacity -2", -2, 3, 3, "HandposeTraceParam_Capacity -2 is below 1"},
        {"no progress steps", 30, 0, 3, "progress divisor"},
        {"more steps than detection votes", 30, 4, 3, "progress divisor"},
    };
    setOption(option({}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilds the engine and params for each case, so the changes below apply to a fresh
        // engine.
        SetUp();
        params->Capacity = c.capacity;
        params->LedNumbers = c.led;
        params->Dy_MinSamplesForDetected = c.detected;
        LogCapture log;
        const auto face = trace(kFace, 1, kFaceBox);
        const auto hand = trace(kHand, 4, kHandRight);
        for (int f = 0; f < 3; ++f) frame({hand}, {face}, {});
        // One error over three frames: the bad value is reported once, not once per frame.
        EXPECT_EQ(log.find(c.error, google::GLOG_ERROR).size(), 1u);
        // A capacity taken as 1 keeps only the latest snapshot; otherwise all three frames are
        // kept.
        EXPECT_EQ(traceOf(4)->snapshots.size(), c.capacity < 1 ? 1u : 3u);
    }
}
