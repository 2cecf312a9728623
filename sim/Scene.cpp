/*
 * Builds a synthetic camera scene of subjects moving along keyframed angle paths, with an optional
 * whiteboard and laser spot, and gives both a frame's ground-truth annotations and the NV12
 * picture that shows them. A Scene comes from parse_scene (checked JSON), load_scene_file (a
 * size-capped regular file passed to parse_scene) or walking_person_scene. annotate interpolates
 * each subject at the scene time and maps its angles through project into normalised picture
 * coordinates; render paints a ground that moves with the gimbal and fills the record's boxes on
 * it, so picture and truth share the same numbers.
 */
#include "sim/Scene.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelo_core/Image.h"

namespace devsim {

namespace {

constexpr double kPi = 3.14159265358979323846;
double rad(double deg) {
    return deg * kPi / 180.0;
}

// The fields of view of the picture as shown.
void fov(const CameraPose& pose, double& h, double& v) {
    // In portrait the picture is turned, so the horizontal and vertical fields of view change
    // places.
    h = pose.landscape ? kHorizontalFovDeg : kVerticalFovDeg;
    v = pose.landscape ? kVerticalFovDeg : kHorizontalFovDeg;
}

// True when any interval holds `t`; an empty list gives false, so a caller that reads an empty
// list as always must check for it first.
bool active(const std::vector<Scene::Interval>& intervals, double t) {
    return std::any_of(intervals.begin(), intervals.end(),
                       [t](const Scene::Interval& i) { return i.contains(t); });
}

// True when the box overlaps the open unit square; a box that only touches an edge, or lies wholly
// outside, fails.
bool meetsPicture(const BoundBox<float>& b) {
    return b.x1 > 0 && b.x0 < 1 && b.y1 > 0 && b.y0 < 1;
}

// A person's parts, as fractions of the body box.
constexpr float kHeadHeight = 0.16f, kHeadWidth = 0.4f, kFaceInset = 0.1f, kHandSize = 0.3f;

// Every part derives from the body box: the head is its top 16% and central 40% of width, the face
// is the head inset 10% per side, and five landmarks sit at fixed fractions of the face. A body at
// x 0.4..0.5, y 0.2..0.7 gets a head at x 0.43..0.47, y 0.20..0.28.
void addPersonParts(AnnotatedObject& o, bool frontal, const std::vector<Scene::Gesture>& gestures, double t) {
    const BoundBox<float>& b = o.box;
    const float w = b.width(), h = b.height();
    o.hasHead = true;
    o.head = BoundBox<float>(b.cx() - w * kHeadWidth / 2, b.y0, b.cx() + w * kHeadWidth / 2,
                             b.y0 + h * kHeadHeight);
    o.hasFace = true;
    o.frontal = frontal;
    const float fw = o.head.width(), fh = o.head.height();
    o.face = BoundBox<float>(o.head.x0 + fw * kFaceInset, o.head.y0 + fh * kFaceInset,
                             o.head.x1 - fw * kFaceInset, o.head.y1 - fh * kFaceInset);
    const BoundBox<float>& f = o.face;
    const float lx[5] = {0.3f, 0.7f, 0.5f, 0.35f, 0.65f}, ly[5] = {0.4f, 0.4f, 0.6f, 0.8f, 0.8f};
    for (int i = 0; i < 5; ++i) o.landmarks.emplace_back(f.x0 + lx[i] * f.width(), f.y0 + ly[i] * f.height());
    for (const Scene::Gesture& g : gestures) {
        // Only gestures under way at `t` add a hand, and no more than two are added however many
        // overlap.
        if (!g.when.contains(t) || o.hands.size() >= 2) continue;
        // A raised hand beside the head.
        const float side = w * kHandSize;
        // Hand 0 goes left of the body, any other value right of it, level with the head's lower
        // edge; a body 0.1 wide gives a hand 0.03 square.
        const float cx = g.hand == 0 ? b.x0 - side / 2 : b.x1 + side / 2;
        const float cy = b.y0 + h * kHeadHeight;
        AnnotatedHand hand;
        hand.box = BoundBox<float>(cx - side / 2, cy - side / 2, cx + side / 2, cy + side / 2);
        hand.gesture = g.gesture;
        o.hands.push_back(hand);
    }
}

Rgb identityColour(int id) {
    // A multiplicative hash of the id, so an id keeps its colour in every frame; each channel
    // lands in 64..223, clear of black and white.
    const uint32_t h = static_cast<uint32_t>(id) * 2654435761u;
    return {static_cast<uint8_t>(64 + (h >> 8) % 160), static_cast<uint8_t>(64 + (h >> 16) % 160),
            static_cast<uint8_t>(64 + (h >> 24) % 160)};
}

Rgb lighter(const Rgb& c) {
    // Halfway to white per channel: 64 becomes 159.
    return {static_cast<uint8_t>((c.r + 255) / 2), static_cast<uint8_t>((c.g + 255) / 2),
            static_cast<uint8_t>((c.b + 255) / 2)};
}

// Fills the part of a normalised box that lies in the picture.
void fillBox(uint8_t* nv12, int width, int height, int stride, const BoundBox<float>& box,
             const Rgb& colour) {
    // Each edge is rounded to a pixel, made even so the 2x2 chroma blocks line up, and clamped to
    // the picture: width 640 and x0 0.102 give 65.28, then 65, then 64.
    const int x0 = std::clamp(static_cast<int>(std::lround(box.x0 * width)) & ~1, 0, width);
    const int x1 = std::clamp(static_cast<int>(std::lround(box.x1 * width)) & ~1, 0, width);
    const int y0 = std::clamp(static_cast<int>(std::lround(box.y0 * height)) & ~1, 0, height);
    const int y1 = std::clamp(static_cast<int>(std::lround(box.y1 * height)) & ~1, 0, height);
    if (x1 <= x0 || y1 <= y0) return;
    const Yuv c = to_yuv(colour);
    for (int y = y0; y < y1; ++y)
        std::memset(nv12 + static_cast<size_t>(y) * stride + x0, c.y, size_t(x1 - x0));
    // The interleaved U/V plane follows `height` luma rows of `stride` bytes; each chroma row
    // serves two luma rows and each U,V pair two columns, hence the halved rows and the step of 2.
    uint8_t* chroma = nv12 + static_cast<size_t>(stride) * height;
    for (int y = y0 / 2; y < y1 / 2; ++y) {
        uint8_t* row = chroma + static_cast<size_t>(y) * stride;
        for (int x = x0; x < x1; x += 2) {
            row[x] = c.u;
            row[x + 1] = c.v;
        }
    }
}

// The ground: a checkerboard of kCellDeg cells in world angles with a fine
// grain, so that a turn of the gimbal moves it and no area is flat.
constexpr double kCellDeg = 5.0;

// Each column's pan and each row's tilt are worked through the lens tangent, so a pixel's shade
// depends on where it looks in the world. Columns are worked once into a luma base and two chroma
// patterns, which the rows then pick from by tilt cell and grain.
void paintGround(const CameraPose& pose, uint8_t* nv12, int width, int height, int stride) {
    double hfov = 0, vfov = 0;
    fov(pose, hfov, vfov);
    const double th = std::tan(rad(hfov / 2)), tv = std::tan(rad(vfov / 2));
    // A row depends only on the tilt cell's parity and the tilt grain (0..11,
    // 12 at a rounding edge), so a picture holds a few dozen distinct luma rows
    // and 2 chroma rows: each is made once and copied, not worked out pixel by
    // pixel for every row.
    constexpr int kTiltGrains = 12;
    const size_t w = static_cast<size_t>(width);
    std::vector<uint8_t> column(w), chroma[2] = {std::vector<uint8_t>(w), std::vector<uint8_t>(w)};
    for (int x = 0; x < width; ++x) {
        const double pan = pose.pan + std::atan(((x + 0.5) / width - 0.5) * 2 * th) * 180.0 / kPi;
        const double cell = std::floor(pan / kCellDeg);
        const int parity = static_cast<int>(cell) & 1;
        // The grain rises 0..23 across a cell, so luma runs 90..113 in even cells and 150..173 in
        // odd ones: pan 7 degrees is cell 1, grain 9, luma 159.
        const int grain = static_cast<int>((pan - cell * kCellDeg) / kCellDeg * 24.0);
        column[size_t(x)] = static_cast<uint8_t>((parity ? 150 : 90) + grain);
        // Chroma is set per column pair from even x only; the bound check keeps an odd width's
        // last pair inside the row.
        if (x % 2 != 0) continue;
        for (int flip = 0; flip < 2; ++flip) {
            // Warm and cool alternate with the column parity and swap in every other tilt cell, so
            // the colour forms a checkerboard too.
            const bool warm = parity != flip;
            chroma[flip][size_t(x)] = warm ? 120 : 134;
            if (size_t(x) + 1 < w) chroma[flip][size_t(x) + 1] = warm ? 140 : 122;
        }
    }
    constexpr size_t kGrainSlots = kTiltGrains + 1;
    std::vector<std::vector<uint8_t>> rows(2 * kGrainSlots);
    auto lumaRow = [&](bool flip, uint8_t grain) -> const uint8_t* {
        // The slot is clamped to kTiltGrains, and a row is built only the first time its flip and
        // grain are asked for.
        std::vector<uint8_t>& row = rows[size_t(flip) * kGrainSlots + std::min<size_t>(grain, kTiltGrains)];
        if (row.empty()) {
            row.resize(w);
            for (size_t x = 0; x < w; ++x)
                row[x] = static_cast<uint8_t>(flip ? 255 - column[x] + grain : column[x] + grain);
        }
        return row.data();
    };
    for (int y = 0; y < height; ++y) {
        // Rows go down as tilt falls, so the top row looks highest.
        const double tilt = pose.pitch - std::atan(((y + 0.5) / height - 0.5) * 2 * tv) * 180.0 / kPi;
        const double cell = std::floor(tilt / kCellDeg);
        const bool flip = static_cast<int>(cell) & 1;
        const uint8_t grain = static_cast<uint8_t>((tilt - cell * kCellDeg) / kCellDeg * kTiltGrains);
        std::memcpy(nv12 + static_cast<size_t>(y) * stride, lumaRow(flip, grain), w);
        if (y % 2 == 0) {
            uint8_t* crow = nv12 + static_cast<size_t>(stride) * height + static_cast<size_t>(y / 2) * stride;
            std::memcpy(crow, chroma[flip].data(), w);
        }
    }
}

bool number(const nlohmann::json& j, double& out) {
    if (!j.is_number()) return false;
    out = j.get<double>();
    return std::isfinite(out);
}

// Appends each [from, to] pair; at the first malformed row it returns false, with the earlier rows
// already in `out`.
bool intervals(const nlohmann::json& j, std::vector<Scene::Interval>& out) {
    if (!j.is_array()) return false;
    for (const auto& row : j) {
        Scene::Interval i;
        if (!row.is_array() || row.size() != 2 || !number(row[0], i.from) || !number(row[1], i.to))
            return false;
        out.push_back(i);
    }
    return true;
}

bool angle(const nlohmann::json& j, Scene::Angle& out) {
    return j.is_array() && j.size() == 2 && number(j[0], out.pan) && number(j[1], out.tilt);
}

// The laser pointer shines at scene time `t`.
bool laser_on(const Scene& scene, double t) {
    // An empty "laser_visible" list leaves the laser on at all times.
    return scene.laserVisible.empty() || active(scene.laserVisible, t);
}

// The time within the scene's pass: a looping scene's time runs from 0 to
// loopSeconds again and again.
double sceneTime(const Scene& scene, double t) {
    // A loop length of 0 or below, or a negative time, leaves `t` as it is; with loopSeconds 16, t
    // 35 becomes 3.
    if (scene.loopSeconds <= 0 || t < 0) return t;
    return std::fmod(t, scene.loopSeconds);
}

}  // namespace

// An angle half a field of view off the pose lands on 0 or 1, and a higher tilt gives a smaller y.
// Angles 90 degrees or more off the pose give nullopt; points off the picture are still returned,
// outside 0..1.
std::optional<Point<float>> project(const CameraPose& pose, double pan, double tilt) {
    double hfov = 0, vfov = 0;
    fov(pose, hfov, vfov);
    const double dp = pan - pose.pan, dt = tilt - pose.pitch;
    if (std::fabs(dp) >= 90 || std::fabs(dt) >= 90) return std::nullopt;
    return Point<float>(static_cast<float>(0.5 + std::tan(rad(dp)) / (2 * std::tan(rad(hfov / 2)))),
                        static_cast<float>(0.5 - std::tan(rad(dt)) / (2 * std::tan(rad(vfov / 2)))));
}

// Interpolates linearly between the keyframes around `t` and holds the end positions outside them:
// keyframes (0 s, pan -25) and (8 s, pan 25) give pan -12.5 at 2 s. The strictly rising times
// parse_scene demands keep the divisor above zero.
Scene::Angle subject_position(const Scene::Subject& subject, double t) {
    const auto& p = subject.path;
    if (p.empty()) return {};
    if (t <= p.front().t) return {p.front().pan, p.front().tilt};
    for (size_t i = 1; i < p.size(); ++i) {
        if (t < p[i].t) {
            const double f = (t - p[i - 1].t) / (p[i].t - p[i - 1].t);
            return {p[i - 1].pan + f * (p[i].pan - p[i - 1].pan),
                    p[i - 1].tilt + f * (p[i].tilt - p[i - 1].tilt)};
        }
    }
    return {p.back().pan, p.back().tilt};
}

AnnotationRecord annotate(const Scene& scene, const CameraPose& pose, double elapsed) {
    const double t = sceneTime(scene, elapsed);
    AnnotationRecord truth;
    for (const Scene::Subject& s : scene.subjects) {
        if (!s.visible.empty() && !active(s.visible, t)) continue;
        const Scene::Angle c = subject_position(s, t);
        // The top-left corner lies at the subject's left edge and top, hence pan minus and tilt
        // plus half the size; the bottom-right lies the other way.
        const auto a = project(pose, c.pan - s.width / 2, c.tilt + s.height / 2);
        const auto b = project(pose, c.pan + s.width / 2, c.tilt - s.height / 2);
        // A subject with a corner behind the camera, or whose box misses the picture, is left out
        // of the record.
        if (!a || !b) continue;
        AnnotatedObject o;
        o.kind = s.kind;
        o.identity = s.id;
        o.box = BoundBox<float>(a->x, a->y, b->x, b->y);
        if (!meetsPicture(o.box)) continue;
        // Kind 1 gets head, face, landmarks and hands; its face is frontal except while a "turned"
        // interval holds.
        if (s.kind == 1) addPersonParts(o, !active(s.turned, t), s.gestures, t);
        truth.objects.push_back(std::move(o));
    }
    if (scene.board) {
        bool all = true;
        for (int i = 0; i < 4; ++i) {
            const auto p = project(pose, (*scene.board)[size_t(i)].pan, (*scene.board)[size_t(i)].tilt);
            // The whiteboard counts only when all four corners project, though each corner that
            // does is still stored.
            if (!p) all = false;
            if (p) truth.whiteboard[i] = *p;
        }
        truth.hasWhiteboard = all;
    }
    if (scene.laser && laser_on(scene, t)) {
        const auto p = project(pose, scene.laser->pan, scene.laser->tilt);
        truth.hasLaserSpot = p && p->x >= 0 && p->x < 1 && p->y >= 0 && p->y < 1;
        if (truth.hasLaserSpot) truth.laserSpot = *p;
    }
    return truth;
}

void render(const CameraPose& pose, const AnnotationRecord& truth, uint8_t* nv12, int width, int height,
            int stride) {
    // Painting order sets what covers what: ground, whiteboard, then each object with its head and
    // hands over it in record order, and the laser spot last, on top.
    paintGround(pose, nv12, width, height, stride);
    if (truth.hasWhiteboard) {
        // Starts inverted so that the corners' mins and maxes set the box; the board is drawn as
        // the rectangle around its four corners.
        BoundBox<float> box(1, 1, 0, 0);
        for (const auto& p : truth.whiteboard) {
            box.reset(std::min(box.x0, p.x), std::min(box.y0, p.y), std::max(box.x1, p.x),
                      std::max(box.y1, p.y));
        }
        fillBox(nv12, width, height, stride, box, {235, 235, 235});
    }
    for (const AnnotatedObject& o : truth.objects) {
        const Rgb colour = identityColour(o.identity);
        fillBox(nv12, width, height, stride, o.box, colour);
        if (o.hasHead) fillBox(nv12, width, height, stride, o.head, lighter(colour));
        for (const AnnotatedHand& h : o.hands)
            fillBox(nv12, width, height, stride, h.box, lighter(lighter(colour)));
    }
    if (truth.hasLaserSpot) {
        // The half size is a fraction of each side: about 15 pixels across on a picture 1280 wide.
        const float r = 0.006f;
        const auto& p = truth.laserSpot;
        fillBox(nv12, width, height, stride, BoundBox<float>(p.x - r, p.y - r, p.x + r, p.y + r),
                {255, 0, 0});
    }
}

// Stops at the first problem, returning nullopt with `why` saying what and, within a subject,
// which one by its index; a field left out keeps the Scene default.
std::optional<Scene> parse_scene(const std::string& text, std::string& why) {
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        // "[json.exception.parse_error.101] parse error at line 3, column 5: ..."
        const std::string what = e.what();
        const size_t at = what.find("] ");
        why = "JSON syntax error: " + (at == std::string::npos ? what : what.substr(at + 2));
        return std::nullopt;
    }
    if (!j.is_object()) {
        why = "not a JSON object";
        return std::nullopt;
    }
    Scene scene;
    const auto subjects = j.find("subjects");
    if (subjects == j.end() || !subjects->is_array()) {
        why = "no \"subjects\" array";
        return std::nullopt;
    }
    for (const auto& js : *subjects) {
        Scene::Subject s;
        const std::string at = "subject " + std::to_string(scene.subjects.size()) + ": ";
        if (!js.is_object()) {
            why = at + "not an object";
            return std::nullopt;
        }
        if (js.contains("kind")) {
            // A kind must be a positive integer; negative or fractional numbers are not unsigned
            // JSON and fail.
            if (!js["kind"].is_number_unsigned() || js["kind"].get<uint64_t>() == 0) {
                why = at + "\"kind\" is not a detector type bit";
                return std::nullopt;
            }
            s.kind = js["kind"].get<uint64_t>();
        }
        if (js.contains("id")) {
            if (!js["id"].is_number_integer()) {
                why = at + "\"id\" is not an integer";
                return std::nullopt;
            }
            s.id = js["id"].get<int>();
        }
        if (js.contains("size")) {
            const auto& z = js["size"];
            if (!z.is_array() || z.size() != 2 || !number(z[0], s.width) || !number(z[1], s.height) ||
                s.width <= 0 || s.height <= 0) {
                why = at + "\"size\" is not [width, height] in degrees";
                return std::nullopt;
            }
        }
        const auto path = js.find("path");
        if (path == js.end() || !path->is_array() || path->empty()) {
            why = at + "no \"path\"";
            return std::nullopt;
        }
        for (const auto& row : *path) {
            Scene::Keyframe k;
            if (!row.is_array() || row.size() != 3 || !number(row[0], k.t) || !number(row[1], k.pan) ||
                !number(row[2], k.tilt) || (!s.path.empty() && k.t <= s.path.back().t)) {
                why = at + "path rows are [seconds, pan, tilt] with rising seconds";
                return std::nullopt;
            }
            s.path.push_back(k);
        }
        if ((js.contains("visible") && !intervals(js["visible"], s.visible)) ||
            (js.contains("turned") && !intervals(js["turned"], s.turned))) {
            why = at + "\"visible\" and \"turned\" are lists of [from, to] seconds";
            return std::nullopt;
        }
        if (js.contains("gestures")) {
            if (!js["gestures"].is_array()) {
                why = at + "\"gestures\" is not a list";
                return std::nullopt;
            }
            for (const auto& jg : js["gestures"]) {
                Scene::Gesture g;
                // A gesture without "hand" takes hand 1; hand must be exactly 0 or 1, and the cast
                // cuts the gesture number toward zero, 2.7 becoming 2.
                double hand = 1, gesture = 0;
                if (!jg.is_object() || !jg.contains("from") || !jg.contains("to") ||
                    !number(jg["from"], g.when.from) || !number(jg["to"], g.when.to) ||
                    (jg.contains("hand") && !number(jg["hand"], hand)) || (hand != 0 && hand != 1) ||
                    !jg.contains("gesture") || !number(jg["gesture"], gesture)) {
                    why = at + "a gesture is {\"from\", \"to\", \"hand\": 0|1, \"gesture\"}";
                    return std::nullopt;
                }
                g.hand = static_cast<int>(hand);
                g.gesture = static_cast<int>(gesture);
                s.gestures.push_back(g);
            }
        }
        scene.subjects.push_back(std::move(s));
    }
    if (j.contains("board")) {
        const auto& b = j["board"];
        std::array<Scene::Angle, 4> corners;
        if (!b.is_array() || b.size() != 4 || !angle(b[0], corners[0]) || !angle(b[1], corners[1]) ||
            !angle(b[2], corners[2]) || !angle(b[3], corners[3])) {
            why = "\"board\" is four [pan, tilt] corners";
            return std::nullopt;
        }
        scene.board = corners;
    }
    if (j.contains("laser")) {
        Scene::Angle a;
        if (!angle(j["laser"], a)) {
            why = "\"laser\" is [pan, tilt]";
            return std::nullopt;
        }
        scene.laser = a;
    }
    // "laser_visible" is accepted without a "laser"; annotate then never consults it.
    if (j.contains("laser_visible") && !intervals(j["laser_visible"], scene.laserVisible)) {
        why = "\"laser_visible\" is a list of [from, to] seconds";
        return std::nullopt;
    }
    return scene;
}

