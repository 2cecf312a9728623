/*
 * Checks the detector output handlers. On its first call, each handler builds its decoder from a
 * JSON parameter file under the deploy config root, logging a ctor line and the path it found;
 * later calls build nothing. Since a decoder is built once per process, each handler is first
 * called in only one test, and the portrait part handler is kept for the test of a root ending in
 * a slash. The file also checks the JSON view the parameters are read through, and that a missing
 * or malformed file ends the process.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "DetectorEnv.h"
#include "Networks/ParameterDetector.h"
#include "kelo_core/Helper.h"
#include "kelo_util/ParamCfg.h"
#include "support/LogCapture.h"

namespace {

using Handler = DetectorResult (*)(const ResourceMap&, const BoundBox<float>&);

// The blobs of network `id`, as its runner holds them.
ResourceMap blobsOf(int id) {
    return get_FrameResourceStore(id, true)->produce_resources(~uint64_t{0}, 1, 2);
}

class DetectorHandlers : public ::testing::Test {
protected:
    // The deploy config is set once for the suite. file() calls use_deploy_config again and relies
    // on it returning the same root.
    static void SetUpTestSuite() { use_deploy_config(); }
    static std::string file(const char* name) { return use_deploy_config() + "/config/common/" + name; }
};

}  // namespace

TEST_F(DetectorHandlers, FirstCallBuildsTheDecoderFromItsFileOnce) {
    struct Case {
        Handler handler;
        int network;
        const char* start;
        const char* find;
        const char* file;
    };
    // The portrait part detector is left to the doubled-slash test: each decoder is built once per process.
    const Case cases[] = {
        {ffd_handler, 34, "FFD ctor", "find ffd param: ", "face_detector.json"},
        {class_detector_landscape_handler, 0, "Class Detector (Landscape) ctor",
         "find class detector param: ", "class_detector_landscape.json"},
        {class_detector_portrait_handler, 3, "Class Detector (Portrait) ctor",
         "find class detector param: ", "class_detector_portrait.json"},
        {part_detector_landscape_handler, 1, "Part Detector (Landscape) ctor",
         "find part detector param: ", "part_detector_landscape.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        LogCapture log;
        // The handler decodes this network's blobs over the whole-frame box.
        const ResourceMap blobs = blobsOf(c.network);
        c.handler(blobs, {0, 0, 1, 1});
        // Exactly one ctor line at warning level shows that this call built the decoder.
        EXPECT_EQ(log.find(c.start, google::GLOG_WARNING).size(), 1u);
        // The logged path is the root joined with /config/common/ and the file name, and nothing
        // else is logged under that prefix.
        EXPECT_EQ(log.find(c.find, google::GLOG_WARNING),
                  std::vector<std::string>{std::string(c.find) + file(c.file)});
        log.clear();
        // A second call with the same blobs must log nothing, because the decoder is kept.
        c.handler(blobs, {0, 0, 1, 1});
        EXPECT_TRUE(log.lines().empty()) << "the second call builds nothing";
    }
}

TEST_F(DetectorHandlers, RootEndingInASlashGivesADoubledSlash) {
    const std::string root = use_deploy_config();
    // The trailing slash is set before this handler's first call so that it reaches the logged
    // path. The plain root is restored right after the call, so later tests see it.
    GlobalPathCfg::set(0, root + "/");
    LogCapture log;
    part_detector_portrait_handler(blobsOf(4), {0, 0, 1, 1});
    GlobalPathCfg::set(0, root);
    EXPECT_EQ(log.find("find part detector param: "),
              std::vector<std::string>{"find part detector param: " + root +
                                       "//config/common/part_detector_portrait.json"});
}

TEST_F(DetectorHandlers, ParameterFileViewListsItsKeys) {
    DatabaseJsonMem view;
    // A view that has never been loaded lists no keys.
    EXPECT_TRUE(view.subkeys("", false).empty()) << "empty before loading";
    // Loading a file that does not exist returns false instead of ending the process.
    EXPECT_FALSE(view.load(file("none.json"), false, 0));
    ASSERT_TRUE(view.load(file("class_detector_landscape.json"), false, 0));
    // The top-level keys come back in alphabetical order here.
    EXPECT_EQ(view.subkeys("", false),
              (std::vector<std::string>{"feat1", "feat2", "feat3", "height", "nms", "width"}));
    EXPECT_EQ(view.subkeys("feat2", false),
              (std::vector<std::string>{"confThreshold", "fmapHeight", "fmapWidth", "stride", "types"}));
    // A leaf value such as width has no subkeys.
    EXPECT_TRUE(view.subkeys("width", false).empty());
    // A slash separates the levels of a path.
    EXPECT_EQ(view.select_single<int>("feat2/stride", true, 0), 16);
}

using DetectorHandlersDeathTest = DetectorHandlers;

TEST_F(DetectorHandlersDeathTest, MissingOrMalformedFileEndsTheFirstRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each statement runs in a child process where the decoder has not been built yet, so the file
    // is actually read and checked.
    EXPECT_DEATH(
        {
            std::filesystem::remove(file("class_detector_landscape.json"));
            class_detector_landscape_handler(blobsOf(0), {0, 0, 1, 1});
        },
        "Check failed: helper::path_exists\\(filename\\) ");
    // A truncated JSON text makes the load fail, and the message names the file.
    EXPECT_DEATH(
        {
            std::ofstream(file("part_detector_landscape.json")) << "{\"width\": ";
            part_detector_landscape_handler(blobsOf(1), {0, 0, 1, 1});
        },
        "configuration file .*/config/common/part_detector_landscape.json does not load");
}
