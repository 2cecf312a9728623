// Target selection on detections put into the process's frame store, with
// the simulated gimbal and camera behind the process's devices.

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "../Device/GimbalHarness.h"
#include "Device/Gimbal.h"
#include "Mix/SelectStatus.h"
#include "Mix/commif.h"
#include "Select/TargetSelection.h"
#include "Settings/AiOptions.h"
#include "TaskFunc/GimbalController.h"
#include "UserInfo/TargetGroup.h"
#include "kelo_core/Helper.h"
#include "kelo_core/LittleEndian.h"
#include "kelo_util/Database.h"
#include "kelo_util/EnumStore.h"
#include "kelo_util/FrameResources.h"
#include "kelo_util/ParamCfg.h"
#include "kelo_util/ParamStore.h"
#include "support/LogCapture.h"

namespace {

using namespace commif::selection;

// The slot passed to GlobalPathCfg::set next to slot 0; both point at the same temporary
// directory.
constexpr int kUserdataRootSlot = 1;
// kA is the large box (0.4 by 0.8, area 0.32) on the left. kB is a small box (0.1 by 0.3, area
// 0.03) that holds the picture centre (0.5, 0.5). kA therefore wins "largest", kB wins "centre",
// and only kB lies under the centre point.
const BoundBox<float> kA(0.0f, 0.1f, 0.4f, 0.9f);
const BoundBox<float> kB(0.45f, 0.35f, 0.55f, 0.65f);

void prepareProcess() {
    // Runs once per process: the static flag skips later calls, and the static TempDir keeps the
    // written files for every later test.
    static bool done = false;
    if (done) return;
    done = true;
    static TempDir dir;
    register_DatabaseProducer("json", produce_DatabaseJson);
    const std::string cfg = dir.write("config.json",
                                      "{\"userSettingPB\": {\"relativePath\": \"userSetting.pb.bin\"},"
                                      " \"NetworkDetail\": {\"relativePath\": \"networks.json\"},"
                                      " \"threshold_distance_faceroi_bodyroi\": 0.2,"
                                      " \"threshold_distance_bodyroi_bodyroi\": 0.7}");
    // CHECK aborts the whole test process if the configuration or the enum store cannot be loaded,
    // since no test can run without them.
    CHECK(init_ParamCfg(cfg, false, 0));
    CHECK(singleton_EnumStore(DEPLOY_DIR "/config/common/enum.json", false, 0)->loaded());
    // The re-identification output shapes the targets' feature templates.
    dir.write("networks.json", R"({"networks": {"8": {"name": "ReID", "model": "reid.img",
        "inputs": [{"name": "data", "type": "NV12", "shape": [1, 64, 32, 3], "resource": 1}],
        "outputs": [{"name": "RD", "type": "FLOAT32", "shape": [1, 1, 1, 8], "resource": 2}]}}})");
    GlobalPathCfg::set(0, dir.path());
    GlobalPathCfg::set(kUserdataRootSlot, dir.path());
    // Maps the gimbal state names to the harness's speed constants, so the gimbal code and
    // GimbalHarness agree on them.
    const std::string params = dir.write(
        "params_landscape.json", "{\"Gimbal_ST_STABLE\": " + std::to_string(GimbalHarness::kStable) +
                                     ", \"Gimbal_ST_SLOW\": " + std::to_string(GimbalHarness::kSlow) +
                                     ", \"Gimbal_ST_NORMAL\": " + std::to_string(GimbalHarness::kNormal) +
                                     ", \"Gimbal_ST_FAST\": " + std::to_string(GimbalHarness::kFast) + "}");
    singleton_ParamStore(params, false, 0, true);
}