std::optional<Scene> load_scene_file(const std::string& path, std::string& why) {
    // Without O_NONBLOCK, opening a FIFO would wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = std::string("cannot open it: ") + std::strerror(errno);
        return std::nullopt;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        why = std::string("cannot stat it: ") + std::strerror(errno);
        return std::nullopt;
    }
    // The type is checked on the open descriptor, so what is read is what was checked; a FIFO is
    // refused here and never read.
    if (!S_ISREG(st.st_mode)) {
        why = S_ISDIR(st.st_mode) ? "a directory, not a scene file" : "not a regular file";
        return std::nullopt;
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxSceneFileBytes) {
        why = std::to_string(st.st_size) + " bytes, larger than the " + std::to_string(kMaxSceneFileBytes) +
              " bytes a scene file may have";
        return std::nullopt;
    }
    // Read up to one byte past the cap, in case the file grew since fstat.
    std::string text(kMaxSceneFileBytes + 1, '\0');
    size_t got = 0;
    // Reads until end of file or a full buffer, retrying reads cut off by a signal and carrying on
    // after short ones.
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = std::string("cannot read it: ") + std::strerror(errno);
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got > kMaxSceneFileBytes) {
        why = "larger than the " + std::to_string(kMaxSceneFileBytes) + " bytes a scene file may have";
        return std::nullopt;
    }
    text.resize(got);
    return parse_scene(text, why);
}

