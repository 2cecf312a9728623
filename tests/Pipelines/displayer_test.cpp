// The debug overlay: what one frame's record holds when it is published, the
// switches, the display list, and the watchdog of a stalled frame reader.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Pipelines/Displayers.h"
#include "UserInfo/TargetProperty.h"
#include "kelo_core/Clock.h"
#include "kelo_util/FrameResources.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"

#include "PipelineSupport.h"

namespace {

// Keeps what would go on the wire.
class CapturingPublisher : public Publisher {
public:
    // A record that fails to parse fails the test, but a default-valued entry is still stored, so
    // the counts stay aligned with the pushes.
    void push(std::shared_ptr<std::string> record) override {
        datashared::DisplayInfo info;
        EXPECT_TRUE(info.ParseFromString(*record));
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back(info);
    }
    std::vector<datashared::DisplayInfo> records() const {
        // Returns a copy taken under the lock, so callers never read the vector while `push`
        // appends to it.
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<datashared::DisplayInfo> records_;
};

// Builds the AIInfoPushCfg text with the three box switches chosen by the caller and the face, eye
// and composition switches always true.
std::string switches(bool detector, bool tracker, bool targets) {
    auto b = [](bool v) { return v ? "true" : "false"; };
    return std::string("{\"AIInfoPushCfg\": {\"DetectorROIs\": ") + b(detector) +
           ", \"TrackerROIs\": " + b(tracker) + ", \"TargetROIs\": " + b(targets) +
           ", \"FacePoints\": true, \"EyePoints\": true, \"Composition\": true}}";
}

struct Overlay {
    // Declared before `displayer`, so it is already constructed when the member initialiser passes
    // it to `DisplayerDebug`.
    std::shared_ptr<CapturingPublisher> publisher = std::make_shared<CapturingPublisher>();
    std::unique_ptr<DisplayerDebug> displayer;
    explicit Overlay(const std::string& cfg = switches(true, true, true))
        : displayer(std::make_unique<DisplayerDebug>(publisher, configFrom(cfg))) {}
    // Closes frame 42 with a fixed view box and returns the newest published record. If nothing
    // was published it returns a default record, so callers can still run their own checks.
    datashared::DisplayInfo close() {
        displayer->push_finished(42, BoundBox<float>(0.1f, 0.2f, 0.9f, 0.8f));
        const auto records = publisher->records();
        EXPECT_FALSE(records.empty());
        return records.empty() ? datashared::DisplayInfo() : records.back();
    }
};

// One class-1 detector box and one tracker box whose kind the caller chooses. The tracker box's
// fourth value, 0.7, is checked in `BoxTypesAndParameters`.
Displayer::ResourceMap frameOutputs(uint64_t trackerKind) {
    auto classes = std::make_shared<DetectorClassRois>();
    classes->put({{1, {ScoredBBox<float>(0.9f, BoundBox<float>(0.1f, 0.1f, 0.3f, 0.6f))}}});
    auto tracker = std::make_shared<TrackerRois>();
    tracker->trackerBox.kind = trackerKind;
    tracker->trackerBox.box = BoundBox<float>(0.2f, 0.2f, 0.4f, 0.7f);
    return {{8, classes}, {32, tracker}};
}

// A single target with id 3 under key 0, with its alive flag set by the caller.
std::map<int, TargetProperty> oneTarget(bool alive) {
    TargetProperty t;
    t.id = 3;
    t.bodyRoi = std::make_shared<TargSubPropBodyRoi>();
    t.bodyRoi->roi = BoundBox<float>(0.3f, 0.3f, 0.5f, 0.9f);
    t.alive = std::make_shared<TargSubPropAlive>();
    t.alive->alive = alive;
    return {{0, t}};
}

TEST(DisplayerDebug, ClosedFrameCarriesViewBoxAndTheNextStartsEmpty) {
    Overlay o;
    const auto info = o.close();
    EXPECT_EQ(info.frame_id(), 42);
    ASSERT_EQ(info.valid_roi_size(), 4);
    const std::vector<float> want = BoundBox<float>(0.1f, 0.2f, 0.9f, 0.8f).vec(true);
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(info.valid_roi(i), want[i]);
    EXPECT_EQ(info.roi_vec_size(), 0);
    EXPECT_FALSE(info.time_point_str().empty());

    // A box pushed after a close lands in the next record. The close after that carries none, so
    // every close leaves an empty record behind.
    o.displayer->push(datashared::RoiInfo::DET_HAND, {0.1f, 0.1f, 0.2f, 0.2f}, 0.5);
    EXPECT_EQ(o.close().roi_vec_size(), 1);
    EXPECT_EQ(o.close().roi_vec_size(), 0);
}

TEST(DisplayerDebug, SwitchesGateTheirOwnBoxes) {
    struct Case {
        const char* name;
        bool detector, tracker, targets;
        int boxes;
    };
    // Each switch removes exactly its own one of the three boxes: detector, tracker or target.
    const Case cases[] = {
        {"all on", true, true, true, 3},
        {"tracker off", true, false, true, 2},
        {"detector off", false, true, true, 2},
        {"targets off", true, true, false, 2},
    };
    for (const Case& c : cases) {
        Overlay o(switches(c.detector, c.tracker, c.targets));
        o.displayer->push(frameOutputs(0));
        o.displayer->push(oneTarget(true));
        EXPECT_EQ(o.close().roi_vec_size(), c.boxes) << c.name;
    }
}

TEST(DisplayerDebug, BoxTypesAndParameters) {
    struct Case {
        uint64_t trackerKind;
        bool alive;
        datashared::RoiInfo_RoiType trackerType;
        double targetParameter;
    };
    // Tracker kind 0 maps to TRACKER_GOT and kind 1 to TRACKER_CLASS. An alive target carries
    // parameter 1.0 and a dead one 0.0. Boxes appear in the order detector, tracker, target.
    for (const Case& c : {Case{0, true, datashared::RoiInfo::TRACKER_GOT, 1.0},
                          Case{1, false, datashared::RoiInfo::TRACKER_CLASS, 0.0}}) {
        Overlay o;
        o.displayer->push(frameOutputs(c.trackerKind));
        o.displayer->push(oneTarget(c.alive));
        const auto info = o.close();
        ASSERT_EQ(info.roi_vec_size(), 3);
        EXPECT_EQ(info.roi_vec(0).type(), datashared::RoiInfo::DET_HUMAN);
        EXPECT_EQ(info.roi_vec(1).type(), c.trackerType);
        EXPECT_EQ(info.roi_vec(2).type(), datashared::RoiInfo::TARGET);
        EXPECT_EQ(info.roi_vec(2).parameter(), c.targetParameter);
        ASSERT_EQ(info.roi_vec(1).roi_size(), 4);
        EXPECT_FLOAT_EQ(info.roi_vec(1).roi(3), 0.7f);
    }
}

TEST(DisplayerDebug, DetectorTypeWithoutOverlayTypeIsSkippedWithOneError) {
    Overlay o;
    auto classes = std::make_shared<DetectorClassRois>();
    const BoundBox<float> box(0.1f, 0.1f, 0.2f, 0.2f);
    // Class 0x40 (64) has no overlay type and class 2 maps to DET_CAT. The two pushes give two
    // DET_CAT boxes, yet the missing type is reported only once over both pushes.
    classes->put({{0x40, {ScoredBBox<float>(0.9f, box)}}, {2, {ScoredBBox<float>(0.8f, box)}}});
    LogCapture log;
    o.displayer->push(Displayer::ResourceMap{{8, classes}});
    o.displayer->push(Displayer::ResourceMap{{8, classes}});
    const auto info = o.close();
    ASSERT_EQ(info.roi_vec_size(), 2);
    EXPECT_EQ(info.roi_vec(0).type(), datashared::RoiInfo::DET_CAT);
    EXPECT_EQ(log.find("detector type 64 has no overlay type", google::GLOG_ERROR).size(), 1u);
}

TEST(DisplayerDebug, LastEyesAndNosePushOfAFrameWins) {
    Overlay o;
    datashared::EyesNoseInfo first, second;
    first.add_noses(0.1f);
    second.add_noses(0.2f);
    // A later eyes-and-nose push replaces the earlier one rather than adding to it.
    o.displayer->push(first);
    o.displayer->push(second);
    const auto info = o.close();
    ASSERT_EQ(info.eyenoses().noses_size(), 1);
    EXPECT_FLOAT_EQ(info.eyenoses().noses(0), 0.2f);
}

TEST(DisplayerDebug, SeveralBoxesNeedOneParameterEach) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Overlay o;
    const std::vector<std::vector<float>> boxes(3, {0.1f, 0.1f, 0.2f, 0.2f});
    // Three boxes with three parameters give three entries. Two parameters for three boxes hit a
    // CHECK that ends the process.
    o.displayer->push(datashared::RoiInfo::DET_FACE, boxes, std::vector<double>{1, 2, 3});
    EXPECT_EQ(o.close().roi_vec_size(), 3);
    EXPECT_DEATH(o.displayer->push(datashared::RoiInfo::DET_FACE, boxes, std::vector<double>{1, 2}),
                 "Check failed: cnt == parameters.size()");
}

TEST(DisplayerDebug, WatchdogDropsARecordNobodyClosesFor10Seconds) {
    timesource::ManualTime time;
    Overlay o;
    o.displayer->push(datashared::RoiInfo::DET_HAND, {0.1f, 0.1f, 0.2f, 0.2f}, 0.5);
    LogCapture log;
    // A second at a time, so the watchdog's 10 s sleep ends at some step.
    ASSERT_TRUE(eventually([&] {
        time.advance_ms(1000);
        return log.contains("Displayer do not push finished, check!!!", google::GLOG_ERROR);
    }));
    EXPECT_EQ(o.close().roi_vec_size(), 0);
}

TEST(DisplayerAll, DisplayList) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An empty configuration gives no displayers. Listed but disabled displayers are left out. An
    // enabled DisplayerPlot aborts as unsupported.
    EXPECT_EQ(DisplayerAll(configFrom("{}")).size(), 0u);
    EXPECT_EQ(DisplayerAll(configFrom("{\"Displayers\": [\"DisplayerDebug\", \"DisplayerPlot\"],"
                                      " \"DisplayerDebug\": {\"enable\": false},"
                                      " \"DisplayerPlot\": {\"enable\": false}}"))
                  .size(),
              0u);
    EXPECT_DEATH(DisplayerAll(configFrom(
                     "{\"Displayers\": [\"DisplayerPlot\"], \"DisplayerPlot\": {\"enable\": true}}")),
                 "DO NOT support displayer: DisplayerPlot");
}

TEST(DisplayerAll, ForwardsToEveryMember) {
    auto a = std::make_shared<RecordingDisplayer>(), b = std::make_shared<RecordingDisplayer>();
    // Each call reaches every member exactly once.
    DisplayerAll all({a, b});
    all.push_finished(7, BoundBox<float>(0, 0, 1, 1));
    all.push(Displayer::ResourceMap{});
    for (const auto& d : {a, b}) {
        EXPECT_EQ(d->finished().size(), 1u);
        EXPECT_EQ(d->maps().size(), 1u);
    }
}

}  // namespace
