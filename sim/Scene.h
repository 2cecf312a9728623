#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelo_core/Annotation.h"
#include "kelo_core/BoundBox.h"

namespace devsim {

// What the simulated camera looks at: subjects moving on keyframed paths in
// world angles, and optionally a whiteboard and a laser spot. Angles are in
// degrees; pan grows to the right and tilt upwards. The gimbal's yaw and
// pitch grow the other way (VideoModule::camera_pose), so a subject at pan
// -yaw and tilt -pitch is dead ahead.
struct Scene {
    struct Keyframe {
        double t = 0;    // seconds of scene time
        double pan = 0;  // of the subject's centre
        double tilt = 0;
    };
    struct Interval {
        double from = 0, to = 0;  // seconds, from inclusive, to exclusive
        bool contains(double t) const { return t >= from && t < to; }
    };
    struct Gesture {
        Interval when;
        int hand = 1;     // 0 the hand on the image's left, 1 on its right
        int gesture = 0;  // the hand-pose network's class index
    };
    struct Subject {
        uint64_t kind = 1;  // the detector type bit: 1 human, 2 cat, 4 dog, 8 horse
        int id = 0;
        double width = 8, height = 30;  // angular size, degrees
        std::vector<Keyframe> path;     // at least one; linear between keyframes, held after the ends
        std::vector<Interval> visible;  // empty: always
        std::vector<Interval> turned;   // the face is turned away (not frontal)
        std::vector<Gesture> gestures;
    };
    struct Angle {
        double pan = 0, tilt = 0;
    };

    std::vector<Subject> subjects;
    std::optional<std::array<Angle, 4>> board;  // corners, clockwise from top-left
    std::optional<Angle> laser;
    // When the laser pointer is on; empty: always.
    std::vector<Interval> laserVisible;
    // Above 0: the scene starts again every loopSeconds, for as long as it is
    // watched. 0: it plays once, and every subject then stays where its path ends.
    double loopSeconds = 0;
};

// The camera's optics: the horizontal and vertical field of view of the
// landscape picture, degrees (portrait swaps them). The simulated lens has
// no optical zoom.
constexpr double kHorizontalFovDeg = 80.0;
constexpr double kVerticalFovDeg = 50.34;  // 16:9 with the horizontal one

// Where the camera looks and what it shows.
struct CameraPose {
    double pan = 0, pitch = 0;  // degrees
    bool landscape = true;
};

// The normalised image position of a world direction, seen from `pose`:
// x = 0.5 + tan(pan - pose pan) / (2 tan(hfov / 2)), likewise y (upwards
// tilt is up in the image). Nullopt behind the camera (90 degrees or more
// off the axis).
std::optional<Point<float>> project(const CameraPose& pose, double pan, double tilt);

// A subject's centre at scene time `t`.
Scene::Angle subject_position(const Scene::Subject& subject, double t);

// The ground truth of the picture `elapsed` seconds after the scene started (a
// looping scene taken back into its first pass): every visible subject
// whose box meets the picture, with its head, face and raised hands for a
// person, and the board and laser spot when in view.
AnnotationRecord annotate(const Scene& scene, const CameraPose& pose, double elapsed);

// Paints an NV12 picture of `truth` over a ground textured in world angles
// (so that it moves when the gimbal turns): each subject in a colour of its
// identity, its head and hands in lighter shades, the board white, the
// laser spot red.
void render(const CameraPose& pose, const AnnotationRecord& truth, uint8_t* nv12, int width, int height,
            int stride);

// The scene from JSON:
//   {"subjects": [{"kind": 1, "id": 7, "size": [8, 30], "path": [[0, -20, 0], [4, 20, 0]],
//                  "visible": [[0, 10]], "turned": [[2, 3]],
//                  "gestures": [{"from": 1, "to": 2, "hand": 1, "gesture": 3}]}],
//    "board": [[pan, tilt] x 4], "laser": [pan, tilt], "laser_visible": [[from, to]]}
// Path rows are seconds, pan, tilt. Nullopt with the reason in `why`; for a
// syntax error the parser's message with its line and column.
std::optional<Scene> parse_scene(const std::string& json, std::string& why);

// A scene file is read whole; larger ones are refused.
constexpr size_t kMaxSceneFileBytes = 1 << 20;

// Reads and parses the scene file at `path`. Refuses what is not a regular
// file (a directory, a device, a FIFO: it is opened without waiting for a
// writer) and files over kMaxSceneFileBytes. Nullopt with the reason in `why`.
std::optional<Scene> load_scene_file(const std::string& path, std::string& why);

// The bundled scene: one person walking left to right and back in front of
// the camera, raising a hand now and then, for kWalkingPersonSeconds; then
// standing still at the left unless the caller sets loopSeconds.
constexpr double kWalkingPersonSeconds = 128.0;
Scene walking_person_scene();

}  // namespace devsim
