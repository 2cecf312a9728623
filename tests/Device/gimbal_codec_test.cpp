/*
 * Drives GimbalUtil's and Gimbal's pure helpers directly, with no link and no simulated device.
 * Each case builds a value, encodes or decodes it, and compares it with an expected result; byte
 * payloads are compared as the hex text that hexOf gives. Builders that can refuse a value report
 * this through their bool result and leave the payload empty. Parsers refuse any buffer of the
 * wrong size and leave their output untouched. Status and version records round-trip: what a parse
 * reads, the matching serializer writes back byte for byte.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "Device/Gimbal.h"
#include "Device/GimbalUtil.h"
#include "support/Hex.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// The case descriptions below write kLeave as 1000, the value that asks a builder to leave an axis
// alone.
constexpr float kLeave = GimbalUtil::kLeaveAxis;

// The payload of every command builder, as it goes on the wire.
TEST(GimbalCodec, PayloadTable) {
    struct Case {
        const char* what;
        std::string payload;
        std::string hex;
    };
    using G = GimbalUtil;
    // Cases that join two payloads check several range edges in one hex string. In the not-finite
    // and huge cases, each bad value comes out as the same two bytes that kLeave gives in the
    // first case.
    const std::vector<Case> cases = {
        {"SetSpeed(1000, 20, -20)", G::speedsPayload(kLeave, 20, -20), "00 80 d0 07 30 f8"},
        {"SetEulerDegree(0, 90, -180)", G::anglesPayload(0, 90, -180), "00 00 00 80 b0 b9"},
        {"SetSpeedMotorDegree(1000, 20, 1000, 1000, 10.5, 1000)",
         G::speedsAnglesPayload(kLeave, 20, kLeave, kLeave, 10.5f, kLeave),
         "00 80 d0 07 00 80 00 80 1a 04 00 80"},
        {"range edges: roll -135 in, 135 out; pitch -90 in; yaw 179.5 in",
         G::anglesPayload(-135, -90, 179.5f) + G::anglesPayload(135, 89.5f, 180),
         "44 cb d8 dc 1e 46 00 80 f6 22 00 80"},
        {"truncated toward zero", G::anglesPayload(0, 12.345f, -12.345f), "00 00 d2 04 2e fb"},
        {"speeds: 178.5 in, -178.5 in, 179 and -179 out",
         G::speedsPayload(178.5f, -178.5f, 179) + G::speedsPayload(-179, 0, 0),
         "ba 45 46 ba 00 80 00 80 00 00 00 00"},
        {"angles not finite", G::anglesPayload(kNaN, kInf, -kInf), "00 80 00 80 00 80"},
        {"angles huge", G::anglesPayload(1e30f, -1e30f, 3e38f), "00 80 00 80 00 80"},
        {"speeds not finite or huge", G::speedsPayload(kNaN, -kInf, 1e38f), "00 80 00 80 00 80"},
        {"speed-and-angle not finite", G::speedsAnglesPayload(kInf, kNaN, 5, -kInf, kNaN, 1e20f),
         "00 80 00 80 f4 01 00 80 00 80 00 80"},
        {"SetSpeedTime: times as their low 16 bits", G::speedTimePayload(10, kLeave, -10, 1500, 70000, -1),
         "e8 03 00 80 18 fc dc 05 70 11 ff ff"},
        {"SetTimeEulerDegree", G::timeAnglesPayload(0, 10, 20, 1000, 2000, 3000, 100, 200, 300),
         "00 00 e8 03 d0 07 e8 03 d0 07 b8 0b 64 00 c8 00 2c 01"},
        {"Lock(true, false, true)", G::lockPayload(true, false, true), "05"},
        {"Lock(false, true, false)", G::lockPayload(false, true, false), "02"},
        {"SetSpdSensitivity(25, -1, 7)", G::sensitivityPayload(25, -1, 7), "14 00 07"},
    };
    // The expected strings are lowercase byte pairs separated by single spaces, the form hexOf
    // produces.
    for (const Case& c : cases) EXPECT_EQ(hexOf(c.payload), c.hex) << c.what;
}

TEST(GimbalCodec, TrimRollTable) {
    struct Case {
        float degrees;
        bool sent;
        std::string hex;
    };
    // The trim is a signed byte in tenths of a degree, clamped: 12.34 gives 123, which is clamped
    // to 120, and -3.99 truncates to -39. Huge and infinite values give the same byte as the
    // clamped 12.34 or as -12.0. Only NaN is refused, and it leaves the payload empty.
    const std::vector<Case> cases = {
        {12.34f, true, "78"},  // 123 clamped to 120
        {-3.99f, true, "d9"},  // -39
        {0.05f, true, "00"},  {-12.0f, true, "88"}, {1e30f, true, "78"}, {-1e30f, true, "88"},
        {kInf, true, "78"},   {-kInf, true, "88"},  {kNaN, false, ""},
    };
    for (const Case& c : cases) {
        std::string payload;
        EXPECT_EQ(GimbalUtil::trimRollPayload(c.degrees, &payload), c.sent) << c.degrees;
        EXPECT_EQ(hexOf(payload), c.hex) << c.degrees;
    }
}

TEST(GimbalCodec, TriggerPresetTable) {
    struct Case {
        float roll, pitch, yaw, seconds;
        bool sent;
        std::string hex;
    };
    // Angles and time are carried in hundredths as int32, so -12.5 degrees becomes -1250 and 1.5 s
    // becomes 1500. A single non-finite value among the four refuses the whole preset.
    const std::vector<Case> cases = {
        // int32 0, -1250, 9000, 1500
        {0, -12.5f, 90, 1.5f, true, "00 00 00 00 1e fb ff ff 28 23 00 00 dc 05 00 00"},
        // No range check: 1000 degrees travel as 100000.
        {1000, 0, -0.019f, 0, true, "a0 86 01 00 00 00 00 00 ff ff ff ff 00 00 00 00"},
        // Huge values saturate to the int32 range instead of overflowing.
        {1e30f, -1e30f, 0, 1e9f, true, "ff ff ff 7f 00 00 00 80 00 00 00 00 ff ff ff 7f"},
        {kNaN, 0, 0, 1, false, ""},
        {0, kInf, 0, 1, false, ""},
        {0, 0, -kInf, 1, false, ""},
        {0, 0, 0, kNaN, false, ""},
    };
    for (const Case& c : cases) {
        std::string payload;
        EXPECT_EQ(GimbalUtil::triggerPresetPayload(c.roll, c.pitch, c.yaw, c.seconds, &payload), c.sent)
            << c.roll << " " << c.pitch << " " << c.yaw << " " << c.seconds;
        EXPECT_EQ(hexOf(payload), c.hex) << c.roll << " " << c.pitch << " " << c.yaw << " " << c.seconds;
    }
}

// Builds a status record as it arrives on the wire: ten int16 values, then twelve state bytes, 32
// bytes in all. This is the only size StatusParseFromString accepts.
std::string statusPush() {
    const int16_t values[10] = {100, -250, 9000, -9000, 12345, -32768, 0, 1, -1, 32767};
    std::string wire;
    for (int16_t v : values) {
        // Each value is written low byte first with explicit shifts, so the byte order does not
        // depend on the host.
        wire.push_back(static_cast<char>(v & 0xFF));
        wire.push_back(static_cast<char>((v >> 8) & 0xFF));
    }
    // lock, baseStatus, view 7, calibrate, sysState, biases -10 and 12,
    // reserved, yawRange, error flags
    const unsigned char state[12] = {5, 23, 7, 2, 3, 0xF6, 12, 0xAB, 0xCD, 4, 0, 0x80};
    wire.append(reinterpret_cast<const char*>(state), sizeof state);
    return wire;
}

TEST(GimbalCodec, StatusParse) {
    GimbalStatus s;
    ASSERT_TRUE(GimbalUtil::StatusParseFromString(BufferRaw::make(statusPush()), &s));
    // Read by value: the packed fields may be misaligned for a reference.
    const float floats[10] = {s.roll_euler_d, s.pitch_euler_d, s.yaw_euler_d, s.roll_motor_d, s.pitch_motor_d,
                              s.yaw_motor_d,  s.roll_v,        s.pitch_v,     s.yaw_v,        s.roll_ref};
    // Each float is its wire int16 divided by 100: 12345 gives 123.45, and -32768 gives -327.68.
    const float expected[10] = {1.0f, -2.5f, 90.0f, -90.0f, 123.45f, -327.68f, 0.0f, 0.01f, -0.01f, 327.67f};
    for (int i = 0; i < 10; ++i) EXPECT_FLOAT_EQ(floats[i], expected[i]) << "field " << i;
    EXPECT_EQ(int{s.lock}, 5);
    EXPECT_EQ(int{s.baseStatus}, 23);
    EXPECT_EQ(int{s.view}, 1);  // any non-zero view is vertical
    EXPECT_EQ(int{s.calibrate}, 2);
    EXPECT_EQ(int{s.sysState}, 3);
    EXPECT_EQ(int{s.rollBiasH}, -10);
    EXPECT_EQ(int{s.rollBiasV}, 12);
    EXPECT_EQ(int{s.reserved[0]}, 0xAB);
    EXPECT_EQ(int{s.reserved[1]}, 0xCD);
    EXPECT_EQ(int{s.yawRange}, 4);
    EXPECT_EQ(int{s.errFlag1}, 0);
    EXPECT_EQ(int{s.errFlag2}, 0x80);
    // errFlag2 set to 0x80 is enough to make the status abnormal, and baseStatus 23 does not count
    // as inverted.
    EXPECT_TRUE(GimbalUtil::isAbnormal(s));
    EXPECT_FALSE(GimbalUtil::isInverted(s));
    EXPECT_NE(to_json(s, GimbalVersion()).find("\"view\": \"Vert\""), std::string::npos);

    // Serializing writes the parsed struct rather than the 32-byte wire form. The ten floats take
    // 40 bytes and the twelve state bytes follow, for 52. So lock sits at 40, baseStatus at 41,
    // reserved at 47 and 48, and errFlag2 at 51.
    const auto out = std::static_pointer_cast<BufferRaw>(GimbalUtil::StatusSerializeAsString(s));
    EXPECT_EQ(out->size(), 52);
    EXPECT_EQ(out->getCapacity(), 52u);
    // The output bytes equal the struct's own memory.
    EXPECT_EQ(std::memcmp(out->data(), &s, sizeof s), 0);
    // The state bytes sit behind the ten floats, the reserved pair at 47.
    EXPECT_EQ(static_cast<unsigned char>(out->data()[41]), 23);
    EXPECT_EQ(static_cast<unsigned char>(out->data()[47]), 0xAB);
    EXPECT_EQ(static_cast<unsigned char>(out->data()[51]), 0x80);
}

TEST(GimbalCodec, StatusAndVersionRefuseOtherSizes) {
    // Only 32 bytes parse. Size 52, the serialized size, is refused too, so a serialized status
    // cannot be fed back to this parser.
    for (size_t size : {0u, 31u, 33u, 52u}) {
        GimbalStatus untouched;
        // kNoView is set first, so the check below can tell an untouched view from one the parser
        // wrote.
        untouched.view = Gimbal::kNoView;
        EXPECT_FALSE(
            GimbalUtil::StatusParseFromString(BufferRaw::make(std::string(size, '\x11')), &untouched))
            << size;
        EXPECT_EQ(int{untouched.view}, Gimbal::kNoView) << size;
        EXPECT_EQ(untouched.roll_euler_d, 0.0f) << size;
    }
    GimbalStatus status;
    // A null buffer is refused as well.
    EXPECT_FALSE(GimbalUtil::StatusParseFromString(nullptr, &status));

    // A version record must be exactly 64 bytes; 63 and 65 are refused, and so is an empty buffer.
    for (size_t size : {0u, 63u, 65u}) {
        GimbalVersion untouched;
        EXPECT_FALSE(
            GimbalUtil::VersionParseFromString(BufferRaw::make(std::string(size, '\x11')), &untouched))
            << size;
        EXPECT_EQ(int{untouched.mainVersion[0]}, 0) << size;
    }
    // Byte i holds the value i, so each field reads as its own offset: escRollVersion starts at 4,
    // mainSeqID at 16, and escYawSeqID ends at 63.
    std::string wire(64, '\0');
    for (size_t i = 0; i < wire.size(); ++i) wire[i] = static_cast<char>(i);
    GimbalVersion v;
    ASSERT_TRUE(GimbalUtil::VersionParseFromString(BufferRaw::make(wire), &v));
    EXPECT_EQ(int{v.escRollVersion[0]}, 4);
    EXPECT_EQ(int{v.mainSeqID[0]}, 16);
    EXPECT_EQ(int{v.escYawSeqID[11]}, 63);
    const auto out = std::static_pointer_cast<BufferRaw>(GimbalUtil::VersionSerializeAsString(v));
    EXPECT_EQ(out->getCapacity(), 64u);
    // Version serialization gives back exactly the 64 bytes that were parsed.
    EXPECT_EQ(out->toString(), wire);
}

TEST(GimbalCodec, VersionAndSerialTexts) {
    const unsigned char version[4] = {3, 0, 1, 185};
    // The version text is each byte in decimal, joined by dots.
    EXPECT_EQ(GimbalUtil::to_Versionstring(version, 4), "3.0.1.185");
    const unsigned char other[4] = {1, 2, 0, 15};
    EXPECT_EQ(GimbalUtil::to_Versionstring(other, 4), "1.2.0.15");
    const unsigned char zeros[12] = {};
    EXPECT_EQ(GimbalUtil::to_SeqIDstring(zeros, 12), "0x000000000000");
    const unsigned char seq[3] = {0x0A, 0x05, 0x31};
    // Each byte is printed in hex without a leading zero after a single 0x. So 0x0A, 0x05 and 0x31
    // give a, 5 and 31, and twelve zero bytes give twelve 0 digits.
    EXPECT_EQ(GimbalUtil::to_SeqIDstring(seq, 3), "0xa531");
}

TEST(GimbalCodec, JsonKeysAndOrder) {
    GimbalStatus s;
    s.yaw_euler_d = -12.5f;
    s.rollBiasH = -3;
    s.errFlag2 = 200;
    GimbalVersion v;
    const unsigned char main[4] = {3, 0, 1, 185};
    std::memcpy(v.mainVersion, main, 4);
    v.escYawSeqID[0] = 0xAB;
    // Keys come out sorted by byte value (rollBiasH before roll_euler_d, because B sorts before
    // the underscore), with two-space indent. Floats always carry a decimal part. Versions and
    // serial IDs appear as texts, so escYawSeqID shows as ab followed by eleven zeros. A view of 0
    // shows as Hor.
    EXPECT_EQ(to_json(s, v),
              "{\n"
              "  \"baseStatus\": 0,\n"
              "  \"calibrate\": 0,\n"
              "  \"errFlag1\": 0,\n"
              "  \"errFlag2\": 200,\n"
              "  \"escPitchSeqID\": \"0x000000000000\",\n"
              "  \"escPitchVersion\": \"0.0.0.0\",\n"
              "  \"escRollSeqID\": \"0x000000000000\",\n"
              "  \"escRollVersion\": \"0.0.0.0\",\n"
              "  \"escYawSeqID\": \"0xab00000000000\",\n"
              "  \"escYawVersion\": \"0.0.0.0\",\n"
              "  \"lock\": 0,\n"
              "  \"mainSeqID\": \"0x000000000000\",\n"
              "  \"mainVersion\": \"3.0.1.185\",\n"
              "  \"pitch_euler_d\": 0.0,\n"
              "  \"pitch_motor_d\": 0.0,\n"
              "  \"pitch_v\": 0.0,\n"
              "  \"rollBiasH\": -3,\n"
              "  \"rollBiasV\": 0,\n"
              "  \"roll_euler_d\": 0.0,\n"
              "  \"roll_motor_d\": 0.0,\n"
              "  \"roll_ref\": 0.0,\n"
              "  \"roll_v\": 0.0,\n"
              "  \"sysState\": 0,\n"
              "  \"view\": \"Hor\",\n"
              "  \"yawRange\": 0,\n"
              "  \"yaw_euler_d\": -12.5,\n"
              "  \"yaw_motor_d\": 0.0,\n"
              "  \"yaw_v\": 0.0\n"
              "}");
    // The reserved bytes are carried, never shown.
    s.reserved[0] = 9;
    EXPECT_EQ(to_json(s, v).find("reserved"), std::string::npos);
}

TEST(GimbalCodec, NamesAndFlags) {
    const std::vector<std::pair<int, std::string>> states = {
        {0, "HOR_NORMAL"},    {1, "HOR_INVERT"},       {21, "VER_LEFT_FRONT"}, {22, "VER_LEFT_DOWN"},
        {23, "VER_LEFT_UP"},  {24, "VER_RIGHT_FRONT"}, {25, "VER_RIGHT_DOWN"}, {26, "VER_RIGHT_UP"},
        {31, "HOR_DOWNWARD"}, {32, "HOR_UPWARD"},      {2, "UNKNOWN"},         {20, "UNKNOWN"},
        {-1, "UNKNOWN"},      {255, "UNKNOWN"},
    };
    // Values between or outside the named states, negative ones included, map to UNKNOWN.
    for (const auto& [value, name] : states) EXPECT_EQ(gimbal_state_to_string(value), name) << value;

    EXPECT_EQ(gst_name(GimbalSpeedType::STABLE), "STABLE");
    EXPECT_EQ(gst_name(GimbalSpeedType::SLOW), "SLOW");
    EXPECT_EQ(gst_name(GimbalSpeedType::NORMAL), "NORMAL");
    EXPECT_EQ(gst_name(GimbalSpeedType::FAST), "FAST");
    // gst_name gives an empty string for values outside the four speed types.
    EXPECT_EQ(gst_name(static_cast<GimbalSpeedType>(4)), "");
    EXPECT_EQ(gst_name(static_cast<GimbalSpeedType>(-1)), "");

    // getLockStatus reads the low three bits, bit 0 first. 0x05 sets the first and third, and
    // 0xFA, whose low three bits are 010, sets only the second.
    EXPECT_EQ(GimbalUtil::getLockStatus(0x05), (std::vector<bool>{true, false, true}));
    EXPECT_EQ(GimbalUtil::getLockStatus(0xFA), (std::vector<bool>{false, true, false}));

    GimbalStatus s;
    s.baseStatus = 1;
    // baseStatus 1 is the inverted state; the status counts as abnormal only once an error flag is
    // set.
    EXPECT_TRUE(GimbalUtil::isInverted(s));
    EXPECT_FALSE(GimbalUtil::isAbnormal(s));
    s.errFlag1 = 1;
    EXPECT_TRUE(GimbalUtil::isAbnormal(s));
}

TEST(GimbalCodec, CopyOuts) {
    GimbalStatus s;
    s.roll_euler_d = 1;
    s.pitch_euler_d = 2;
    s.yaw_euler_d = 3;
    s.roll_motor_d = 4;
    s.pitch_motor_d = 5;
    s.yaw_motor_d = 6;
    s.roll_v = 7;
    s.pitch_v = 8;
    s.yaw_v = 9;
    // Six slots fit the combined getters, which put the three angles before the three velocities.
    float out[6] = {};
    GimbalUtil::getEulerDegree(s, out);
    EXPECT_EQ(std::vector<float>(out, out + 3), (std::vector<float>{1, 2, 3}));
    GimbalUtil::getMotorDegree(s, out);
    EXPECT_EQ(std::vector<float>(out, out + 3), (std::vector<float>{4, 5, 6}));
    GimbalUtil::getVelocity(s, out);
    EXPECT_EQ(std::vector<float>(out, out + 3), (std::vector<float>{7, 8, 9}));
    GimbalUtil::getEulerDegreeAndVelocity(s, out);
    EXPECT_EQ(std::vector<float>(out, out + 6), (std::vector<float>{1, 2, 3, 7, 8, 9}));
    GimbalUtil::getMotorDegreeAndVelocity(s, out);
    EXPECT_EQ(std::vector<float>(out, out + 6), (std::vector<float>{4, 5, 6, 7, 8, 9}));
}

// The speed class with the thresholds 0.5, 1.5, 2.5 and 3.5.
TEST(GimbalCodec, SpeedClassTable) {
    using T = GimbalSpeedType;
    const GimbalSpeedThresholds thresholds{0.5f, 1.5f, 2.5f, 3.5f};
    struct Case {
        T current;
        float mean;
        T next;
    };
    // The result depends on the current class as well as on the mean. A mean of 2.0 lifts STABLE
    // to SLOW and drops FAST to NORMAL, but leaves NORMAL and SLOW where they are. Means exactly
    // at 1.5, 0.5 and 3.5 keep their class. An unknown current class at 2.0 comes out NORMAL.
    const std::vector<Case> cases = {
        {T::STABLE, 2.0f, T::SLOW},   {T::FAST, 2.0f, T::NORMAL},   {T::NORMAL, 2.0f, T::NORMAL},
        {T::SLOW, 2.0f, T::SLOW},     {T::STABLE, 4.0f, T::FAST},   {T::SLOW, 4.0f, T::FAST},
        {T::NORMAL, 4.0f, T::FAST},   {T::FAST, 4.0f, T::FAST},     {T::STABLE, 3.0f, T::NORMAL},
        {T::SLOW, 3.0f, T::NORMAL},   {T::FAST, 3.0f, T::FAST},     {T::STABLE, 1.0f, T::STABLE},
        {T::NORMAL, 1.0f, T::SLOW},   {T::FAST, 1.0f, T::SLOW},     {T::SLOW, 0.1f, T::STABLE},
        {T::NORMAL, 0.1f, T::STABLE}, {T::FAST, 0.1f, T::STABLE},   {T::STABLE, 1.5f, T::STABLE},
        {T::SLOW, 0.5f, T::SLOW},     {T::NORMAL, 3.5f, T::NORMAL}, {static_cast<T>(9), 2.0f, T::NORMAL},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GimbalUtil::classifySpeed(c.current, c.mean, thresholds), c.next)
            << gst_name(c.current) << " at " << c.mean;
    }
}

// The gain of one axis near its limits, here [-100, 100].
TEST(GimbalCodec, LimitGainTable) {
    struct Case {
        float pos, min, max, speed, gain;
    };
    // Near a limit and moving toward it, the gain falls with the distance left: 1 degree short of
    // 100 gives 0.5, and 0.5 degrees short of -100 gives 0.25. At or past the limit, moving toward
    // it gives 0. Moving away, standing still, or being 2 degrees or more inside the limit gives
    // 1.
    const std::vector<Case> cases = {
        {99.0f, -100, 100, 1, 0.5f},
        {99.0f, -100, 100, -1, 1.0f},
        {101.0f, -100, 100, 1, 0.0f},
        {101.0f, -100, 100, -1, 1.0f},
        {-99.5f, -100, 100, -1, 0.25f},
        {-99.5f, -100, 100, 1, 1.0f},
        {-101.0f, -100, 100, -1, 0.0f},
        {-101.0f, -100, 100, 1, 1.0f},
        {0, -100, 100, 1, 1.0f},
        {98.0f, -100, 100, 1, 1.0f},
        {99.5f, -100, 100, 0, 1.0f},
        {100.0f, -100, 100, 1, 0.0f},
        // Crossed limits: only standing still is allowed.
        {0, 10, -10, 0, 1.0f},
        {0, 10, -10, 1, 0.0f},
        {0, 10, -10, -1, 0.0f},
    };
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(Gimbal::limit_gain(c.pos, c.min, c.max, c.speed), c.gain)
            << "pos " << c.pos << " in [" << c.min << ", " << c.max << "] at " << c.speed;
    }
}

TEST(GimbalCodec, PitchObserverKeepsTheLastSamples) {
    // The observer keeps a window of three samples with a running sum. After 1, 2 and 3 the mean
    // is 2. Adding 7 drops the oldest, so the sum is 2 + 3 + 7 = 12 and the mean is 4.
    Gimbal::PitchRegularObserver observer(3);
    for (float x : {1.0f, 2.0f, 3.0f}) observer.update(x);
    EXPECT_FLOAT_EQ(observer.mean.load(), 2.0f);
    observer.update(7.0f);  // drops the 1
    EXPECT_EQ(observer.samples.size(), 3u);
    EXPECT_FLOAT_EQ(observer.mean.load(), 4.0f);
    EXPECT_FLOAT_EQ(observer.sum, 12.0f);
}

}  // namespace
