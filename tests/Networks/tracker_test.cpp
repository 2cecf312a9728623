/*
 * Tests the human tracker: the context window that run_once crops around a box, how the model
 * output becomes a box in the frame, what happens on NaN output, and which runner a frame's
 * orientation picks. module() builds one ModuleTrackerV0 per process and shares it among the
 * tests; its network is type 29 and networkVert type 35. FixedOutput swaps a network's model
 * function for one that writes fixed values and puts the previous one back when it is destroyed,
 * so each case's override ends with its scope. Network 47 is added only to test an output too
 * short to decode.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "DetectorEnv.h"
#include "Modules/Factories.h"
#include "Modules/ModuleTrackerV0.h"
#include "kelo_core/Benchmark.h"
#include "kelo_model/ModelFunctions.h"
#include "support/LogCapture.h"

namespace {

// Network 47: the landscape tracker with an output of three values.
const char* const kExtraNetworks = R"({"47": {"name": "TrackerShort", "model": "tracker.img",
    "inputs": [{"name": "short_template", "type": "NV12", "shape": [1, 128, 128, 3], "resource": 1},
               {"name": "short_search", "type": "NV12", "shape": [1, 256, 256, 3], "resource": 2}],
    "outputs": [{"name": "short_box", "type": "FLOAT32", "shape": [1, 1, 1, 3], "resource": 4}]}})";

// The crop window is known to float rounding; the decoded box adds the
// model's own float rounding of the log and the exponent.
constexpr float kCropTolerance = 1e-6f;
constexpr float kTrackTolerance = 1e-5f;

// Compares all four edges, each within the same tolerance.
void expectBox(const BoundBox<float>& got, const BoundBox<float>& want, float tolerance) {
    EXPECT_NEAR(got.x0, want.x0, tolerance);
    EXPECT_NEAR(got.y0, want.y0, tolerance);
    EXPECT_NEAR(got.x1, want.x1, tolerance);
    EXPECT_NEAR(got.y1, want.y1, tolerance);
}

BoundBox<float> cropOf(const std::vector<float>& c) {
    return {c.at(0), c.at(1), c.at(2), c.at(3)};
}

// Replaces the tracker model's output with fixed values while it lives.
class FixedOutput {
public:
    // Saves the registered function before replacing it. The values are copied into the lambda.
    // Only as many channels as both sides allow are written, and unlike the hand-pose writer it
    // does not zero the output first.
    FixedOutput(int id, std::vector<float> values) : id_(id), saved_(singleton_ModelRegistry().find(id)) {
        singleton_ModelRegistry().set(id, [values](const ModelCall& call) {
            NhwcWriter out(call.outputs->front());
            for (uint32_t c = 0; c < out.channels() && c < values.size(); ++c) out.set(0, 0, 0, c, values[c]);
        });
    }
    // Puts back the saved function. Overrides of the same id must end in the reverse order of
    // their start.
    ~FixedOutput() { singleton_ModelRegistry().set(id_, saved_); }

private:
    int id_;
    ModelFunction saved_;
};

AnnotatedObject person(int identity, const BoundBox<float>& box) {
    AnnotatedObject o = subject(1, box);
    o.identity = identity;
    return o;
}

class Tracker : public ::testing::Test {
protected:
    static void SetUpTestSuite() { use_deploy_config(kExtraNetworks); }
    // A function-local static: it is built by the first test that calls it, and its runners keep
    // any state between tests.
    static ModuleTrackerV0& module() {
        static ModuleTrackerV0 m;
        return m;
    }
};

}  // namespace

TEST_F(Tracker, ContextWindowAndTheZeroOutputGivesItBack) {
    const auto frame = annotated_image(1920, 1080, {});
    const auto runner = module().network;
    const BoundBox<float> result = runner->run_once({0.4f, 0.4f, 0.5f, 0.6f}, frame, frame);
    // Worked example: in a 1920 x 1080 frame the box is 192 x 216 px. Adding half the sum of its
    // sides, (192 + 216) / 2 = 204, to each side gives 396 x 420 px about the centre (0.45, 0.5).
    // 396 / 1920 = 0.20625 wide, from 0.346875 to 0.553125.
    const BoundBox<float> crop(0.346875f, 0.3055556f, 0.553125f, 0.6944444f);
    expectBox(cropOf(runner->inners.front()->cropRoi), crop, kCropTolerance);
    // Without a subject the model writes d = 0: adjusted 0, 0, 10, 10 and the crop itself.
    expectBox(result, crop, kCropTolerance);
    // The four values the runner kept after the run.
    const float* d = runner->inners.front()->pOutput->data();
    EXPECT_FLOAT_EQ(d[0], 0);
    EXPECT_FLOAT_EQ(d[1], 0);
    EXPECT_FLOAT_EQ(d[2], 10);
    EXPECT_FLOAT_EQ(d[3], 10);
}

TEST_F(Tracker, CropWindowRules) {
    const auto frame = annotated_image(1920, 1080, {});
    const auto runner = module().network;
    // A box of no height has a context width of 1.5 times its width.
    const auto widthFor = [](float pixels) { return pixels / 1920 / 1.5f; };
    // A window that is too small becomes 24 px plus 0.001 of the frame. The sum is done in double
    // before rounding to float, as the crop is.
    const float widened = static_cast<float>(24.0 / 1920 + double(0.001f));
    struct Case {
        const char* name;
        BoundBox<float> box;
        float wantWidth;
        float wantCx;
    };
    // 27.5 px rounds down to 24 as a multiple of 4 and is kept. 23.5 px gives 20, below 24, so it
    // is widened. A box from x = -0.2 is clipped to 0 .. 0.1 first, so its centre is 0.05, and its
    // 0.2 height is turned into width fractions by 1080 / 1920.
    const Case cases[] = {
        {"27 pixels (24 as a multiple of 4) stays",
         {0.5f, 0.5f, 0.5f + widthFor(27.5f), 0.5f},
         27.5f / 1920,
         0.5f + widthFor(27.5f) / 2},
        {"23 pixels (20) is widened",
         {0.5f, 0.5f, 0.5f + widthFor(23.5f), 0.5f},
         widened,
         0.5f + widthFor(23.5f) / 2},
        {"zero size widens both sides", {0.3f, 0.6f, 0.3f, 0.6f}, widened, 0.3f},
        {"outside the frame is clipped first",
         {-0.2f, 0.4f, 0.1f, 0.6f},
         0.1f + 0.5f * (0.1f + 0.2f * 1080 / 1920),
         0.05f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runner->run_once(c.box, frame, frame);
        const BoundBox<float> crop = cropOf(runner->inners.front()->cropRoi);
        EXPECT_NEAR(crop.width(), c.wantWidth, kCropTolerance);
        EXPECT_NEAR(crop.cx(), c.wantCx, kCropTolerance);
    }
    runner->run_once({0.3f, 0.6f, 0.3f, 0.6f}, frame, frame);
    // A zero-size box is widened the same way in height, with 1080 pixels as the unit.
    EXPECT_NEAR(cropOf(runner->inners.front()->cropRoi).height(), 24.0 / 1080 + double(0.001f),
                kCropTolerance);
}

TEST_F(Tracker, DecodesTheOutputsRelativeToTheCrop) {
    const auto frame = annotated_image(1920, 1080, {});
    const auto runner = module().network;
    // The cases fit a decoding where the centre moves by d0 / 10 and d1 / 10 of the crop size and
    // each side scales by exp(d / 5). Here exp(log 0.5) = 0.5 of the crop, about its centre.
    const float half = 5 * std::log(0.5f);
    struct Case {
        const char* name;
        std::vector<float> d;
        BoundBox<float> inCrop;  // the result in fractions of the crop
    };
    const Case cases[] = {
        {"the crop's centre half", {0, 0, half, half}, {0.25f, 0.25f, 0.75f, 0.75f}},
        {"shifted right and down", {1, 2, 0, 0}, {0.1f, 0.2f, 1.1f, 1.2f}},
    };
    const BoundBox<float> box(0.4f, 0.4f, 0.5f, 0.6f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Network 29 is the runner that module().network holds.
        FixedOutput fixed(29, c.d);
        const BoundBox<float> result = runner->run_once(box, frame, frame);
        BoundBox<float> want = c.inCrop;
        // Takes the expected crop fractions into frame fractions with the crop that this run used.
        want.project_onbox_undo(cropOf(runner->inners.front()->cropRoi), true);
        expectBox(result, want, kTrackTolerance);
    }
}

TEST_F(Tracker, NotANumberOutputLogsAndGivesAFiniteEmptyBox) {
    const auto frame = annotated_image(1920, 1080, {});
    const auto runner = module().network;
    const BoundBox<float> box(0.4f, 0.4f, 0.5f, 0.6f);
    LogCapture log;
    {
        const float nan = std::numeric_limits<float>::quiet_NaN();
        FixedOutput fixed(29, {nan, nan, nan, nan});
        const BoundBox<float> result = runner->run_once(box, frame, frame);
        // NaN output gives a zero-size box at the input box's centre (0.45, 0.5), not NaN.
        EXPECT_EQ(result, BoundBox<float>(0.45f, 0.5f, 0.45f, 0.5f));
    }
    // One ERROR line lists the crop and the NaN values. The pieces run together with no
    // separators.
    const auto lines = log.find(
        "tracker model has FATAL error:\nroi4Crop: 0.346875, 0.305556, 0.553125, 0.694444"
        "roiEstAdj: nan, nan, nan, nanroiTracker: nan, nan, nan, nan",
        google::GLOG_ERROR);
    EXPECT_EQ(lines.size(), 1u);
    // The next call starts afresh.
    const BoundBox<float> next = runner->run_once(box, frame, frame);
    expectBox(next, {0.346875f, 0.3055556f, 0.553125f, 0.6944444f}, kCropTolerance);
    EXPECT_EQ(log.find("model has FATAL error", google::GLOG_ERROR).size(), 1u);
}

TEST_F(Tracker, FollowsAnAnnotatedSubjectInBothOrientations) {
    struct Case {
        const char* name;
        int width, height;
        const char* runnerRan;
    };
    // A frame at least as wide as high takes the landscape runner, so a square frame does too. Two
    // pixels narrower than high takes the portrait one.
    const Case cases[] = {{"landscape", 1920, 1080, "landscape"},
                          {"portrait", 1080, 1920, "portrait"},
                          {"square runs the landscape runner", 1080, 1080, "landscape"},
                          {"two pixels narrower than high", 1078, 1080, "portrait"}};
    // The followed subject moves; a second subject of another identity stands beside it.
    const BoundBox<float> before(0.40f, 0.30f, 0.50f, 0.70f), after(0.43f, 0.32f, 0.54f, 0.74f);
    const AnnotatedObject other = person(2, {0.60f, 0.30f, 0.70f, 0.70f});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The other identity is listed first in the search frame, so a match by list position
        // would find the wrong person.
        const auto templateImage = annotated_image(c.width, c.height, {person(1, before), other});
        const auto search = annotated_image(c.width, c.height, {other, person(1, after)});
        // Read before the call: the count at 10139 is expected to rise by one only when the
        // landscape runner runs.
        const int64_t landscapeRuns = Benchmark::figures(10139).count;
        const ScoredBBox<float> found = module().cst_human_tracking(templateImage, search, before);
        // The expected result is the subject's new box, with score 1.
        EXPECT_EQ(found.score, 1.0f);
        expectBox(found.box, after, kTrackTolerance);
        EXPECT_EQ(Benchmark::figures(10139).count - landscapeRuns,
                  std::string(c.runnerRan) == "landscape" ? 1 : 0);
    }
}

TEST_F(Tracker, ConstructionLogs) {
    LogCapture log;
    // A new module, separate from the shared one, so its constructor logs can be captured.
    ModuleTrackerV0 fresh;
    const auto warnings = log.find("", google::GLOG_WARNING);
    // The first and last warnings bracket the construction, with both runner constructors logging
    // in between.
    ASSERT_GE(warnings.size(), 4u);
    EXPECT_EQ(warnings.front(), "ModuleTrackerV0 ctor");
    EXPECT_EQ(warnings.back(), "ModuleTrackerV0 ctor finished.");
    EXPECT_TRUE(log.contains("NetworkTrackerV0 ctor:\ninput = ", google::GLOG_WARNING));
    EXPECT_TRUE(log.contains("NetworkTrackerV0Vert ctor:\ninput = ", google::GLOG_WARNING));
    EXPECT_EQ(fresh.network->networkType, 29u);
    EXPECT_EQ(fresh.networkVert->networkType, 35u);
    const auto frame = annotated_image(640, 360, {});
    // The produce_inner warning is checked only after a tracking call.
    fresh.cst_human_tracking(frame, frame, {0.4f, 0.4f, 0.5f, 0.6f});
    EXPECT_TRUE(log.contains("produce_inner from NetworkTrackerV0", google::GLOG_WARNING));
}

using TrackerDeathTest = Tracker;

TEST_F(TrackerDeathTest, AnOutputOfFewerThanFourValuesEndsTheFirstDecoding) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            FixedOutput threeValues(47, {0, 0, 0});
            NetworkTrackerV0 shortOutput(singleton_NetworkStore()->fetch(47),
                                         get_FrameResourceStore(47, true));
            const auto frame = annotated_image(640, 360, {});
            shortOutput.run_once({0.4f, 0.4f, 0.5f, 0.6f}, frame, frame);
        },
        "Networks/NetworkTrackerV0:102:post_work: the tracker output holds 3 values; the box decoding reads "
        "four");
}
