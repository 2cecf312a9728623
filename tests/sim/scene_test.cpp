// The scene: its JSON form, and the ground truth it gives for a pose and a
// time (paths, visible intervals, turned faces, gestures, board and spot).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "sim/Scene.h"
#include "support/TempDir.h"

namespace devsim {
namespace {

TEST(Scene, ReadsTheDocumentedForm) {
    std::string why;
    const auto scene = parse_scene(
        R"({"subjects": [{"kind": 1, "id": 7, "size": [8, 30], "path": [[0, -20, 0], [4, 20, 0]],
            "visible": [[0, 10]], "turned": [[2, 3]],
            "gestures": [{"from": 1, "to": 2, "hand": 0, "gesture": 3}]}],
            "board": [[-10, 10], [10, 10], [10, -5], [-10, -5]], "laser": [1, 2]})",
        why);
    ASSERT_TRUE(scene) << why;
    ASSERT_EQ(scene->subjects.size(), 1u);
    // Path points are [seconds, pan, tilt]: from pan -20 at 0 s to 20 at 4 s the subject is at 0
    // at 2 s, and it holds its end pan after the path (20 at 9 s) and its start pan before it (-20
    // at -1 s).
    const Scene::Subject& s = scene->subjects[0];
    EXPECT_EQ(s.kind, 1u);
    EXPECT_EQ(s.id, 7);
    // size is [8, 30]; its second number becomes the height.
    EXPECT_EQ(s.height, 30);
    ASSERT_EQ(s.path.size(), 2u);
    EXPECT_EQ(subject_position(s, 2).pan, 0);
    EXPECT_EQ(subject_position(s, 9).pan, 20);
    EXPECT_EQ(subject_position(s, -1).pan, -20);
    ASSERT_EQ(s.gestures.size(), 1u);
    EXPECT_EQ(s.gestures[0].hand, 0);
    EXPECT_TRUE(scene->board);
    // laser is [1, 2], so its second number is the tilt.
    EXPECT_EQ(scene->laser->tilt, 2);
}

TEST(Scene, RefusesMalformedDocuments) {
    struct Case {
        const char* json;
        const char* why;
    };
    // Each document must be refused with a reason containing the phrase: falling path times, a
    // two-number point, a zero size, a negative kind, a one-number visible interval, hand 2, a
    // one-corner board and a string laser.
    const Case cases[] = {
        {"[1]", "not a JSON object"},
        {"{}", "subjects"},
        {R"({"subjects": [{"id": 1}]})", "path"},
        {R"({"subjects": [{"path": [[1, 0, 0], [0, 1, 0]]}]})", "rising"},
        {R"({"subjects": [{"path": [[0, 0]]}]})", "[seconds, pan, tilt]"},
        {R"({"subjects": [{"size": [0, 30], "path": [[0, 0, 0]]}]})", "size"},
        {R"({"subjects": [{"kind": -1, "path": [[0, 0, 0]]}]})", "kind"},
        {R"({"subjects": [{"visible": [[0]], "path": [[0, 0, 0]]}]})", "visible"},
        {R"({"subjects": [{"gestures": [{"from": 0, "to": 1, "hand": 2, "gesture": 1}], "path": [[0, 0, 0]]}]})",
         "gesture"},
        {R"({"subjects": [], "board": [[0, 0]]})", "board"},
        {R"({"subjects": [], "laser": "here"})", "laser"},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_FALSE(parse_scene(c.json, why)) << c.json;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.json << ": " << why;
    }
}

TEST(Scene, TruthFollowsTimeAndPose) {
    Scene scene;
    Scene::Subject s;
    s.id = 3;
    s.path = {{0, 0, 0}};
    // Visible from 1 s until 2 s: the cases show 1.0 inside and 2.0 outside, so the end is
    // exclusive.
    s.visible = {{1, 2}};
    // Turned away from 1.5 s; at 1.6 s the subject is seen but not frontal.
    s.turned = {{1.5, 2}};
    // One gesture, 5, on hand 1 between 1.2 s and 1.4 s; only the 1.3 s case sees the hand.
    s.gestures = {{{1.2, 1.4}, 1, 5}};
    scene.subjects.push_back(s);
    // The laser spot at pan 0, tilt 0 is in the picture whatever the subject does, and leaves it
    // with the camera at pan 60 or 180.
    scene.laser = Scene::Angle{0, 0};
    struct Case {
        const char* name;
        double t, pan;
        size_t objects;
        bool frontal;
        size_t hands;
        bool laser;
    };
    const Case cases[] = {
        {"before its interval", 0.5, 0, 0, false, 0, true},
        {"visible, frontal", 1.0, 0, 1, true, 0, true},
        {"raising its right hand", 1.3, 0, 1, true, 1, true},
        {"turned away", 1.6, 0, 1, false, 0, true},
        {"after its interval", 2.0, 0, 0, false, 0, true},
        {"out of the picture", 1.0, 60, 0, false, 0, false},
        {"behind the camera", 1.0, 180, 0, false, 0, false},
    };
    for (const Case& c : cases) {
        CameraPose pose;
        pose.pan = c.pan;
        const AnnotationRecord truth = annotate(scene, pose, c.t);
        ASSERT_EQ(truth.objects.size(), c.objects) << c.name;
        EXPECT_EQ(truth.hasLaserSpot, c.laser) << c.name;
        // With no object, the per-object checks are skipped.
        if (c.objects == 0) continue;
        const AnnotatedObject& o = truth.objects[0];
        EXPECT_EQ(o.frontal, c.frontal) << c.name;
        ASSERT_EQ(o.hands.size(), c.hands) << c.name;
        EXPECT_TRUE(o.hasHead && o.hasFace) << c.name;
        EXPECT_EQ(o.landmarks.size(), 5u) << c.name;
        if (c.hands) {
            EXPECT_EQ(o.hands[0].gesture, 5) << c.name;
            // The hand's centre lies right of the subject box's left edge.
            EXPECT_GT(o.hands[0].box.cx(), o.box.x1) << c.name;
        }
    }
}

