/*
 * Drives the four detector runners (class and part, landscape and portrait) on synthetic annotated
 * images sized to each runner's input. It checks the boxes and scores they return, how boxes are
 * re-expressed inside a region, the reuse of one inner record, the benchmark counts, printing, the
 * construction log, and the checks that end the process on a wrong image size or input resource. A
 * small switch layer maps each Which value to one shared runner per type, so every test can drive
 * all four through one signature.
 */
#include <gtest/gtest.h>

#include <map>

#include "DetectorEnv.h"
#include "Modules/Factories.h"
#include "Networks/NetworkClassDetector.h"
#include "Networks/NetworkClassDetectorVert.h"
#include "Networks/NetworkPartDetector.h"
#include "Networks/NetworkPartDetectorVert.h"
#include "kelo_core/Benchmark.h"
#include "kelo_core/Helper.h"
#include "support/LogCapture.h"

namespace {

// Network 41 holds something that is not an image under resource 1.
const char* const kExtraNetworks = R"({"41": {"name": "WrongInput", "model": "wrong.img",
    "inputs": [{"name": "wrong_data", "type": "INT16", "shape": [1, 288, 512, 3], "resource": 1}],
    "outputs": [{"name": "wrong_out", "type": "INT16", "shape": [1, 1, 1, 1], "resource": 2}]}})";

// Builds one runner per type on the first call, from the network id that type declares. The static
// keeps it, so later calls and tests share the runner and its inner state.
template <typename N>
std::shared_ptr<N> made() {
    static const auto runnerOfN = produce_NetworkSpecific<N>(N::kNetworkId, "tests/detector_runner_test");
    return runnerOfN;
}

// The four runners behind one signature.
enum class Which { Class, ClassVert, Part, PartVert };
const char* nameOf(Which w) {
    switch (w) {
        case Which::Class:
            return "class, landscape";
        case Which::ClassVert:
            return "class, portrait";
        case Which::Part:
            return "part, landscape";
        case Which::PartVert:
            return "part, portrait";
    }
    // This is reached only for a value outside the enum.
    return "";
}

DetectorResult run(Which w, const ImageBase::Ptr& image, const BoundBox<float>& roi) {
    switch (w) {
        case Which::Class:
            return made<NetworkClassDetector>()->run_once(image, roi);
        case Which::ClassVert:
            return made<NetworkClassDetectorVert>()->run_once(image, roi);
        case Which::Part:
            return made<NetworkPartDetector>()->run_once(image, roi);
        case Which::PartVert:
            return made<NetworkPartDetectorVert>()->run_once(image, roi);
    }
    return {};
}

// getImageDim gives (height, width); the death test below confirms this by taking two from the
// first value and getting the height check.
std::pair<uint32_t, uint32_t> dimOf(Which w) {
    switch (w) {
        case Which::Class:
            return made<NetworkClassDetector>()->getImageDim();
        case Which::ClassVert:
            return made<NetworkClassDetectorVert>()->getImageDim();
        case Which::Part:
            return made<NetworkPartDetector>()->getImageDim();
        case Which::PartVert:
            return made<NetworkPartDetectorVert>()->getImageDim();
    }
    return {};
}

bool isPart(Which w) {
    return w == Which::Part || w == Which::PartVert;
}

ImageBase::Ptr imageFor(Which w, const std::vector<AnnotatedObject>& objects) {
    const auto [h, w_] = dimOf(w);
    // annotated_image takes the width first and then the height, the reverse of dimOf.
    return annotated_image(int(w_), int(h), objects);
}

const Which kAll[] = {Which::Class, Which::ClassVert, Which::Part, Which::PartVert};

// A person with face, head and one hand, and a cat.
std::vector<AnnotatedObject> scene() {
    // The person is category 1 and the cat category 2, the two types the class detectors report
    // below.
    AnnotatedObject person = subject(1, {0.10f, 0.15f, 0.40f, 0.95f});
    person.hasFace = true;
    person.face = {0.20f, 0.20f, 0.28f, 0.32f};
    person.hasHead = true;
    person.head = {0.18f, 0.15f, 0.30f, 0.35f};
    person.hands.push_back({{0.32f, 0.50f, 0.38f, 0.60f}, 0});
    return {person, subject(2, {0.60f, 0.50f, 0.90f, 0.90f})};
}

void expectBox(const BoundBox<float>& got, const BoundBox<float>& want, float tolerance = kBoxTolerance) {
    EXPECT_NEAR(got.x0, want.x0, tolerance);
    EXPECT_NEAR(got.y0, want.y0, tolerance);
    EXPECT_NEAR(got.x1, want.x1, tolerance);
    EXPECT_NEAR(got.y1, want.y1, tolerance);
}

