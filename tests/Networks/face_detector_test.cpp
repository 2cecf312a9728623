/*
 * Tests the face detector runner NetworkFFD. It covers the fill reset logged on the first run and
 * on each orientation change, the mapping of faces from frame to network input and back, frames of
 * the accepted size for the stock network and a 100 x 100 twin, turns taken by two threads, and
 * the size checks that end the process. Twins are copies of network 34's config with a new name
 * and input shape, run through network 34's model function. Some tests replace the registered
 * model with a wrapper to watch its calls and restore the built-in one afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "DetectorEnv.h"
#include "Modules/Module.h"
#include "kelo_core/Benchmark.h"
#include "kelo_model/ModelFunctions.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"

namespace {

const char* const kResetLine = "reset data {123,117,104} due to init or hor/ver switching.";

// Twins of the face detector (34) with other input sizes: 42 of 100 x 100,
// 43 of 640 wide by 480 high.
std::string extraNetworks() {
    // The deploy networks list is read so that each twin starts from network 34's exact entry.
    std::ifstream in(DEPLOY_DIR "/config/common/networks.json");
    std::ostringstream text;
    text << in.rdbuf();
    const nlohmann::json doc = nlohmann::json::parse(text.str());
    nlohmann::json extra = nlohmann::json::object();
    struct Twin {
        const char* id;
        const char* name;
        int height, width;
    };
    for (const Twin& t :
         {Twin{"42", "FaceDetector100", 100, 100}, Twin{"43", "FaceDetector640x480", 480, 640}}) {
        nlohmann::json net = doc["networks"]["34"];
        net["name"] = t.name;
        // Each twin gets its own input name and shape; everything else stays as in network 34.
        net["inputs"][0]["name"] = std::string(t.name) + "_data";
        net["inputs"][0]["shape"] = {1, t.height, t.width, 3};
        extra[t.id] = net;
    }
    return extra.dump();
}

std::shared_ptr<NetworkFFD> twin(int id) {
    // The twin id is given network 34's model function, so the same model runs at the twin's input
    // size.
    singleton_ModelRegistry().set(id, singleton_ModelRegistry().find(34));
    // Each call builds a new runner directly instead of going through the module.
    return std::make_shared<NetworkFFD>(singleton_NetworkStore()->fetch(id),
                                        get_FrameResourceStore(id, true));
}

AnnotatedObject face(const BoundBox<float>& box) {
    AnnotatedObject o = subject(1, box);
    o.hasFace = true;
    o.face = box;
    return o;
}

class FaceDetector : public ::testing::Test {
protected:
    static void SetUpTestSuite() { use_deploy_config(extraNetworks()); }
    // This is the runner of the process-wide face detector module, so every test shares its state.
    std::shared_ptr<NetworkFFD> ffd() { return produce_ffd_module()->network; }
};

}  // namespace

// First in this file: the reset state is the process's, and only this test
// must see the very first run.
TEST_F(FaceDetector, FillIsResetOnTheFirstRunAndOnOrientationChanges) {
    LogCapture log;
    const auto landscape = annotated_image(640, 360, {});
    const auto portrait = annotated_image(360, 640, {});
    struct Step {
        bool landscape;
        size_t resetsSoFar;
    };
    // The runs go landscape, landscape, portrait, landscape. Only the first run and each switch
    // add a reset line, so the count goes 1, 1, 2, 3.
    const Step steps[] = {{true, 1}, {true, 1}, {false, 2}, {true, 3}};
    for (const Step& s : steps) {
        ffd()->run_once(s.landscape ? landscape : portrait, s.landscape);
        EXPECT_EQ(log.find(kResetLine, google::GLOG_WARNING).size(), s.resetsSoFar);
    }
}

TEST_F(FaceDetector, FacesAreMappedFromTheInputBackToTheFrame) {
    struct Case {
        const char* name;
        int width, height;
        bool landscape;
        BoundBox<float> inFrame, inInput;
    };
    // A 640 x 360 frame fills the width of the 640 x 640 input, so y scales by 360 / 640 = 0.5625:
    // 0.5 becomes 0.28125 and 1.0 becomes 0.5625, while x is unchanged. Portrait swaps the two
    // axes.
    const Case cases[] = {
        {"landscape", 640, 360, true, {0.25f, 0.5f, 0.5f, 1.0f}, {0.25f, 0.28125f, 0.5f, 0.5625f}},
        {"portrait", 360, 640, false, {0.5f, 0.25f, 1.0f, 0.5f}, {0.28125f, 0.25f, 0.5625f, 0.5f}},
    };
    const ModelFunction builtIn = singleton_ModelRegistry().find(34);
    AnnotationRecord seen;
    // The wrapper records the annotations the model sees, in input coordinates, and then runs the
    // built-in model.
    singleton_ModelRegistry().set(34, [&](const ModelCall& call) {
        seen = call.truth;
        builtIn(call);
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DetectorResult r =
            ffd()->run_once(annotated_image(c.width, c.height, {face(c.inFrame)}), c.landscape);
        ASSERT_EQ(seen.objects.size(), 1u);
        EXPECT_NEAR(seen.objects[0].face.x0, c.inInput.x0, 1e-6);
        EXPECT_NEAR(seen.objects[0].face.y0, c.inInput.y0, 1e-6);
        EXPECT_NEAR(seen.objects[0].face.x1, c.inInput.x1, 1e-6);
        EXPECT_NEAR(seen.objects[0].face.y1, c.inInput.y1, 1e-6);
        ASSERT_EQ(r.at(1024).size(), 1u);
        const BoundBox<float>& got = r.at(1024)[0].box;
        EXPECT_NEAR(got.x0, c.inFrame.x0, kBoxTolerance);
        EXPECT_NEAR(got.y0, c.inFrame.y0, kBoxTolerance);
        EXPECT_NEAR(got.x1, c.inFrame.x1, kBoxTolerance);
        EXPECT_NEAR(got.y1, c.inFrame.y1, kBoxTolerance);
    }
    // The built-in model is restored so that later tests see the stock network.
    singleton_ModelRegistry().set(34, builtIn);
}

TEST_F(FaceDetector, FramesOfTheCopiedSizeRun) {
    struct Case {
        const char* name;
        int network;  // 34: 640 x 640; 42: 100 x 100
        int width, height;
        bool landscape;
    };
    // The frames keep the 640 x 360 shape scaled to the input width, giving 100 x 56 for the 100 x
    // 100 twin.
    const Case cases[] = {
        {"640 x 360 landscape", 34, 640, 360, true},
        {"360 x 640 portrait", 34, 360, 640, false},
        {"W = 100: 100 x 56 landscape", 42, 100, 56, true},
        {"W = 100: 56 x 100 portrait", 42, 56, 100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto runner = c.network == 34 ? ffd() : twin(c.network);
        const DetectorResult r = runner->run_once(annotated_image(c.width, c.height, {}), c.landscape);
        // An empty image still gives a list under 1024, only an empty one; at() would throw if the
        // key were missing.
        EXPECT_TRUE(r.at(1024).empty());
    }
}

TEST_F(FaceDetector, TwoThreadsOnOneRunnerTakeTurns) {
    const ModelFunction builtIn = singleton_ModelRegistry().find(34);
    std::atomic<int> calls{0};
    std::atomic<bool> firstInNetwork{false}, overlapSeen{false};
    singleton_ModelRegistry().set(34, [&](const ModelCall& call) {
        // Only the first call, which is thread a's, waits inside the network.
        if (++calls == 1) {
            firstInNetwork = true;
            // The second caller must not get past the run lock while the first is in the
            // network: its pre_work would count under probe 10151. Showing an absence needs
            // a bound; 300 ms is many times a pre_work, even under a sanitizer.
            const int64_t before = Benchmark::figures(10151).count;
            overlapSeen = eventually([&] { return Benchmark::figures(10151).count > before; }, 300);
        }
        builtIn(call);
    });
    DetectorResult first, second;
    std::thread a([&] {
        first = ffd()->run_once(annotated_image(640, 360, {face({0.1f, 0.2f, 0.2f, 0.4f})}), true);
    });
    // Thread b starts only once a is inside the model, so b reaches the run lock while a holds it.
    ASSERT_TRUE(eventually([&] { return firstInNetwork.load(); }));
    std::thread b([&] {
        second = ffd()->run_once(annotated_image(360, 640, {face({0.6f, 0.5f, 0.9f, 0.7f})}), false);
    });
    a.join();
    b.join();
    singleton_ModelRegistry().set(34, builtIn);
    // No pre_work was counted while a was in the model, which shows that b waited.
    EXPECT_FALSE(overlapSeen);
    ASSERT_EQ(first.at(1024).size(), 1u);
    ASSERT_EQ(second.at(1024).size(), 1u);
    // Each thread gets its own face back, so the results of the two turns are not mixed.
    EXPECT_NEAR(first.at(1024)[0].box.x0, 0.1f, kBoxTolerance);
    EXPECT_NEAR(second.at(1024)[0].box.x0, 0.6f, kBoxTolerance);
}

using FaceDetectorDeathTest = FaceDetector;

TEST_F(FaceDetectorDeathTest, FrameOfAnotherSizeEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(ffd()->run_once(annotated_image(640, 368, {}), true),
                 "Check failed: outer.pImage->height\\(\\) == req_height ");
    // In portrait, the frame width is compared with the same required size, so a 640 x 640 frame
    // fails on the width.
    EXPECT_DEATH(ffd()->run_once(annotated_image(640, 640, {}), false),
                 "Check failed: outer.pImage->width\\(\\) == req_height ");
    EXPECT_DEATH(twin(42)->run_once(annotated_image(100, 58, {}), true),
                 "Check failed: outer.pImage->height\\(\\) == req_height ");
}

TEST_F(FaceDetectorDeathTest, InputLowerThanWideIsRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Building the 640 x 480 twin ends the process on its own, with no run needed.
    EXPECT_DEATH(twin(43), "NetworkFFD: network input of 640 x 480 is lower than wide");
}