// Commits a frame holding these class detections.
void detections(const DetectorResult& rois) {
    // Each committed frame gets the next id, so ids keep rising across calls and tests.
    static int64_t fid = 0;
    ++fid;
    auto store = singleton_FrameResourceStore();
    // The same mask 2 | 8 is used for prepare and commit; map.at(8) is the slot that holds the
    // class detections.
    auto map = store->prepare(fid, 2 | 8, 1, 1);
    convert<DetectorClassRois>(map.at(8), "test")->put(rois);
    store->commit(fid, 2 | 8);
}

std::vector<ScoredBBox<float>> humans(std::initializer_list<BoundBox<float>> boxes) {
    std::vector<ScoredBBox<float>> out;
    // Every box gets the score 0.9, so these detections never differ by score.
    for (const auto& b : boxes) out.emplace_back(0.9f, b);
    return out;
}

class SelectionTest : public ::testing::Test {
protected:
    // Called from h's initializer, so the one-time process setup runs before the harness is
    // fetched and before SetUp.
    static GimbalHarness& prepared() {
        prepareProcess();
        return GimbalHarness::get();
    }
    void SetUp() override {
        (void)h.gimbal();
        // Every test starts in normal mode with no targets, and with a frame holding kA and kB as
        // class 1 detections.
        regionSelection(false);
        commif::clear();
        detections({{1, humans({kA, kB})}});
    }
    void regionSelection(bool on) {
        const auto& option = AiOptions::Instance().controller_option;
        auto data = option->get();
        // Region mode needs both control_mode and auto_selection, so the two are switched
        // together.
        data.control_mode = on ? 1 : 0;
        data.human_controller.auto_selection = on;
        option->set(data, false, false);
    }
    // The targets' boxes and kinds, oldest first.
    static std::vector<std::pair<BoundBox<float>, CstTracklerType>> targets() {
        std::vector<std::pair<BoundBox<float>, CstTracklerType>> out;
        for (const auto& [pos, prop] : commif::fetch_targetprop(0)) {
            (void)pos;
            out.emplace_back(prop.bodyRoi->roi, prop.bodyRoi->cstType);
        }
        return out;
    }
    static std::set<uint32_t> ids() {
        std::set<uint32_t> out;
        for (const auto& [pos, prop] : commif::fetch_targetprop(0)) out.insert(prop.id);
        return out;
    }
    static void markSoftStart() {
        // Puts in values that differ from a restart (tau 1 and on true), so softStartRestarted can
        // tell whether a selection restarted the soft start.
        GimbalController::Instance()->soft_start_tau.store(7.0f);
        GimbalController::Instance()->soft_start_on.store(false);
    }
    static bool softStartRestarted() {
        return GimbalController::Instance()->soft_start_tau.load() == 1.0f &&
               GimbalController::Instance()->soft_start_on.load();
    }

    GimbalHarness& h = prepared();
};

}  // namespace

TEST_F(SelectionTest, LargestAndCentre) {
    markSoftStart();
    LogCapture log;
    // select_largest(1) picks kA (area 0.32 against 0.03). It stores kA as a POINT target and
    // restarts the soft start.
    EXPECT_EQ(select_largest(1), kSelectOk);
    const auto stored = targets();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].first, kA);
    EXPECT_EQ(stored[0].second, HUMAN);
    EXPECT_EQ(commif::fetch_targetprop(0).begin()->second.bodyRoi->selectType, POINT);
    EXPECT_TRUE(log.contains("select_largest for type 1 success.", google::GLOG_WARNING));
    EXPECT_TRUE(softStartRestarted());

    // select_center replaces kA with kB, the box holding the centre, leaving one target.
    EXPECT_EQ(select_center(1), kSelectOk);
    ASSERT_EQ(targets().size(), 1u);
    EXPECT_EQ(targets()[0].first, kB);
}

