/*
 * Serialises the results of the whiteboard search for the camera, and holds the test for whether
 * two detections are the same laser spot. A TypedUnbox is written as a type prefix followed by its
 * quadrilateral. A WhiteBoardResult becomes the 43-byte payload sent once under command 472.
 * same_laser_spot compares two detections by their area ratio and the distance between their
 * centres.
 */
#include "Tasks/WhiteBoardTypes.h"

#include <glog/logging.h>

#include <cmath>
#include <cstring>
#include <sstream>

#include "Proto/TransceiverLocal.h"
#include "Proto/kelo_proto_util.h"
#include "kelo_core/Buffer.h"
#include "kelo_core/LittleEndian.h"

namespace {

// One send, no resend: the result is a notification.
constexpr int kSendIntervalMs = 500;
constexpr int kMaxSends = 1;

// The areas of two spots of one pointer differ by no more than this factor.
constexpr float kSpotAreaRatio = 1.5f;
constexpr float kSpotAreaRatioInverse = 0.6666667f;

// Copies the float's bits into an integer with memcpy, which keeps the IEEE 754 pattern unchanged,
// then appends them as four little-endian bytes.
void appendF32(std::string& out, float v) {
    uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    le::append32(out, bits);
}

}  // namespace

int TypedUnbox::serialize(uint8_t* out, int size) const {
    CHECK(size >= 40);
    le::put32(out, static_cast<uint32_t>(type));
    unbox.serialize(out + 4, size - 4);
    return kSerializedSize;
}

std::string SBDFrame::print() const {
    std::ostringstream os;
    // The trailing separator lets the board text follow on the same line.
    if (laser_found) os << "Found Laser, location=(" << laser_x << ", " << laser_y << "), ";
    if (!boards.empty()) {
        os << "Found WhiteBoard, type=" << boards.front().type
           << ", location=" << boards.front().unbox.print();
    }
    return os.str();
}

UNBox WhiteBoardResult::whole_frame() {
    UNBox u;
    u.p0 = {0, 0};
    u.p1 = {1, 0};
    u.p2 = {1, 1};
    u.p3 = {0, 1};
    u.score = 0;
    return u;
}

// Three flag bytes plus ten floats give 3 + 10 * 4 = 43 bytes, so the reserve matches the final
// size.
std::string WhiteBoardResult::payload() const {
    std::string out;
    out.reserve(kPayloadSize);
    le::append8(out, laser_found);
    le::append8(out, board_found);
    le::append8(out, board_type);
    appendF32(out, laser_x);
    appendF32(out, laser_y);
    for (const Point<float>& p : {unbox.p0, unbox.p1, unbox.p2, unbox.p3}) {
        appendF32(out, p.x);
        appendF32(out, p.y);
    }
    return out;
}

void WhiteBoardResult::notify() const {
    send_to_camera(kCommandId, BufferRaw::make(payload()), kSendIntervalMs, kMaxSends);
}

bool same_laser_spot(const ScoredBBox<float>& a, const ScoredBBox<float>& b) {
    const float areaA = a.box.width() * a.box.height();
    const float areaB = b.box.width() * b.box.height();
    // The ratio areaA / areaB against its bounds, multiplied out so that an
    // empty box divides nothing.
    if (areaA > kSpotAreaRatio * areaB || areaA < kSpotAreaRatioInverse * areaB) return false;
    // Centres farther apart than the mean side length are different spots. Take a 10x10 box and a
    // 12x10 box whose centres are 8 apart: the areas 100 and 120 pass the ratio test, and side =
    // (11 + 10) / 2 = 10.5, so 8 is close enough and they match.
    const float d = std::hypot(a.box.cx() - b.box.cx(), a.box.cy() - b.box.cy());
    const float side = ((a.box.width() + b.box.width()) / 2 + (a.box.height() + b.box.height()) / 2) / 2;
    return !(d > side);
}