// The boxes found, by type, types with no box left out.
std::map<uint64_t, size_t> counts(const DetectorResult& r) {
    // Empty lists are dropped, so the equality checks compare only the types that found something.
    std::map<uint64_t, size_t> out;
    for (const auto& [type, boxes] : r)
        if (!boxes.empty()) out[type] = boxes.size();
    return out;
}

class DetectorRunner : public ::testing::Test {
protected:
    static void SetUpTestSuite() { use_deploy_config(kExtraNetworks); }
};

}  // namespace

TEST_F(DetectorRunner, FindsTheAnnotatedSubjectsInBothOrientations) {
    const AnnotatedObject person = scene()[0];
    for (const Which w : kAll) {
        SCOPED_TRACE(nameOf(w));
        // The region is the whole image, so the returned boxes are frame fractions that compare
        // directly with the annotations.
        const DetectorResult r = run(w, imageFor(w, scene()), {0, 0, 1, 1});
        if (isPart(w)) {
            // The part detectors report the face under 1024, the head under 2048 and the hand
            // under 4096, and no subject boxes.
            ASSERT_EQ(counts(r), (std::map<uint64_t, size_t>{{1024, 1}, {2048, 1}, {4096, 1}}));
            expectBox(r.at(1024)[0].box, person.face);
            expectBox(r.at(2048)[0].box, person.head);
            expectBox(r.at(4096)[0].box, person.hands[0].box);
        } else {
            // The class detectors report the person under 1 and the cat under 2.
            ASSERT_EQ(counts(r), (std::map<uint64_t, size_t>{{1, 1}, {2, 1}}));
            expectBox(r.at(1)[0].box, person.box);
            expectBox(r.at(2)[0].box, scene()[1].box);
        }
        for (const auto& [type, boxes] : r)
            for (const auto& b : boxes) EXPECT_NEAR(b.score, 0.9f, 1e-3) << type;
    }
}

TEST_F(DetectorRunner, BoxesAreReExpressedInTheRegionBox) {
    // One subject: a cat for the class detectors, a face for the part
    // detectors. The boxes are re-expressed in the region, never clipped to it.
    struct Case {
        const char* name;
        BoundBox<float> subject, roi;
        BoundBox<float> want;
        float tolerance;
    };
    // A box maps as x' = (x - roi.x0) / roi.width, and the same for y. In the last case, x0 = (0.1
    // - 0.2) / 0.4 = -0.25 and y1 = (0.5 - 0.2) / 0.4 = 0.75. A smaller region scales errors up,
    // which is why the tolerance grows.
    const Case cases[] = {
        {"whole image", {0.5f, 0, 0.75f, 0.5f}, {0, 0, 1, 1}, {0.5f, 0, 0.75f, 0.5f}, kBoxTolerance},
        {"right half", {0.5f, 0, 0.75f, 0.5f}, {0.5f, 0, 1, 1}, {0, 0, 0.5f, 0.5f}, 2 * kBoxTolerance},
        {"left of the right half keeps its width",
         {0.25f, 0.25f, 0.5f, 0.75f},
         {0.5f, 0, 1, 1},
         {-0.5f, 0.25f, 0, 0.75f},
         2 * kBoxTolerance},
        {"reaching out of a middle region",
         {0.1f, 0.1f, 0.7f, 0.5f},
         {0.2f, 0.2f, 0.6f, 0.6f},
         {-0.25f, -0.25f, 1.25f, 0.75f},
         3 * kBoxTolerance},
    };
    for (const Which w : kAll) {
        // The part detectors are checked on the face type and the class detectors on the cat type,
        // 2.
        const uint64_t type = isPart(w) ? 1024 : 2;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(nameOf(w)) + ", " + c.name);
            AnnotatedObject o = subject(2, c.subject);
            o.hasFace = true;
            // The face fills the subject box, so the part detectors are expected at the same box
            // as the class detectors.
            o.face = o.box;
            const DetectorResult r = run(w, imageFor(w, {o}), c.roi);
            ASSERT_EQ(counts(r), (std::map<uint64_t, size_t>{{type, 1}}));
            expectBox(r.at(type)[0].box, c.want, c.tolerance);
            EXPECT_NEAR(r.at(type)[0].score, 0.9f, 1e-3);
        }
    }
}

TEST_F(DetectorRunner, OneInnerRecordAndNoCarryOverBetweenCalls) {
    const auto detector = made<NetworkClassDetector>();
    const ImageBase::Ptr withCat = imageFor(Which::Class, {subject(2, {0.1f, 0.1f, 0.5f, 0.5f})});
    const ImageBase::Ptr empty = imageFor(Which::Class, {});
    EXPECT_EQ(counts(detector->run_once(withCat, {0, 0, 1, 1})).at(2), 1u);
    // A single run leaves exactly one record in the runner's inners.
    ASSERT_EQ(detector->inners.size(), 1u);
    // The front record is kept so that later checks can show it was reused, not replaced.
    const auto first = detector->inners.front();
    // Runs on an empty image after an image with a cat must find nothing, so no box carries over
    // from an earlier call.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(counts(detector->run_once(empty, {0, 0, 1, 1})).empty());
    EXPECT_EQ(detector->inners.size(), 1u);
    EXPECT_EQ(detector->inners.front(), first);
}