TEST(Scene, TheBundledWalkerCrossesThePicture) {
    const Scene scene = walking_person_scene();
    CameraPose pose;
    // Looking straight ahead, the walker starts left of 0.3 and is right of 0.7 at 8 s.
    const float left = annotate(scene, pose, 0).objects.at(0).box.cx();
    const float right = annotate(scene, pose, 8).objects.at(0).box.cx();
    EXPECT_LT(left, 0.3f);
    EXPECT_GT(right, 0.7f);
}

// The walker's centre in the picture of a camera looking straight ahead.
float walkerX(const Scene& scene, double t) {
    // at(0) throws if nothing is seen, which fails the test rather than reading past the end.
    return annotate(scene, CameraPose{}, t).objects.at(0).box.cx();
}

TEST(Scene, TheBundledWalkerStopsAtItsEndUnlessItLoops) {
    const Scene once = walking_person_scene();
    Scene looping = once;
    // Looping every kWalkingPersonSeconds; the copy otherwise matches the one-pass scene.
    looping.loopSeconds = kWalkingPersonSeconds;
    const double end = kWalkingPersonSeconds;
    struct Case {
        const char* name;
        const Scene& scene;
        double at;
        bool moves;
    };
    // moves means the centre went right by more than 0.1 in two seconds; standing still is checked
    // with exact equality.
    const Case cases[] = {
        {"once, in its last lap", once, end - 12, true},
        {"once, after its end", once, end + 4, false},
        {"once, long after its end", once, 5 * end + 4, false},
        {"looping, in its last lap", looping, end - 12, true},
        {"looping, after the first pass", looping, end + 4, true},
        {"looping, passes later", looping, 5 * end + 4, true},
    };
    for (const Case& c : cases) {
        const float from = walkerX(c.scene, c.at);
        const float to = walkerX(c.scene, c.at + 2);
        if (c.moves) {
            EXPECT_GT(to - from, 0.1f) << c.name;
        } else {
            EXPECT_EQ(to, from) << c.name;
        }
    }
    // A pass later the looping walker is where it was.
    EXPECT_EQ(walkerX(looping, end + 4), walkerX(looping, 4));
}

}  // namespace
}  // namespace devsim

namespace devsim {

TEST(SceneFile, RefusesWhatIsNotAReadableSceneFile) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() + "/a-dir");
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    dir.write("syntax.json", "{\"subjects\": [\n  {\"id\": 1,}\n]}");
    dir.write("truncated.json", "{\"subjects\": [");
    // One byte over the cap; the message names the cap, 1048576 bytes.
    dir.write("big.json", std::string(kMaxSceneFileBytes + 1, ' '));
    struct Case {
        std::string path;
        const char* why;
    };
    const Case cases[] = {
        {dir.path() + "/a-dir", "a directory, not a scene file"},
        {"/dev/zero", "not a regular file"},
        {fifo, "not a regular file"},
        {dir.path() + "/syntax.json", "JSON syntax error: parse error at line 2, column 12: syntax error"},
        {dir.path() + "/truncated.json", "JSON syntax error: parse error at line 1, column 15"},
        {dir.path() + "/big.json", "larger than the 1048576 bytes a scene file may have"},
        {dir.path() + "/none.json", "cannot open it"},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_FALSE(load_scene_file(c.path, why)) << c.path;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.path << ": " << why;
    }
}

TEST(SceneFile, ReadsAGoodFileUpToTheCap) {
    TempDir dir;
    std::string text = R"({"subjects": [{"id": 3, "path": [[0, 1, 2]]}]})";
    // Padding to exactly kMaxSceneFileBytes shows the cap is inclusive; trailing spaces are valid
    // JSON.
    text.resize(kMaxSceneFileBytes, ' ');  // whitespace up to exactly the cap
    dir.write("scene.json", text);
    std::string why;
    const auto scene = load_scene_file(dir.path() + "/scene.json", why);
    ASSERT_TRUE(scene) << why;
    ASSERT_EQ(scene->subjects.size(), 1u);
    EXPECT_EQ(scene->subjects[0].id, 3);
}

}  // namespace devsim
