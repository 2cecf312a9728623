// The simulated camera's zoom, stepped by hand: the same steps give the same
// positions, whatever the machine is doing; and the view box it outputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "kelo_core/LittleEndian.h"
#include "sim/CameraModule.h"
#include "sim/PacketLink.h"
#include "sim/SimPacket.h"

namespace devsim {
namespace {

// Command 460: speed u16, ratio x 1000 i32, little-endian; sent without
// asking for an answer, so the link is never used.
SimPacket setZoomRatio(uint16_t speed, int32_t ratioTimes1000) {
    SimPacket p;
    p.pktType = kNon;
    p.sender = kDevAi;
    p.receiver = kDevCamera;
    p.cmdset = 4;
    p.cmdid = 460;
    std::string payload;
    // The speed goes in low byte first: speed 30 (0x001E) becomes the bytes 0x1E, 0x00.
    for (int i = 0; i < 2; ++i) payload += static_cast<char>((speed >> (8 * i)) & 0xFF);
    // The ratio is cast to uint32_t so that a negative value keeps its two's-complement bits; 9000
    // (0x2328) becomes 0x28, 0x23, 0x00, 0x00.
    for (int i = 0; i < 4; ++i)
        payload += static_cast<char>((static_cast<uint32_t>(ratioTimes1000) >> (8 * i)) & 0xFF);
    p.payload = payload;
    return p;
}

TEST(CameraModule, ZoomMovesByTheStepsItIsGiven) {
    PacketLink unused;
    CameraModule camera;
    // Speed 30 moves one ratio per second; the target is clamped to the range.
    ASSERT_TRUE(camera.handle(setZoomRatio(30, 9000), unused));
    // 9000 asks for a ratio of 9, beyond the range, so the target is the top of the range; the
    // steps below show the ratio stopping there at 4.
    EXPECT_FLOAT_EQ(camera.zoomTarget(), CameraModule::kZoomRange);
    struct Step {
        double dt;
        float ratio;
    };
    // The steps add up from a ratio of 1 at one ratio per second: 0 s leaves 1; 0.25 s gives 1.25;
    // 0.5 s gives 1.75; 1 s gives 2.75; 10 s would pass the target, so the ratio stops at 4; one
    // more second leaves it at 4.
    const Step kSteps[] = {{0.0, 1.0f}, {0.25, 1.25f}, {0.5, 1.75f}, {1.0, 2.75f}, {10.0, 4.0f}, {1.0, 4.0f}};
    for (const Step& s : kSteps) {
        camera.tick(s.dt, unused);
        EXPECT_FLOAT_EQ(camera.zoomRatio(), s.ratio) << "after a step of " << s.dt << " s";
    }
    // Back down, four times as fast at speed 120, and stopping at the target.
    ASSERT_TRUE(camera.handle(setZoomRatio(120, 2000), unused));
    // At speed 120 the ratio moves four per second, so 0.25 s takes it from 4 down by 1 to 3.
    camera.tick(0.25, unused);
    EXPECT_FLOAT_EQ(camera.zoomRatio(), 3.0f);
    // Five seconds would carry it far below 2, but it stops at the target, 2000 / 1000.
    camera.tick(5.0, unused);
    EXPECT_FLOAT_EQ(camera.zoomRatio(), 2.0f);
}

// Borrows the header of a zoom command (cmdset 4, to the camera, no answer asked), then swaps in
// its own command id and a payload of little-endian floats followed by the raw tail bytes.
SimPacket cameraCommand(int cmdid, const std::vector<float>& floats, std::string tail) {
    SimPacket p = setZoomRatio(0, 0);
    p.cmdid = cmdid;
    p.payload.clear();
    for (float v : floats) le::appendF32(p.payload, v);
    p.payload += tail;
    return p;
}

std::string i32(int32_t v) {
    std::string out;
    le::append32(out, static_cast<uint32_t>(v));
    return out;
}

TEST(CameraModule, TheViewBoxFollowsTheLastZoomOrCropWindow) {
    // Boxes are x0, y0, x1, y1 in fractions of the picture: a zoom of 2 centred on the picture
    // shows its middle half, from 0.25 to 0.75.
    const BoundBox<float> whole(0, 0, 1, 1), half(0.25f, 0.25f, 0.75f, 0.75f), window(0.1f, 0.2f, 0.5f, 0.6f);
    const float nan = std::nanf("");
    struct Case {
        const char* name;
        std::vector<SimPacket> commands;
        BoundBox<float> view;
    };
    // Command 470 takes a ratio and an i32 tail, and a tail of 0 leaves the whole view. Command
    // 478 takes a window and a one-byte tail. A window that is out of the picture, empty (x0 equal
    // to x1), not a number or missing its tail byte leaves the view whole. A later zoom replaces
    // an earlier window.
    const Case cases[] = {
        {"nothing yet", {}, whole},
        {"hand-pose zoom to 2", {cameraCommand(470, {2.0f}, i32(-1))}, half},
        {"hand-pose zoom stopped at once", {cameraCommand(470, {2.0f}, i32(0))}, whole},
        {"crop window", {cameraCommand(478, {0.1f, 0.2f, 0.5f, 0.6f}, std::string(1, '\1'))}, window},
        {"zoom after a window",
         {cameraCommand(478, {0.1f, 0.2f, 0.5f, 0.6f}, std::string(1, '\0')),
          cameraCommand(470, {2.0f}, i32(60))},
         half},
        {"window outside the picture",
         {cameraCommand(478, {-0.1f, 0.2f, 0.5f, 0.6f}, std::string(1, '\0'))},
         whole},
        {"empty window", {cameraCommand(478, {0.5f, 0.2f, 0.5f, 0.6f}, std::string(1, '\0'))}, whole},
        {"window not a number", {cameraCommand(478, {nan, 0.2f, 0.5f, 0.6f}, std::string(1, '\0'))}, whole},
        {"short window", {cameraCommand(478, {0.1f, 0.2f, 0.5f, 0.6f}, "")}, whole},
    };
    for (const Case& c : cases) {
        PacketLink unused;
        CameraModule camera;
        // The results of handle are not checked, because some of these commands are meant to be
        // refused.
        for (const SimPacket& p : c.commands) camera.handle(p, unused);
        camera.tick(10.0, unused);  // long enough to reach any zoom target
        EXPECT_EQ(camera.viewBox(), c.view) << c.name;
    }
}

// The buffer record of a handed-over frame: the fields at their offsets,
// everything else zero.
TEST(CameraFrameRecord, CarriesTheFrameAtItsOffsets) {
    const std::string r = CameraModule::frameRecord(0x100001000ull, 1920, 1080, 1920);
    ASSERT_EQ(r.size(), 496u);
    const auto* p = reinterpret_cast<const uint8_t*>(r.data());
    // Joins two little-endian 32-bit halves, the low half first.
    const auto u64 = [p](size_t at) {
        return uint64_t{le::get32(p + at)} | uint64_t{le::get32(p + at + 4)} << 32;
    };
    EXPECT_EQ(le::get32(p + 16), 1u);
    EXPECT_EQ(le::get32(p + 36), 11u);
    EXPECT_EQ(le::get16(p + 56), 1920);
    EXPECT_EQ(le::get16(p + 58), 1080);
    EXPECT_EQ(u64(72), 0x100001000ull);
    // The second address is the first one plus width times height: 1920 * 1080 = 2073600 bytes
    // further on.
    EXPECT_EQ(u64(80), 0x100001000ull + 1920u * 1080u);
    EXPECT_EQ(le::get32(p + 96), 1920u);
    EXPECT_EQ(le::get32(p + 100), 1920u);
    size_t nonZero = 0;
    for (size_t i = 0; i < r.size(); ++i) {
        // These are the byte ranges checked above: one u32 at 16, one u32 at 36, two u16 at 56,
        // two u64 at 72 and two u32 at 96. Any other byte that is not zero counts against the
        // record.
        const bool field = (i >= 16 && i < 20) || (i >= 36 && i < 40) || (i >= 56 && i < 60) ||
                           (i >= 72 && i < 88) || (i >= 96 && i < 104);
        if (!field && r[i] != 0) ++nonZero;
    }
    EXPECT_EQ(nonZero, 0u);
}

// The answered faces against the drawn ones: a drawn face is found when some
// answered box is within the tolerance on every side.
TEST(CameraFaceCheck, MatchesAnsweredBoxesWithTheDrawnFaces) {
    // Each answered face is 28 bytes, seven little-endian floats: the box first, then three
    // further values that the check does not compare.
    const auto entry = [](const BoundBox<float>& b) {
        std::string e(28, '\0');
        auto* p = reinterpret_cast<uint8_t*>(e.data());
        const float v[] = {b.x0, b.y0, b.x1, b.y1, 0.9f, 165.9f, 1.0f};
        for (int i = 0; i < 7; ++i) le::putF32(p + 4 * i, v[i]);
        return e;
    };
    // Adds a drawn face for each box given. withBody adds one object without a face, which the
    // check must leave out of the drawn count.
    const auto drawn = [](std::vector<BoundBox<float>> faces, bool withBody) {
        AnnotationRecord truth;
        for (const auto& f : faces) {
            AnnotatedObject o;
            o.hasFace = true;
            o.face = f;
            truth.objects.push_back(o);
        }
        if (withBody) truth.objects.push_back(AnnotatedObject{});  // no face: not counted
        return truth;
    };
    const BoundBox<float> a(0.1f, 0.1f, 0.2f, 0.2f), b(0.5f, 0.3f, 0.6f, 0.45f);
    struct Case {
        const char* what;
        std::string payload;
        AnnotationRecord truth;
        CameraModule::FaceCheck expected;
    };
    // Expected values are answered, drawn, found, worstError, wellFormed. An answer of b then a
    // still finds both, so order does not matter. y1 of 0.22 misses a's 0.2 by 0.02, more than the
    // 0.01 tolerance, while 0.205 misses it by 0.005 and so is found with that as the worst error.
    // The five bytes left after a whole entry make the payload not well formed, though the whole
    // entry still counts.
    const Case cases[] = {
        {"both found", entry(b) + entry(a), drawn({a, b}, true), {2, 2, 2, 0, true}},
        {"none answered", "", drawn({a}, false), {0, 1, 0, 0, true}},
        {"nothing drawn", entry(a), drawn({}, true), {1, 0, 0, 0, true}},
        {"off by more than the tolerance",
         entry(BoundBox<float>(0.1f, 0.1f, 0.2f, 0.22f)),
         drawn({a}, false),
         {1, 1, 0, 0, true}},
        {"within it",
         entry(BoundBox<float>(0.1f, 0.1f, 0.2f, 0.205f)),
         drawn({a}, false),
         {1, 1, 1, 0.005f, true}},
        {"a torn entry", entry(a) + std::string(5, '\0'), drawn({a}, false), {1, 1, 1, 0, false}},
    };
    for (const Case& c : cases) {
        // The tolerance of 0.01 is what the "off by" cases above are measured against.
        const CameraModule::FaceCheck got = CameraModule::checkFaces(c.payload, c.truth, 0.01f);
        EXPECT_EQ(got.answered, c.expected.answered) << c.what;
        EXPECT_EQ(got.drawn, c.expected.drawn) << c.what;
        EXPECT_EQ(got.found, c.expected.found) << c.what;
        // The error comes from float arithmetic (0.205f - 0.2f), so it is compared within a margin
        // rather than exactly.
        EXPECT_NEAR(got.worstError, c.expected.worstError, 1e-6f) << c.what;
        EXPECT_EQ(got.wellFormed, c.expected.wellFormed) << c.what;
    }
}

}  // namespace
}  // namespace devsim
