#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Networks/SBDFunc.h"
#include "kelo_core/BoundBox.h"

class ImageBase;

// One detected board: its class as the board detector keys it, and its
// quadrilateral.
struct TypedUnbox {
    int32_t type = 0;
    UNBox unbox;

    // Binary form: the type as int32 little-endian, then UNBox::serialize.
    static constexpr int kSerializedSize = 4 + UNBox::kSerializedSize;
    // Writes the binary form into `out`; a `size` below 40 is a fatal check.
    // Returns 40.
    int serialize(uint8_t* out, int size) const;
};

// What one analysis found: boards, and the laser spot (normalised frame
// coordinates; -1, -1 when none).
struct SBDFrame {
    std::vector<TypedUnbox> boards;
    bool laser_found = false;
    float laser_x = -1;
    float laser_y = -1;

    // "Found Laser, location=(x, y), " when a spot was found, then
    // "Found WhiteBoard, type=<t>, location=<corners>" of the first board.
    std::string print() const;
};

// The outcome of one whiteboard search, as the camera receives it.
//
// Packet: command set 4 (AI), command id 472, NON, AI -> CAMERA, no options.
// Payload, 43 bytes, little-endian, floats IEEE 754 binary32:
//   offset 0  u8  laser found (0/1)
//          1  u8  board found (0/1)
//          2  u8  board type (its low 8 bits)
//          3  f32 laser x        7  f32 laser y
//         11  f32 p0.x          15  f32 p0.y
//         19  f32 p1.x          23  f32 p1.y
//         27  f32 p2.x          31  f32 p2.y
//         35  f32 p3.x          39  f32 p3.y
// The quadrilateral's score is not sent.
struct WhiteBoardResult {
    static constexpr int kCommandId = 472;
    static constexpr int kPayloadSize = 43;

    uint8_t laser_found = 0;
    uint8_t board_found = 0;
    uint8_t board_type = 0;
    // The whole frame, score 0, until a board is found.
    UNBox unbox = whole_frame();
    float laser_x = -1;
    float laser_y = -1;

    static UNBox whole_frame();

    // The 43 payload bytes.
    std::string payload() const;
    // Sends the result to the camera once (no resend).
    void notify() const;
};

// One cluster of laser-spot detections: their score-weighted mean box with
// their mean score, and how many detections support it.
using LaserCluster = std::pair<ScoredBBox<float>, int32_t>;

// Two detections are of the same spot when their areas lie within a factor
// 1.5 of each other and their centres are no farther apart than their mean
// side length.
bool same_laser_spot(const ScoredBBox<float>& a, const ScoredBBox<float>& b);

// The background frames of a laser search: frames stored before the pointer
// is expected, whose spots (reflections, lamps) do not count as the laser.
struct LsdBGData {
    // The wanted number of frames has been stored.
    uint8_t collected = 0;
    // The background phase has ended.
    uint8_t phase_over = 0;
    // Frame time stamp of the first stored frame (meaningful once count > 0).
    uint64_t start = 0;
    int32_t count = 0;
    std::vector<std::shared_ptr<ImageBase>> images;
    std::vector<LaserCluster> clusters;
    // In frame time stamp units (microseconds): 0.55 s.
    uint64_t window = 550000;
    int32_t wanted = 2;
};

// The foreground frames of a laser search, where the pointer is expected.
struct LsdFGData {
    int32_t count = 0;
    std::vector<std::shared_ptr<ImageBase>> images;
    int32_t wanted = 2;
};