TEST_F(SelectionTest, NothingDetected) {
    struct Case {
        const char* name;
        bool region;
        int result;
        size_t targets;
        const char* log;
    };
    const Case cases[] = {
        {"normal mode", false, kSelectFailed, 1, "select_largest failed."},
        {"region mode with auto selection", true, kSelectOk, 1,
         "generate a non-alive target due to region controller mode."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // First a target is made from a frame holding only kA; then an empty frame is committed
        // before the selection under test.
        detections({{1, humans({kA})}});
        ASSERT_EQ(select_largest(1), kSelectOk);
        const auto before = ids();
        detections({{1, {}}});
        regionSelection(c.region);
        markSoftStart();
        LogCapture log;
        EXPECT_EQ(select_largest(1), c.result);
        EXPECT_TRUE(log.contains(c.log, google::GLOG_WARNING));
        EXPECT_EQ(targets().size(), c.targets);
        if (c.region) {
            EXPECT_FALSE(commif::fetch_targetprop(0).begin()->second.alive->alive);
            EXPECT_TRUE(softStartRestarted());
        } else {
            // In normal mode a failed selection keeps the earlier target with the same id and
            // leaves the soft start alone. In region mode the call succeeds and stores a target
            // that is not alive.
            EXPECT_EQ(ids(), before);
            EXPECT_FALSE(softStartRestarted());
        }
    }
}

TEST_F(SelectionTest, AllClassesLargestSkipsClassesWithoutAKind) {
    // Class 1 has area 0.1, class 2 has area 0.2, and class 1024 covers the whole picture but is
    // skipped. The class 2 box wins and is stored as CAT.
    detections({{1, humans({{0, 0, 0.2f, 0.5f}})},
                {2, humans({{0.5f, 0.5f, 0.9f, 1.0f}})},
                {1024, humans({{0, 0, 1, 1}})}});
    EXPECT_EQ(select_largest(), kSelectOk);
    ASSERT_EQ(targets().size(), 1u);
    EXPECT_EQ(targets()[0].second, CAT);
    detections({{1024, humans({{0, 0, 1, 1}})}});
    // With only the skipped class present, select_center finds nothing to select.
    EXPECT_EQ(select_center(), kSelectFailed);
    // By point over all classes: the face box (no subject kind) is passed over.
    commif::clear();
    // The face box has the higher score and covers the point, yet the dog box kB is chosen.
    detections({{1024, {ScoredBBox<float>(0.99f, {0, 0, 1, 1})}}, {4, {ScoredBBox<float>(0.5f, kB)}}});
    EXPECT_EQ(select_by_point(0.5f, 0.5f), kSelectOk);
    ASSERT_EQ(targets().size(), 1u);
    EXPECT_EQ(targets()[0].second, DOG);
}

TEST_F(SelectionTest, ByPoint) {
    // Only kB covers (0.5, 0.5), since kA ends at x = 0.4.
    EXPECT_EQ(select_by_point(0.5f, 0.5f, 1), kSelectOk);
    ASSERT_EQ(targets().size(), 1u);
    EXPECT_EQ(targets()[0].first, kB);
    // Again on the target: every target goes.
    EXPECT_EQ(select_by_point(0.5f, 0.5f, 1), kSelectOk);
    EXPECT_TRUE(targets().empty());
    // Nothing under the point: no target left.
    ASSERT_EQ(select_largest(1), kSelectOk);
    // (0.9, 0.05) lies outside both boxes: the result is NoHit, and the target made just before is
    // removed.
    EXPECT_EQ(select_by_point(0.9f, 0.05f, 1), kSelectNoHit);
    EXPECT_TRUE(targets().empty());
    // Outside the picture: nothing changes.
    ASSERT_EQ(select_largest(1), kSelectOk);
    // x = 1.01 is outside the picture, so the call returns NoHit without touching the target.
    EXPECT_EQ(select_by_point(1.01f, 0.5f, 1), kSelectNoHit);
    EXPECT_EQ(targets().size(), 1u);
}

TEST_F(SelectionTest, ClassByPointKeepsTheHigherScore) {
    detections(
        {{1, {ScoredBBox<float>(0.6f, kA)}}, {4, {ScoredBBox<float>(0.8f, {0.1f, 0.4f, 0.3f, 0.6f})}}});
    // (0.2, 0.5) lies in both kA (class 1, score 0.6) and the class 4 box (score 0.8); the higher
    // score wins, giving DOG.
    EXPECT_EQ(select_class_by_point(0.2f, 0.5f, 1 | 4), kSelectOk);
    ASSERT_EQ(targets().size(), 1u);
    EXPECT_EQ(targets()[0].second, DOG);
    // Mask 0 at a point that hits nothing gives NoHit and still clears the targets.
    EXPECT_EQ(select_class_by_point(0.9f, 0.05f, 0), kSelectNoHit);
    EXPECT_TRUE(targets().empty());
}

TEST_F(SelectionTest, Tap) {
    // Two targets, then a tap on a person beside them without replace.
    singleton_TargetGroup()->store_roi(std::vector<BoundBox<float>>{kB, {0.6f, 0.0f, 0.7f, 0.2f}}, true,
                                       POINT, HUMAN);
    const auto before = ids();
    // The tap lands on kA from SetUp's frame and adds a third target at the end. After it, none of
    // the earlier ids remains.
    EXPECT_EQ(select_by_tap(0.2f, 0.5f, false, false, false), kSelectOk);
    ASSERT_EQ(targets().size(), 3u);
    EXPECT_EQ(targets()[2].first, kA);
    for (uint32_t id : ids()) EXPECT_EQ(before.count(id), 0u);

    // On a target without cancel-on-hit: nothing changes, the status went up and down.
    const auto three = ids();
    // (0.5, 0.5) hits the stored kB target. Without cancel-on-hit the ids stay the same, and the
    // selecting status is back to false afterwards.
    EXPECT_EQ(select_by_tap(0.5f, 0.5f, false, false, false), kSelectOk);
    EXPECT_EQ(ids(), three);
    EXPECT_FALSE(singleton_SelectStatus()->get().selecting);
    // With cancel-on-hit only that target goes.
    EXPECT_EQ(select_by_tap(0.5f, 0.5f, false, true, false), kSelectOk);
    EXPECT_EQ(targets().size(), 2u);
    // A miss with clear-on-miss deletes all; a tap outside logs and changes nothing.
    EXPECT_EQ(select_by_tap(0.95f, 0.95f, false, false, true), kSelectNoHit);
    EXPECT_TRUE(targets().empty());
    LogCapture log;
    EXPECT_EQ(clear_by_tap(-0.5f, 0.5f), kSelectNoHit);
    EXPECT_TRUE(log.contains("userpick point: x = -0.5, y = 0.5", google::GLOG_ERROR));
}

TEST_F(SelectionTest, ByBox) {
    // The first box has x0 equal to x1 (zero width); the second ends at x1 = 1.1, past the
    // picture. Both are refused before anything is stored.
    EXPECT_EQ(select_by_bbox({0.2f, 0.2f, 0.2f, 0.5f}), kSelectBadBox);
    EXPECT_EQ(select_by_bbox({0.2f, 0.2f, 1.1f, 0.5f}), kSelectBadBox);
    EXPECT_EQ(select_by_bbox({0, 0, 1, 1}), kSelectOk);
    ASSERT_EQ(targets().size(), 1u);
    EXPECT_EQ(commif::fetch_targetprop(0).begin()->second.bodyRoi->selectType, BBOX);
}

TEST_F(SelectionTest, HandPoseIgnoresTargetsThatAreNotAlive) {
    // A hand at the top of A.
    const BoundBox<float> hand(0.15f, 0.1f, 0.25f, 0.2f);
    singleton_TargetGroup()->store_roi(kA, true, POINT, HUMAN, "");
    auto snapshot = commif::fetch_targetprop(0);
    // The target is marked not alive through update_alive, so the gesture below selects a new
    // target with a new id instead of cancelling.
    snapshot.begin()->second.alive->alive = false;
    commif::update_alive(snapshot);
    const auto oldIds = ids();
    LogCapture log;
    EXPECT_EQ(select_by_hand_pose(hand), kSelectOk);
    EXPECT_TRUE(log.contains("target is selected.", google::GLOG_WARNING));
    ASSERT_EQ(targets().size(), 1u);
    EXPECT_NE(ids(), oldIds);
    // Now alive: the same gesture cancels it.
    EXPECT_EQ(select_by_hand_pose(hand), kSelectOk);
    EXPECT_TRUE(log.contains("target is cancelled.", google::GLOG_WARNING));
    EXPECT_TRUE(targets().empty());
    // With no detections the gesture fails and leaves the selecting status at false.
    detections({{1, {}}});
    EXPECT_EQ(select_by_hand_pose(hand), kSelectFailed);
    EXPECT_FALSE(singleton_SelectStatus()->get().selecting);
}

TEST_F(SelectionTest, TargetLostTiltsTheGimbalBack) {
    h.sim().setAngles({0, -10, 0});
    // Waits for the pitch observer to follow the simulated -10 degrees. quiesce and drainAndClear
    // then leave only the command sent by action_after_target_lost.
    ASSERT_TRUE(eventually([&] { return h.gimbal()->pitch_observer->mean.load() < -5; }));
    h.quiesce();
    h.drainAndClear();
    const float mean = h.gimbal()->pitch_observer->mean.load();
    action_after_target_lost();
    ASSERT_TRUE(h.waitCommands(GimbalCmd::SET_SPEED_MOTOR_DEGREE));
    const std::string payload = h.sim().commands(GimbalCmd::SET_SPEED_MOTOR_DEGREE).front().payload;
    std::vector<int> fields;
    // Reads the payload as little-endian int16 fields, two bytes each; a trailing odd byte would
    // be ignored.
    for (size_t at = 0; at + 2 <= payload.size(); at += 2) fields.push_back(int16_t(le::get16(payload, at)));
    constexpr int kUnset = -32768;
    // Hundredths of a degree on the wire; the encoder's rounding is its own.
    ASSERT_EQ(fields.size(), 6u);
    // Field 4 carries the observed mean pitch in hundredths of a degree. It is checked within one
    // unit, then zeroed so the other five fields can be compared exactly.
    EXPECT_NEAR(fields[4], mean * 100, 1.0);
    fields[4] = 0;
    EXPECT_EQ(fields, (std::vector<int>{kUnset, 2000, kUnset, kUnset, 0, kUnset}));
    h.resume();
}

// The window keeps its size and moves inside the picture; the status is untouched.
TEST(RoiByPoint, WindowStaysInsideThePicture) {
    struct Case {
        float cx, cy, size;
        BoundBox<float> expected;
    };
    const Case cases[] = {
        {0.5f, 0.5f, 0.2f, {0.4f, 0.4f, 0.6f, 0.6f}},
        {0.05f, 0.5f, 0.2f, {0.0f, 0.4f, 0.2f, 0.6f}},
        {0.95f, 0.98f, 0.4f, {0.6f, 0.6f, 1.0f, 1.0f}},
        {0.3f, 0.7f, 1.0f, {0.0f, 0.0f, 1.0f, 1.0f}},
    };
    // The busy flag is read first so the test can show that get_roi_by_point leaves it as it was.
    const bool busyBefore = commif::selection::is_busy();
    for (const auto& c : cases) {
        const auto roi = commif::selection::get_roi_by_point(c.cx, c.cy, c.size);
        EXPECT_NEAR(roi.x0, c.expected.x0, 1e-5f) << c.cx;
        EXPECT_NEAR(roi.y0, c.expected.y0, 1e-5f) << c.cy;
        EXPECT_NEAR(roi.x1, c.expected.x1, 1e-5f) << c.cx;
        EXPECT_NEAR(roi.y1, c.expected.y1, 1e-5f) << c.cy;
    }
    EXPECT_EQ(commif::selection::is_busy(), busyBefore);
}