TEST_F(DetectorRunner, RunsAreTimedUnderTheRunnersIds) {
    struct Case {
        Which which;
        int64_t base;
    };
    // Each runner's probes are base + 1 to base + 4, and one run adds exactly one to each count.
    for (const Case c : {Case{Which::Class, 10000}, Case{Which::ClassVert, 10075}, Case{Which::Part, 10005},
                         Case{Which::PartVert, 10080}}) {
        SCOPED_TRACE(nameOf(c.which));
        const ImageBase::Ptr image = imageFor(c.which, {});
        std::vector<int64_t> before;
        // The counts are process-wide and other tests run these runners too, so they are read just
        // before the run.
        for (int k = 1; k <= 4; ++k) before.push_back(Benchmark::figures(c.base + k).count);
        run(c.which, image, {0, 0, 1, 1});
        for (int k = 1; k <= 4; ++k) EXPECT_EQ(Benchmark::figures(c.base + k).count, before[k - 1] + 1) << k;
    }
}

TEST_F(DetectorRunner, PrintNamesTheNetworkOrNone) {
    EXPECT_EQ(made<NetworkClassDetector>()->print(), "ClassDetector");
    EXPECT_EQ(made<NetworkPartDetectorVert>()->print(), "PartDetectorVert");
    // A trivial runner without a network prints none.
    EXPECT_EQ(NetworkRunnerTrivial(77).print(), "none");
    const std::vector<int> seq = {3, 4};
    EXPECT_EQ(helper::print_seq(seq.begin(), seq.end(), ", "), "3, 4");
    // An empty range prints an empty string with no separator.
    EXPECT_EQ(helper::print_seq(seq.end(), seq.end(), ", "), "");
}

TEST_F(DetectorRunner, ConstructionLogsTheResourceSets) {
    LogCapture log;
    // This is a fresh runner, not the made() one, so its ctor line is logged inside the capture.
    const auto fresh = produce_NetworkSpecific<NetworkPartDetector>(1, "tests");
    const auto lines = log.find("NetworkPartDetector ctor:", google::GLOG_WARNING);
    ASSERT_EQ(lines.size(), 1u);
    // rfind at position 0 checks that the line starts with this prefix.
    EXPECT_EQ(lines[0].rfind("NetworkPartDetector ctor:\ninput = FRAME_TIME\noutput = ", 0), 0u) << lines[0];
    EXPECT_EQ(fresh->networkType, 1u);
    EXPECT_EQ(fresh->inputResources, 1u);
    // The resources are bit masks: the input is bit 0 alone and the outputs are bits 1 to 8.
    EXPECT_EQ(fresh->outputResources, 2u | 4 | 8 | 16 | 32 | 64 | 128 | 256);
}

using DetectorRunnerDeathTest = DetectorRunner;

TEST_F(DetectorRunnerDeathTest, ImageOffTheInputSizeEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // NV12 sizes are even, so two pixels is the smallest step off the input size.
    const auto [h, w] = dimOf(Which::Class);
    // The height (shape index 1) is checked before the width (index 2), so a portrait frame, which
    // is wrong in both, fails on the height.
    EXPECT_DEATH(run(Which::Class, annotated_image(int(w), int(h) - 2, {}), {0, 0, 1, 1}),
                 "Check failed: inputImageBlob.u32ShapeVec\\[1\\] == outer.pImage->height\\(\\) ");
    EXPECT_DEATH(run(Which::Class, annotated_image(int(w) - 2, int(h), {}), {0, 0, 1, 1}),
                 "Check failed: inputImageBlob.u32ShapeVec\\[2\\] == outer.pImage->width\\(\\) ");
    // A portrait frame handed to the landscape runner.
    EXPECT_DEATH(run(Which::Part, imageFor(Which::PartVert, {}), {0, 0, 1, 1}),
                 "Check failed: inputImageBlob.u32ShapeVec\\[1\\] == outer.pImage->height\\(\\) ");
}

TEST_F(DetectorRunnerDeathTest, InputResourceOfAnotherTypeEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The runner is built directly on network 41, whose resource 1 is an INT16 blob, so producing
    // the inner record finds no image there.
    EXPECT_DEATH(
        {
            NetworkClassDetector wrong(singleton_NetworkStore()->fetch(41), get_FrameResourceStore(41, true));
            wrong.run_once(imageFor(Which::Class, {}), {0, 0, 1, 1});
        },
        "Check failed: ptr Networks/NetworkClassDetector:59:produce_inner: not registered or wrong type, "
        "src desc = Zone: BlobSSC, resName: wrong_data, readCnt: 0");
}