// One person, kind 1 and id 1, 8 by 30 degrees, walking 16 s laps: pan -25 to 25 in 8 s, 0.5 s
// turned away at the far end, back to -25 by 15.5 s, then still until the next lap; a gesture
// holds from 4 to 6 s into each lap.
Scene walking_person_scene() {
    Scene scene;
    Scene::Subject person;
    person.kind = 1;
    person.id = 1;
    person.width = 8;
    person.height = 30;
    // Across the room and back in 16 s, then again.
    constexpr double kLapSeconds = 16.0;
    // Laps start while their start time is below kWalkingPersonSeconds: a value of 40 would give
    // laps at 0, 16 and 32, and after the last keyframe the person stays at pan -25.
    for (int lap = 0; lap * kLapSeconds < kWalkingPersonSeconds; ++lap) {
        const double t0 = lap * kLapSeconds;
        person.path.push_back({t0, -25, -2});
        person.path.push_back({t0 + 8, 25, -2});
        person.path.push_back({t0 + 8.5, 25, -2});
        person.path.push_back({t0 + 15.5, -25, -2});
        person.turned.push_back({t0 + 8, t0 + 8.5});
        person.gestures.push_back({{t0 + 4, t0 + 6}, 1, 1});
    }
    scene.subjects.push_back(person);
    return scene;
}

}  // namespace devsim
