/*
 * Tests the camera helpers without any fixture: the zoom-ratio field-of-view lookup, the defaults
 * of the packed camera status and zoom records, the 32-byte status round trip with its size
 * checks, the snap and video mode tests with their printed names, and the JSON text of both
 * records together.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Device/CameraUtil.h"

namespace {

// Portrait swaps the two angles of landscape, as the two 1.0 cases show; each angle must be within
// 0.01 degrees.
TEST(CameraCodec, FieldOfViewTable) {
    struct Case {
        float ratio;
        bool landscape;
        float horizontal;
        float vertical;
    };
    const std::vector<Case> cases = {
        {1.0f, true, 77.5f, 48.8f},
        {1.0f, false, 48.8f, 77.5f},
        {2.0f, true, 43.73f, 25.56f},
        {4.0f, false, 12.94f, 22.69f},
    };
    for (const Case& c : cases) {
        const auto fov = CameraUtil::getFovByRatio(c.ratio, c.landscape);
        EXPECT_NEAR(fov.first, c.horizontal, 0.01f) << c.ratio << (c.landscape ? " landscape" : " portrait");
        EXPECT_NEAR(fov.second, c.vertical, 0.01f) << c.ratio << (c.landscape ? " landscape" : " portrait");
    }
}

// A default CameraStatus is 0xAA in its first byte and zero everywhere else; a default zoom record
// starts with the floats 1, 1, 1, 4, 1, 4.
TEST(CameraCodec, DefaultRecords) {
    const CameraStatus s;
    // Reads the bytes of the object itself, so padding would also be checked; the record is packed
    // and has none.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&s);
    EXPECT_EQ(bytes[0], 0xAA);
    for (size_t i = 1; i < sizeof s; ++i) EXPECT_EQ(bytes[i], 0) << "byte " << i;

    const CameraZoomStatus z;
    float values[6];
    std::memcpy(values, &z, sizeof values);
    const float expected[6] = {1.0f, 1.0f, 1.0f, 4.0f, 1.0f, 4.0f};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(values[i], expected[i]) << "field " << i;
}

// The status travels as exactly 32 bytes: 14 header bytes, then 18 reserved bytes. The 16-bit
// fields are little-endian: 0x1e 0x00 is 30, 0x80 0x07 is 1920 and 0x38 0x04 is 1080.
TEST(CameraCodec, StatusLayoutAndParse) {
    std::string wire(32, '\0');
    const unsigned char head[] = {0x01, 1, 2, 0x1e, 0x00, 0x80, 0x07, 0x38, 0x04, 1, 0, 3, 1, 1};
    std::memcpy(wire.data(), head, sizeof head);
    // Byte 31 is reserved index 17 (31 - 14), checking that the reserved bytes pass through
    // unchanged.
    wire[31] = 0x5a;

    CameraStatus s;
    ASSERT_TRUE(CameraUtil::ParseFromString(BufferRaw::make(wire), &s));
    EXPECT_EQ(s.streamStatus, 1);
    EXPECT_EQ(s.mainWorkMode, 1);
    EXPECT_EQ(s.subWorkMode, 2);
    // The 16-bit fields of the packed record sit at odd offsets: read them by
    // value, since gtest binds its arguments to references and a reference to
    // a misaligned field is undefined.
    EXPECT_EQ(int{s.fps}, 30);
    EXPECT_EQ(int{s.width}, 1920);
    EXPECT_EQ(int{s.height}, 1080);
    EXPECT_EQ(s.mirror, 1);
    EXPECT_EQ(s.flip, 0);
    EXPECT_EQ(s.rotation, 3);
    EXPECT_EQ(s.record, 1);
    EXPECT_EQ(s.initReady, 1);
    EXPECT_EQ(s.reserved[17], 0x5a);

    // Serializing gives back the same 32 bytes, with a capacity of exactly 32.
    const auto out = std::static_pointer_cast<BufferRaw>(CameraUtil::SerializeAsString(s));
    EXPECT_EQ(out->size(), 32);
    EXPECT_EQ(out->getCapacity(), 32u);
    EXPECT_EQ(out->toString(), wire);

    // Any size other than 32, and a null buffer, is refused, and the output keeps its 0xAA
    // default, so nothing was written.
    for (size_t size : {0u, 31u, 33u}) {
        CameraStatus untouched;
        EXPECT_FALSE(CameraUtil::ParseFromString(BufferRaw::make(std::string(size, '\x11')), &untouched))
            << size;
        EXPECT_EQ(untouched.streamStatus, 0xAA);
    }
    CameraStatus untouched;
    EXPECT_FALSE(CameraUtil::ParseFromString(nullptr, &untouched));
}

// Main mode 0 is snap and 1 is video; exactly one specific test matches when the sub mode is
// known, below 3 for snap and 4 for video. Cases with no test, and unknown sub modes, match none
// of them.
TEST(CameraCodec, ModeTestsAndTexts) {
    struct Case {
        int main;
        int sub;
        std::string text;
        bool (*test)(const CameraStatus&);
    };
    const std::vector<Case> cases = {
        {0, 0, "Single Snap", CameraUtil::isSingleSnap},
        {0, 1, "Continous Snap", CameraUtil::isContinousSnap},
        {0, 2, "Burst Snap", CameraUtil::isBurstSnap},
        {0, 3, "Unknown Snap Mode", CameraUtil::isSnap},
        {1, 0, "Normal Video", CameraUtil::isNormalVideo},
        {1, 1, "SlowMotion Video", CameraUtil::isSlowMotionVideo},
        {1, 2, "Loop Video", CameraUtil::isLoopVideo},
        {1, 3, "Timelapse Video", CameraUtil::isTimeLapseVideo},
        {1, 4, "Unknown Video Mode", CameraUtil::isVideo},
        {2, 0, "Playback Mode", nullptr},
        {3, 0, "Panorama Mode", nullptr},
        {9, 0, "Unknown Mode", nullptr},
    };
    // The seven sub-mode tests, without the general isSnap and isVideo.
    bool (*const all[])(const CameraStatus&) = {CameraUtil::isSingleSnap,      CameraUtil::isContinousSnap,
                                                CameraUtil::isBurstSnap,       CameraUtil::isNormalVideo,
                                                CameraUtil::isSlowMotionVideo, CameraUtil::isLoopVideo,
                                                CameraUtil::isTimeLapseVideo};
    for (const Case& c : cases) {
        CameraStatus s;
        s.mainWorkMode = static_cast<uint8_t>(c.main);
        s.subWorkMode = static_cast<uint8_t>(c.sub);
        EXPECT_NE(CameraUtil::print(s).find("\t[WorkMode     ]: " + c.text + "\n"), std::string::npos)
            << c.text;
        EXPECT_EQ(CameraUtil::isSnap(s), c.main == 0) << c.text;
        EXPECT_EQ(CameraUtil::isVideo(s), c.main == 1) << c.text;
        if (c.test) {
            EXPECT_TRUE(c.test(s)) << c.text;
        }
        int matches = 0;
        for (auto* test : all) matches += test(s) ? 1 : 0;
        // For snap with sub 3, c.test is isSnap but 3 is not below 3, so no specific test may
        // match.
        EXPECT_EQ(matches, c.test && c.sub < (c.main == 0 ? 3 : 4) ? 1 : 0) << c.text;
    }
}

// 170 is the 0xAA default stream status, and main and sub mode 0 print as "Single Snap".
TEST(CameraCodec, PrintDefaultStatus) {
    EXPECT_EQ(CameraUtil::print(CameraStatus()),
              "Camera Status:\n"
              "\t[Stream Status]: 170\n"
              "\t[WorkMode     ]: Single Snap\n"
              "\t[Resolution   ]: 0x0\n"
              "\t[FPS          ]: 0\n"
              "\t[Record Status]: 0\n"
              "\t[Mirror       ]: 0\n"
              "\t[Flip         ]: 0\n"
              "\t[RotMode      ]: 0\n");
}

TEST(CameraCodec, JsonOfDefaultsAndValues) {
    // Floats keep one decimal place, and the zoom fields sit in the same object as the status
    // fields, in alphabetical order.
    EXPECT_EQ(to_json(CameraStatus(), CameraZoomStatus()),
              "{\n"
              "  \"drange\": 4.0,\n"
              "  \"dratio\": 1.0,\n"
              "  \"flip\": 0,\n"
              "  \"fps\": 0,\n"
              "  \"height\": 0,\n"
              "  \"mainWorkMode\": 0,\n"
              "  \"mirror\": 0,\n"
              "  \"orange\": 1.0,\n"
              "  \"oratio\": 1.0,\n"
              "  \"range\": 4.0,\n"
              "  \"ratio\": 1.0,\n"
              "  \"record\": 0,\n"
              "  \"rotation\": 0,\n"
              "  \"subWorkMode\": 0,\n"
              "  \"width\": 0\n"
              "}");

    CameraStatus s;
    s.width = 3840;
    s.fps = 60;
    CameraZoomStatus z;
    z.ratio = 2.5f;
    const std::string text = to_json(s, z);
    EXPECT_NE(text.find("\"width\": 3840"), std::string::npos);
    EXPECT_NE(text.find("\"fps\": 60"), std::string::npos);
    EXPECT_NE(text.find("\"ratio\": 2.5"), std::string::npos);
    // The stream status and initReady fields are never written to the JSON.
    EXPECT_EQ(text.find("streamStatus"), std::string::npos);
    EXPECT_EQ(text.find("initReady"), std::string::npos);
}

}  // namespace
